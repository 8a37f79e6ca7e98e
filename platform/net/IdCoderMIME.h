// Base64 (RFC 4648 section 4: "A"-"Z", "a"-"z", "0"-"9", "+", "/", "=" padding) as the network pack's
// MIME coders. The encoder writes one line with no breaks. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace wyn {

class TIdEncoderMIME {
public:
    static std::string EncodeBytes(const uint8_t* aData, size_t aLength);
    static std::string EncodeBytes(const TBytes& aData);
    // The bytes of the text as they are (UTF-8 for the library's texts).
    static std::string EncodeString(std::string_view aText);
};

// Decoding skips CR, LF, TAB and blanks anywhere (wrapped MIME lines). It accepts the text with or
// without its "=" padding. Everything else it cannot decode raises EConvertError instead of being
// dropped:
//   - a character outside the alphabet: "Invalid Base64 character at position %d";
//   - anything but padding or blanks after the first "=": "Base64 data after padding at position %d";
//   - a last group of one character, or padding of the wrong length: "Base64 text ends inside a group".
// Positions are 1-based byte offsets in the input. Unused low bits of the last character are ignored.
class TIdDecoderMIME {
public:
    static TBytes DecodeBytes(std::string_view aText);
    // The decoded bytes as UTF-8 text; byte sequences that are not UTF-8 each become U+FFFD.
    static std::string DecodeString(std::string_view aText);
};

} // namespace wyn
