/*
 * Converts between bytes and Base64 text. Encoding packs three bytes into a 24-bit number and
 * writes it as four 6-bit digits; decoding collects the digits in an accumulator and throws
 * EConvertError on malformed text. The string functions go through the byte ones.
 */
#include "platform/net/IdCoderMIME.h"

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// A character's index is its digit value, so the order must agree with the ranges in DecodeChar.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, -1 otherwise.
int DecodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsSkipped(char c) {
    return c == '\r' || c == '\n' || c == '\t' || c == ' ';
}

} // namespace

std::string TIdEncoderMIME::EncodeBytes(const uint8_t* aData, size_t aLength) {
    std::string out;
    // The exact result length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((aLength + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= aLength; i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        uint32_t v = uint32_t(aData[i]) << 16 | uint32_t(aData[i + 1]) << 8 | aData[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size_t rest = aLength - i) {
        // Missing bytes count as zero bits: "M" alone gives digits 19 and 16, then two pads,
        // "TQ==".
        uint32_t v = uint32_t(aData[i]) << 16 | (rest == 2 ? uint32_t(aData[i + 1]) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string TIdEncoderMIME::EncodeBytes(const TBytes& aData) {
    return EncodeBytes(aData.data(), aData.size());
}

std::string TIdEncoderMIME::EncodeString(std::string_view aText) {
    return EncodeBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

TBytes TIdDecoderMIME::DecodeBytes(std::string_view aText) {
    TBytes out;
    out.reserve(aText.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    size_t inGroup = 0, padding = 0;
    for (size_t i = 0; i < aText.size(); ++i) {
        const char c = aText[i];
        if (IsSkipped(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = DecodeChar(static_cast<unsigned char>(c));
        // Positions are 1-based and count skipped blanks and line breaks too.
        if (v < 0) throw EConvertError(Format("Invalid Base64 character at position %d", {i + 1}));
        if (padding) throw EConvertError(Format("Base64 data after padding at position %d", {i + 1}));
        acc = acc << 6 | uint32_t(v);
        if (++inGroup == 4) {
            out.push_back(uint8_t(acc >> 16));
            out.push_back(uint8_t(acc >> 8));
            out.push_back(uint8_t(acc));
            acc = 0;
            inGroup = 0;
        }
    }
    // A last group of 2 or 3 characters carries 1 or 2 bytes; its padding, when present, fills it to 4.
    if (inGroup == 1 || (padding && (inGroup == 0 || inGroup + padding != 4)))
        throw EConvertError("Base64 text ends inside a group");
    if (inGroup == 2) {
        // Two digits hold 12 bits, of which the low 4 are filler: "TQ" gives 1232, and 1232 >> 4
        // is 77, "M".
        out.push_back(uint8_t(acc >> 4));
    } else if (inGroup == 3) {
        // Three digits hold 18 bits with 2 of filler: "TWE" gives 79236, which yields 77 and 97,
        // "Ma".
        out.push_back(uint8_t(acc >> 10));
        out.push_back(uint8_t(acc >> 2));
    }
    return out;
}

std::string TIdDecoderMIME::DecodeString(std::string_view aText) {
    TBytes bytes = DecodeBytes(aText);
    std::string text(bytes.begin(), bytes.end());
    // Valid UTF-8 is returned unchanged. Other text is decoded and written again one code point at
    // a time, with DecodeUtf8 relied on to advance i.
    if (IsValidUtf8(text)) return text;
    std::string repaired;
    for (size_t i = 0; i < text.size();)
        AppendUtf8(repaired, DecodeUtf8(text, i));
    return repaired;
}

} // namespace wyn
