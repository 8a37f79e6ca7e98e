// Base64 and Base64URL conversions shared by the JWT signers, the client token and the validator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/wynJSON.h"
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

// The three segments of a compact token. Split strictly: exactly two "." and nothing but the Base64URL
// alphabet around them (no blanks, tabs or quotes); the token is walked once before anything is copied.
struct TwynJWTSegments {
    std::string_view Header, Payload, Signature;
};
// False for any other text.
bool SplitJWT(std::string_view aToken, TwynJWTSegments& aSegments);

// One top-level member of a JOSE header or claims set, its name decoded.
struct TwynJWTMember {
    std::string Name;
    TwynJSONtype Kind = wynJSONUndefined;
    // A string's decoded text; for any other kind the JSON text as it was written.
    std::string Text;
    // A list's string elements, decoded; AllStrings tells whether every element was one.
    std::vector<std::string> Items;
    bool AllStrings = true;
};
using TwynJWTMembers = std::vector<TwynJWTMember>;

// Reads aText as exactly one JSON object of standard JSON (RFC 8259): no comments, no other literal
// spellings, no raw control characters or unknown escapes in strings, valid UTF-8, nothing after the
// object. Member names are compared decoded, and a name given twice in any object refuses the text,
// so that no claim can be read one way here and another way elsewhere. False for anything else.
bool ReadJWTObject(std::string_view aText, TwynJWTMembers& aMembers);
// The member of that (decoded) name, or null.
const TwynJWTMember* FindJWTMember(const TwynJWTMembers& aMembers, std::string_view aName);

} // namespace wyn
