/*
 * Decides which characters and forms are valid HTTP text and cuts lines, lists, lengths and chunks
 * out of raw input, holding no state of its own. The character tests and HexValue are the base for
 * the larger checks. Steps that can span several inputs, such as TakeHTTPLine, TakeChunkDataEnd
 * and TakeBodyPart, keep their progress in variables that the caller owns and passes in again.
 * TrimOWS and ListElements return views into the caller's text, which must outlive them.
 */
#include "platform/net/IdHTTPSyntax.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace wyn::detail {

bool IsTChar(uint8_t c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out
    // first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsFieldChar(uint8_t c) {
    // CR, LF and NUL fail, so a CR left in the middle of a line by TakeHTTPLine is refused here.
    // Bytes from 0x80 up pass.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

bool AllFieldChars(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return IsFieldChar(uint8_t(c)); });
}

std::string_view TrimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool SameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string_view> ListElements(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        size_t comma = s.find(',');
        // Without a comma, find gives npos and substr takes the rest. "a,,b" yields "a" and "b".
        std::string_view item = TrimOWS(s.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// On false the two outputs may already hold an earlier value of the list, so the caller must give
// up on the message. Digits alone are accepted, so "+5" fails, and "5," fails on its empty last
// value.
bool TakeContentLength(std::string_view AValues, bool& AHaveLength, int64_t& ALength) {
    size_t start = 0;
    while (true) {
        size_t comma = AValues.find(',', start);
        std::string_view item = TrimOWS(AValues.substr(start, comma - start));
        if (item.empty()) return false;
        int64_t v = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
            // Tests before multiplying, so v cannot overflow. The maximum ends in 5807: with v at
            // 922337203685477580 a final 7 still fits, but for an 8 the bound drops to
            // 922337203685477579 and the value is refused.
            if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
            v = v * 10 + (c - '0');
        }
        if (AHaveLength && v != ALength) return false;
        AHaveLength = true;
        ALength = v;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

TLineOutcome TakeHTTPLine(std::string& VLine, const uint8_t* AData, size_t ALength, size_t& VUsed,
                          size_t AMax, size_t* VRawSize) {
    const void* lf = std::memchr(AData + VUsed, '\n', ALength - VUsed);
    size_t end = lf ? size_t(static_cast<const uint8_t*>(lf) - AData) : ALength;
    size_t piece = end - VUsed;
    size_t content = VLine.size() + piece;
    // When the new piece is empty, the last character is the one kept from the earlier input. With
    // AMax 5, "hello" CR counts as 5 and is kept; if LF comes alone in the next call, the CR is
    // found in VLine and the line still passes.
    uint8_t last = piece > 0 ? AData[end - 1] : (VLine.empty() ? 0 : uint8_t(VLine.back()));
    if (content > 0 && last == '\r') --content;
    // Checked before appending, so VLine never grows beyond AMax plus one CR, and on tlTooLong
    // neither VLine nor VUsed has changed.
    if (content > AMax) return tlTooLong;
    VLine.append(reinterpret_cast<const char*>(AData + VUsed), piece);
    VUsed = end;
    if (!lf) return tlMore;
    ++VUsed;
    // Taken before the CR is removed; the 1 stands for the LF, so "hello" CR LF gives 7.
    if (VRawSize) *VRawSize = VLine.size() + 1;
    if (!VLine.empty() && VLine.back() == '\r') VLine.pop_back();
    return tlLine;
}

TChunkEndOutcome TakeChunkDataEnd(uint8_t AByte, bool& VSawCR) {
    // Only one CR is accepted; a second one falls through to ceBad. VSawCR is cleared on the LF,
    // ready for the next chunk.
    if (AByte == '\r' && !VSawCR) {
        VSawCR = true;
        return ceMore;
    }
    if (AByte != '\n') return ceBad;
    VSawCR = false;
    return ceDone;
}

size_t TakeBodyPart(size_t AAvailable, int64_t& VRemaining) {
    // VRemaining must not be negative, or the cast would give a huge count. With 10 remaining and
    // 20 available it takes 10 and leaves the others for what follows the body.
    size_t take = size_t(std::min<int64_t>(int64_t(AAvailable), VRemaining));
    VRemaining -= int64_t(take);
    return take;
}

TChunkSizeOutcome ParseChunkSizeLine(std::string_view ALine, size_t AMaxDigits, int64_t& ASize,
                                     bool AStrict) {
    size_t digits = 0;
    while (digits < ALine.size() && HexValue(uint8_t(ALine[digits])) >= 0)
        ++digits;
    if (digits == 0) return csMalformed;
    if (digits > AMaxDigits) return csTooManyDigits;
    int64_t size = 0;
    for (size_t i = 0; i < digits; ++i) {
        // One more digit shifts size by 4 bits, so it must not exceed the maximum shifted right by
        // 4. 7FFFFFFFFFFFFFFF passes, while 8000000000000000 stops at its last digit.
        if (size > (std::numeric_limits<int64_t>::max() >> 4)) return csTooLarge;
        size = (size << 4) | HexValue(uint8_t(ALine[i]));
    }
    std::string_view rest = ALine.substr(digits);
    std::string_view ext = TrimOWS(rest);
    // "1a ;x=1" gives size 26 and the extension ";x=1", while "1g" fails because "g" does not
    // start with a semicolon. ASize is written only on success.
    if (!ext.empty() && ext.front() != ';') return csMalformed;
    if (AStrict && ext.empty() && !rest.empty()) return csMalformed;
    if (!AllFieldChars(ext)) return csMalformed;
    ASize = size;
    return csOK;
}

namespace {

bool IsUnreservedOrSubDelim(uint8_t c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    return c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

} // namespace

bool IsValidAuthority(std::string_view AText) {
    std::string_view host = AText, port;
    if (!AText.empty() && AText.front() == '[') {
        size_t close = AText.find(']');
        // A closing bracket at index 1 means "[]", which has no address in it.
        if (close == std::string_view::npos || close < 2) return false;
        std::string_view literal = AText.substr(1, close - 1);
        // IPv6 digits, colons and dots, or an IPvFuture ("v" HEXDIG "." ...).
        for (char c : literal)
            if (!(HexValue(uint8_t(c)) >= 0 || c == ':' || c == '.' || c == 'v' || c == 'V' ||
                  IsUnreservedOrSubDelim(uint8_t(c))))
                return false;
        std::string_view after = AText.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
        host = {};
    } else {
        // The last colon splits off the port. A colon left in the host is not an allowed
        // character, so "::1" without brackets is refused, as is "user@host" for its "@".
        size_t colon = AText.rfind(':');
        if (colon != std::string_view::npos) {
            host = AText.substr(0, colon);
            port = AText.substr(colon + 1);
        }
        for (size_t i = 0; i < host.size(); ++i) {
            uint8_t c = uint8_t(host[i]);
            if (c == '%') {
                if (i + 2 >= host.size() || HexValue(uint8_t(host[i + 1])) < 0 ||
                    HexValue(uint8_t(host[i + 2])) < 0)
                    return false;
                i += 2;
                continue;
            }
            if (!IsUnreservedOrSubDelim(c)) return false;
        }
    }
    // An empty port passes, as in "host:", which RFC 3986 allows.
    if (port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string PercentDecode(std::string_view AText) {
    std::string out;
    out.reserve(AText.size());
    for (size_t i = 0; i < AText.size(); ++i) {
        // Decoded output is not scanned again: "%2541" becomes "%41", not "A".
        if (AText[i] == '%' && i + 2 < AText.size() && HexValue(uint8_t(AText[i + 1])) >= 0 &&
            HexValue(uint8_t(AText[i + 2])) >= 0) {
            out += char(HexValue(uint8_t(AText[i + 1])) << 4 | HexValue(uint8_t(AText[i + 2])));
            i += 2;
        } else {
            out += AText[i];
        }
    }
    return out;
}

// "/a/b/../c" gives "/a/c", and "/a/b/.." gives "/a/" because a final dot segment leaves a slash.
// Empty segments are kept like names, so "//" stays "//" and the end of "/a/" survives. VOut is
// written only on success, after the views into APath have been used.
bool RemoveDotSegments(std::string_view APath, std::string& VOut) {
    std::vector<std::string_view> kept;
    bool trailingSlash = false;
    size_t start = !APath.empty() && APath.front() == '/' ? 1 : 0;
    while (start <= APath.size()) {
        size_t slash = APath.find('/', start);
        std::string_view segment =
            APath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        bool last = slash == std::string_view::npos;
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            if (kept.empty()) return false;
            kept.pop_back();
            trailingSlash = last;
        } else {
            kept.push_back(segment);
            trailingSlash = false;
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out(1, '/');
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(kept[i].data(), kept[i].size());
    }
    // The size test keeps "/." from becoming "//".
    if (trailingSlash && out.size() > 1) out.push_back('/');
    VOut = std::move(out);
    return true;
}

// Needs the path before PercentDecode, which would turn "%2F" into a plain slash. "%252F" does not
// match, since decoding it once gives only "%2F".
bool HasEncodedSeparator(std::string_view APath) {
    for (size_t i = 0; i + 2 < APath.size(); ++i) {
        if (APath[i] != '%') continue;
        if (APath[i + 1] == '0' && APath[i + 2] == '0') return true;
        if (APath[i + 1] == '2' && (APath[i + 2] == 'F' || APath[i + 2] == 'f')) return true;
    }
    return false;
}

} // namespace wyn::detail
