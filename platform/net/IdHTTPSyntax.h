// The HTTP/1.1 syntax pieces that the request parser and the response reader share: token and
// field-value characters, optional white space, case-blind ASCII comparison, list elements, hex
// digits, Content-Length values, chunk-size lines, request targets and their hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Takes the values of one Content-Length line (a comma list, as a proxy may merge them) into the
// length read so far: every value, in this line and the earlier ones, must be the same number.
// False for an empty, non-numeric, too large or conflicting value.
bool TakeContentLength(std::string_view AValues, bool& AHaveLength, int64_t& ALength);

// --- The line and chunk steps both readers (request and response) take; their limits and their
// errors stay their own.
enum TLineOutcome { tlMore, tlLine, tlTooLong };
// Collects a line across inputs into VLine: takes AData[VUsed..ALength) up to and including the LF and
// moves VUsed past it. tlLine once the line is whole (in VLine without its CR LF; a bare LF ends a line
// too; VRawSize then gives the bytes it took, CR and LF included); tlTooLong when its content passes
// AMax (a CR at the end does not count: it may belong to the CR LF); tlMore when the input ran out.
TLineOutcome TakeHTTPLine(std::string& VLine, const uint8_t* AData, size_t ALength, size_t& VUsed,
                          size_t AMax, size_t* VRawSize = nullptr);

enum TChunkEndOutcome { ceMore, ceDone, ceBad };
// One byte of the CR LF (or bare LF) after a chunk's data; VSawCR keeps the CR between calls.
TChunkEndOutcome TakeChunkDataEnd(uint8_t AByte, bool& VSawCR);

// A body of known size (a Content-Length, or one chunk's data): the bytes of the input that belong to
// it, taken from VRemaining.
size_t TakeBodyPart(size_t AAvailable, int64_t& VRemaining);

enum TChunkSizeOutcome { csOK, csMalformed, csTooManyDigits, csTooLarge };
// chunk-size = 1*HEXDIG [ BWS ";" chunk-ext ], with at most AMaxDigits digits. AStrict: no blank may
// follow the digits except before ";" (a server takes nothing two readers could cut differently);
// otherwise trailing blanks are tolerated.
TChunkSizeOutcome ParseChunkSizeLine(std::string_view ALine, size_t AMaxDigits, int64_t& ASize,
                                     bool AStrict = false);

// host [ ":" port ] of RFC 3986 (an IP literal in brackets, an IPv4 address or a registered name),
// without user information; an empty text is valid too (a Host for a target without authority).
bool IsValidAuthority(std::string_view AText);
// %XX decoded once; a malformed escape stays as it is.
std::string PercentDecode(std::string_view AText);
// The path with its "." and ".." segments resolved (RFC 3986 5.2.4, on an absolute path); false when
// a ".." would climb above the root.
bool RemoveDotSegments(std::string_view APath, std::string& VOut);
// An encoded NUL or "/" (which would change the path's segments once decoded) in a raw path.
bool HasEncodedSeparator(std::string_view APath);

} // namespace wyn::detail
