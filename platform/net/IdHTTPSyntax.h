// The HTTP/1.1 syntax pieces that the request parser and the response reader share: token and
// field-value characters, optional white space, case-blind ASCII comparison, list elements and hex
// digits.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace wyn::detail {

// tchar of RFC 9110: digits, letters and !#$%&'*+-.^_`|~.
bool IsTChar(uint8_t c);
// field-value (and reason-phrase) characters: HTAB, SP, VCHAR, obs-text.
bool IsFieldChar(uint8_t c);
bool AllFieldChars(std::string_view s);
// Without leading and trailing blanks and tabs.
std::string_view TrimOWS(std::string_view s);
// Equal without regard to ASCII letter case.
bool SameAscii(std::string_view a, std::string_view b);
// The comma-separated elements of a list header, trimmed, empty ones left out.
std::vector<std::string_view> ListElements(std::string_view s);
// 0-15 for a hex digit, -1 otherwise.
int HexValue(uint8_t c);

} // namespace wyn::detail
