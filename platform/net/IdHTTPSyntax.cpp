#include "platform/net/IdHTTPSyntax.h"

#include <limits>

#include <algorithm>
#include <cstring>

namespace wyn::detail {

bool IsTChar(uint8_t c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsFieldChar(uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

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

bool TakeContentLength(std::string_view AValues, bool& AHaveLength, int64_t& ALength) {
    size_t start = 0;
    while (true) {
        size_t comma = AValues.find(',', start);
        std::string_view item = TrimOWS(AValues.substr(start, comma - start));
        if (item.empty()) return false;
        int64_t v = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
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

TChunkSizeOutcome ParseChunkSizeLine(std::string_view ALine, size_t AMaxDigits, int64_t& ASize) {
    size_t digits = 0;
    while (digits < ALine.size() && HexValue(uint8_t(ALine[digits])) >= 0)
        ++digits;
    if (digits == 0) return csMalformed;
    if (digits > AMaxDigits) return csTooManyDigits;
    int64_t size = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (size > (std::numeric_limits<int64_t>::max() >> 4)) return csTooLarge;
        size = (size << 4) | HexValue(uint8_t(ALine[i]));
    }
    std::string_view ext = TrimOWS(ALine.substr(digits));
    if (!ext.empty() && ext.front() != ';') return csMalformed;
    if (!AllFieldChars(ext)) return csMalformed;
    ASize = size;
    return csOK;
}

} // namespace wyn::detail
