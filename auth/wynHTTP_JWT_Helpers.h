// Base64 and Base64URL conversions shared by the JWT signers, the client token and the validator.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace wyn {

// Standard Base64 with "=" padding, broken by CR LF after every 76 characters.
std::string EncodeBase64Bytes(const TBytes& aBytes);
// Line breaks out, trailing "=" out, "+" -> "-", "/" -> "_".
std::string Base64ToBase64URL(std::string_view aText);
// "=" padding back to a multiple of 4, "-" -> "+", "_" -> "/". A length of 4n+1 cannot come from any
// byte sequence, so such a text raises Exception instead of being padded into something else.
std::string Base64URLToBase64(std::string_view aText);
// The text decoded as standard Base64; characters the decoder cannot read raise EConvertError.
TBytes DecodeBase64Bytes(std::string_view aText);

// A JSON text as a token segment, and a segment back to its JSON text.
std::string JWTSegmentFromText(std::string_view aJSONText);
std::string JWTTextFromSegment(std::string_view aSegment);
// Signature bytes as a token segment, and back.
std::string JWTSegmentFromBytes(const TBytes& aBytes);
TBytes JWTBytesFromSegment(std::string_view aSegment);

} // namespace wyn
