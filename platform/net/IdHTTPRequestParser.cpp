/*
 * Turns the bytes of an HTTP/1.x request into its parts through a state machine that keeps its
 * place between calls, so the input may be cut anywhere. Each state takes a whole line, some body
 * bytes or one byte of a chunk's end, and the helper it calls picks the next state or records an
 * error. The end of the head settles how the body is framed, and control returns to the caller
 * there before body bytes go to the callback. The done and error states take no more input, so the
 * next request on the connection needs a reset first.
 */
#include "platform/net/IdHTTPRequestParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/net/IdHTTPSyntax.h"

namespace wyn::detail {

// The switch has no default, so a compiler can warn when a new error gets no text; a value outside
// the enumeration falls through to the general text at the end.
std::string HTTPRequestErrorText(THTTPRequestError AError) {
    switch (AError) {
    case hqeNone:
        return {};
    case hqeRequestLineTooLong:
        return "Request line too long.";
    case hqeBadRequestLine:
        return "Malformed request line.";
    case hqeBadVersion:
        return "Unsupported HTTP version.";
    case hqeHeaderLineTooLong:
        return "Header line too long.";
    case hqeTooManyHeaders:
        return "Too many header lines.";
    case hqeHeadTooLarge:
        return "Request head too large.";
    case hqeBadHeaderLine:
        return "Malformed header line.";
    case hqeBadContentLength:
        return "Malformed or conflicting Content-Length.";
    case hqeLengthAndChunked:
        return "Content-Length and Transfer-Encoding together.";
    case hqeBadTransferEncoding:
        return "Malformed Transfer-Encoding.";
    case hqeUnsupportedTransferCoding:
        return "Unsupported transfer coding.";
    case hqeBodyTooLarge:
        return "Request body too large.";
    case hqeBadChunkSize:
        return "Malformed chunk size.";
    case hqeChunkLineTooLong:
        return "Chunk size line too long.";
    case hqeBadChunkEnd:
        return "Chunk data not followed by CRLF.";
    case hqeMostlyFraming:
        return "Chunked body is mostly framing.";
    case hqeBadTarget:
        return "Malformed request target.";
    case hqeMissingHost:
        return "Host header missing.";
    case hqeBadHost:
        return "Missing, repeated or malformed host.";
    case hqeTruncated:
        return "Connection closed in the middle of the request.";
    }
    return "Bad request.";
}

// A result of 0 means that no answer is to be sent. Errors not listed here share 400, so a new
// error that needs another status must get its own case.
int HTTPRequestErrorStatus(THTTPRequestError AError) {
    switch (AError) {
    case hqeNone:
    case hqeTruncated:
        return 0;
    case hqeRequestLineTooLong:
        return 414;
    case hqeBadVersion:
        return 505;
    case hqeHeaderLineTooLong:
    case hqeTooManyHeaders:
    case hqeHeadTooLarge:
        return 431;
    case hqeUnsupportedTransferCoding:
        return 501;
    case hqeBodyTooLarge:
        return 413;
    default:
        return 400;
    }
}

THTTPRequestParser::THTTPRequestParser(const THTTPRequestLimits& ALimits) : FLimits(ALimits) {}

// Assigning a fresh parser puts each field back to its initial value, including fields added
// later. What must outlive the request is therefore taken out first and put back afterwards; a new
// setting that should survive needs the same treatment.
void THTTPRequestParser::Reset() {
    const THTTPRequestLimits limits = FLimits;
    const char separator = FSeparator;
    auto onBody = std::move(OnBody);
    *this = THTTPRequestParser(limits);
    FSeparator = separator;
    OnBody = std::move(onBody);
}

// Changing the state is what ends the loop in Feed. The parsing methods must return right after
// calling this, or a later assignment to FState would revive the request.
void THTTPRequestParser::Fail(THTTPRequestError AError) {
    FState = hqsError;
    FError = AError;
}

// Returns true once FLine holds a complete line. False means either that more input is needed,
// with the partial line kept in FLine for the next call, or that the request has failed. Callers
// must empty FLine after using it, or the next line would be appended to the old one.
bool THTTPRequestParser::TakeLine(const uint8_t* AData, size_t ALength, size_t& AUsed, size_t AMax,
                                  THTTPRequestError ATooLong, bool ACountHead) {
    size_t raw = 0;
    switch (TakeHTTPLine(FLine, AData, ALength, AUsed, AMax, &raw)) {
    case tlMore:
        return false;
    case tlTooLong:
        Fail(ATooLong);
        return false;
    case tlLine:
        break;
    }
    // The head is counted by whole lines (a partial one is bounded by the line limit already), so the
    // outcome never depends on where the input was split.
    size_t& headBytes = FState == hqsTrailerLine ? FTrailerBytes : FHeadBytes;
    // Head and trailer have separate counters, so each may reach MaxHeadSize on its own; a total
    // equal to the limit still passes. Chunk-size lines are not counted here but in FFramingBytes.
    if (ACountHead) {
        headBytes += raw;
        if (headBytes > FLimits.MaxHeadSize) {
            Fail(hqeHeadTooLarge);
            return false;
        }
    }
    return true;
}

// The caller must feed the unused rest again. For "GET / HTTP/1.1", "Host: a", "Content-Length: 3"
// and an empty line, each ended by CR LF, then "abc", the first call returns 46 of 49 bytes, and a
// second call with the last 3 finishes the request. Bytes after the end stay unused and belong to
// the next request.
size_t THTTPRequestParser::Feed(const uint8_t* AData, size_t ALength) {
    size_t used = 0;
    while (used < ALength && FState != hqsDone && FState != hqsError) {
        switch (FState) {
        case hqsRequestLine:
            if (!TakeLine(AData, ALength, used, FLimits.MaxRequestLineLength, hqeRequestLineTooLong, true))
                continue;
            ParseRequestLine();
            FLine.clear();
            break;
        case hqsHeaderLine:
            if (!TakeLine(AData, ALength, used, FLimits.MaxHeaderLineLength, hqeHeaderLineTooLong, true))
                continue;
            if (FLine.empty()) {
                FinishHead();
                // The state here can already be hqsDone, when the request has no body; the call
                // returns early in that case too.
                if (FState != hqsError) {
                    // Hand the head to the caller before any body byte.
                    FBytesSeen += int64_t(used);
                    return used;
                }
                break;
            }
            ParseHeaderLine(FHeaders, FHeaderCount);
            FLine.clear();
            break;
        case hqsBodyLength: {
            // FRemaining is above zero on entry, because FinishHead sends a zero length straight
            // to hqsDone. The part is limited to what is still due, so bytes of a following
            // request are left alone.
            size_t take = TakeBodyPart(ALength - used, FRemaining);
            DeliverBody(AData + used, take);
            used += take;
            if (FRemaining == 0) FState = hqsDone;
            break;
        }
        case hqsChunkSize: {
            size_t before = used;
            bool complete =
                TakeLine(AData, ALength, used, FLimits.MaxChunkLineLength, hqeChunkLineTooLong, false);
            // Counted even when the line is still incomplete, so a size line that arrives in
            // pieces adds the same total as one that arrives whole.
            FFramingBytes += int64_t(used - before);
            if (complete) ParseChunkSize();
            break;
        }
        case hqsChunkData: {
            size_t take = TakeBodyPart(ALength - used, FRemaining);
            DeliverBody(AData + used, take);
            used += take;
            if (FRemaining == 0) FState = hqsChunkDataEnd;
            break;
        }
        case hqsChunkDataEnd: {
            // Goes byte by byte because CR and LF may come in different calls; FSawCR carries the
            // CR over. A wrong byte is not counted as used.
            TChunkEndOutcome end = TakeChunkDataEnd(AData[used], FSawCR);
            if (end == ceBad) {
                Fail(hqeBadChunkEnd);
                continue;
            }
            if (end == ceDone) FState = hqsChunkSize;
            ++used;
            ++FFramingBytes;
            break;
        }
        case hqsTrailerLine:
            if (!TakeLine(AData, ALength, used, FLimits.MaxHeaderLineLength, hqeHeaderLineTooLong, true))
                continue;
            // An empty line ends the trailer, even directly after the zero chunk. Trailer lines go
            // to FTrailers and are not searched by HeaderValue, nor can they change the framing
            // already chosen.
            if (FLine.empty()) {
                FState = hqsDone;
                break;
            }
            ParseHeaderLine(FTrailers, FTrailerCount);
            FLine.clear();
            break;
        case hqsDone:
        case hqsError:
            break;
        }
    }
    FBytesSeen += int64_t(used);
    return used;
}

void THTTPRequestParser::FeedEOF() {
    if (FState == hqsDone || FState == hqsError) return;
    // The connection is idle only if nothing at all has come; even one leading empty line makes
    // the close a truncated request.
    if (FState == hqsRequestLine && FLine.empty() && FLeadingEmptyLines == 0 && FBytesSeen == 0) return;
    Fail(hqeTruncated);
}

// request-line = method SP request-target SP HTTP-version
void THTTPRequestParser::ParseRequestLine() {
    std::string_view line = FLine;
    if (line.empty()) {
        // With the default limit of 4, the fifth empty line fails. The state stays hqsRequestLine
        // otherwise, so the next line is tried as the request line.
        if (++FLeadingEmptyLines > FLimits.MaxLeadingEmptyLines) Fail(hqeBadRequestLine);
        // Leading empty lines are not part of the head.
        FHeadBytes = 0;
        return;
    }
    // In "GET /a HTTP/1.1" the blanks are at 3 and 6, leaving "GET", "/a" and the version. Two
    // blanks in a row would make the target empty and are refused; a further blank lands in the
    // version and fails its length check.
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return Fail(hqeBadRequestLine);
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return Fail(hqeBadRequestLine);
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!std::all_of(method.begin(), method.end(), [](char c) { return IsTChar(uint8_t(c)); }))
        return Fail(hqeBadRequestLine);
    // Visible ASCII only: no blank, no control, no byte above 0x7E in a target.
    if (!std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return Fail(hqeBadRequestLine);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9')
        return Fail(hqeBadRequestLine);
    // A well-formed version with another major number, such as "HTTP/2.0", gets 505 rather than
    // 400. Any minor digit is accepted, and those from 1 up are treated like HTTP/1.1.
    if (version[5] != '1') return Fail(hqeBadVersion);
    // CheckTarget leaves hqeBadHost in FError when the authority is at fault; otherwise FError is
    // still hqeNone and the general target error applies.
    if (!CheckTarget(method, target)) return Fail(FError == hqeNone ? hqeBadTarget : FError);
    FRequestLine = std::string(line);
    FMethod = std::string(method);
    FTarget = std::string(target);
    FVersion = std::string(version);
    FVersionMinor = version[7] - '0';
    FState = hqsHeaderLine;
}

// The form of the target and, for origin and absolute forms, its path: decoded once, it must neither
// climb above the root nor hide a "/" or NUL that would change its segments.
bool THTTPRequestParser::CheckTarget(std::string_view AMethod, std::string_view ATarget) {
    // ParseRequestLine has already refused an empty target, so reading its first character is
    // valid. A leading "/" is tested before "://", so an origin-form target whose query contains
    // "://" is not taken for an absolute one.
    if (ATarget == "*") return AMethod == "OPTIONS";
    std::string_view path;
    if (ATarget.front() == '/') {
        path = ATarget;
    } else {
        size_t scheme = ATarget.find("://");
        bool absolute = scheme != std::string_view::npos && scheme > 0 &&
                        std::all_of(ATarget.begin(), ATarget.begin() + std::ptrdiff_t(scheme),
                                    [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
        if (!absolute) {
            // authority-form, for CONNECT only.
            if (AMethod != "CONNECT" || !IsValidAuthority(ATarget) || ATarget.empty()) return false;
            FHost = std::string(ATarget);
            FTargetHasAuthority = true;
            return true;
        }
        std::string_view rest = ATarget.substr(scheme + 3);
        size_t end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        // User information in an http(s) target is refused: it only ever served to mislead.
        if (authority.empty() || !IsValidAuthority(authority)) {
            FError = hqeBadHost;
            return false;
        }
        FHost = std::string(authority);
        FTargetHasAuthority = true;
        path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
        // A query directly after the authority means the root path.
        if (path.front() == '?') path = "/";
    }
    path = path.substr(0, path.find('?'));
    // Must look at the path before decoding: once decoded, an encoded "/" could not be told from a
    // real one. The query is cut off first and is not checked.
    if (HasEncodedSeparator(path)) return false;
    std::string normal;
    // Only the verdict is used. The normalized path is dropped and FTarget keeps the target as
    // received, so users of Target() must decode it themselves.
    return RemoveDotSegments(PercentDecode(path), normal);
}

void THTTPRequestParser::ParseHeaderLine(std::vector<std::string>& AInto, size_t& ACount) {
    std::string_view line = FLine;
    // A folded line could be read as a header of its own by another reader: refused.
    if (line.front() == ' ' || line.front() == '\t') return Fail(hqeBadHeaderLine);
    // Counts the line before checking its form: with the default of 100, the 101st line fails as
    // one too many even if it is also malformed.
    if (++ACount > FLimits.MaxHeaderCount) return Fail(hqeTooManyHeaders);
    size_t sep = line.find(FSeparator);
    if (sep == std::string_view::npos || sep == 0) return Fail(hqeBadHeaderLine);
    std::string_view name = line.substr(0, sep);
    // No blank may stand between the name and its separator (a classic smuggling trick).
    if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTChar(uint8_t(c)); }))
        return Fail(hqeBadHeaderLine);
    std::string_view value = line.substr(sep + 1);
    if (!AllFieldChars(value)) return Fail(hqeBadHeaderLine);
    // Stores exactly one blank after the separator, whatever was received: "Host:   a " becomes
    // "Host: a". HeaderValue and FinishHead rely on this when they take the value from sep + 2,
    // which also works for an empty value.
    std::string out(name);
    out += FSeparator;
    out += ' ';
    out += TrimOWS(value);
    AInto.push_back(std::move(out));
}

// Splits the stored lines at FSeparator again, so the separator must be the one they were parsed
// with.
std::string THTTPRequestParser::HeaderValue(std::string_view AName) const {
    for (const std::string& h : FHeaders) {
        size_t sep = h.find(FSeparator);
        if (SameAscii(std::string_view(h).substr(0, sep), AName)) return h.substr(sep + 2);
    }
    return {};
}

void THTTPRequestParser::FinishHead() {
    // Set before the checks, so HeadComplete() is also true for a head refused below; callers have
    // to look at Failed() as well.
    FHeadComplete = true;
    bool close = false, keepAlive = false;
    std::string te;
    bool haveLength = false;
    int64_t length = -1;
    size_t hosts = 0;
    for (const std::string& h : FHeaders) {
        size_t sep = h.find(FSeparator);
        std::string_view name = std::string_view(h).substr(0, sep);
        std::string_view value = std::string_view(h).substr(sep + 2);
        if (SameAscii(name, "Connection")) {
            for (std::string_view token : ListElements(value)) {
                if (SameAscii(token, "close")) close = true;
                if (SameAscii(token, "keep-alive")) keepAlive = true;
            }
        } else if (SameAscii(name, "Host")) {
            if (++hosts > 1 || !IsValidAuthority(value)) return Fail(hqeBadHost);
            // An absolute-form target names the host itself; the header is then ignored.
            if (!FTargetHasAuthority) FHost = std::string(value);
        } else if (SameAscii(name, "Expect")) {
            if (SameAscii(TrimOWS(value), "100-continue")) FExpectContinue = true;
        } else if (SameAscii(name, "Transfer-Encoding")) {
            // Repeated lines are joined into one list, so "gzip" and then "chunked" are judged as
            // "gzip,chunked".
            if (!te.empty()) te += ',';
            te += value;
            if (TrimOWS(value).empty()) return Fail(hqeBadTransferEncoding);
        } else if (SameAscii(name, "Content-Length")) {
            if (!TakeContentLength(value, haveLength, length)) return Fail(hqeBadContentLength);
        }
    }
    // "close" wins over "keep-alive" when both are present, in either version.
    FKeepAlive = FVersionMinor >= 1 ? !close : (keepAlive && !close);
    if (FVersionMinor == 0) FExpectContinue = false;
    if (!te.empty() && haveLength) return Fail(hqeLengthAndChunked);
    if (!te.empty()) {
        std::vector<std::string_view> codings = ListElements(te);
        if (codings.empty()) return Fail(hqeBadTransferEncoding);
        // Only chunked, once: any other coding would leave the body's end unknown.
        if (codings.size() != 1 || !SameAscii(codings[0], "chunked"))
            return Fail(SameAscii(codings.back(), "chunked") ? hqeUnsupportedTransferCoding
                                                             : hqeBadTransferEncoding);
        if (!HostPresentWhereRequired(hosts)) return;
        FBodyKind = hqbChunked;
        FState = hqsChunkSize;
        return;
    }
    if (haveLength) {
        // Refuses an announced body by its length alone, before any of it is read.
        if (length > FLimits.MaxBodySize) return Fail(hqeBodyTooLarge);
        if (!HostPresentWhereRequired(hosts)) return;
        FContentLength = length;
        // A zero length is kept in FContentLength, but the body kind stays hqbNone. Expect is
        // dropped because no body is left to ask for.
        if (length == 0) {
            FExpectContinue = false;
            FState = hqsDone;
            return;
        }
        FBodyKind = hqbLength;
        FRemaining = length;
        FState = hqsBodyLength;
        return;
    }
    if (!HostPresentWhereRequired(hosts)) return;
    // A request without either has no body.
    FExpectContinue = false;
    FState = hqsDone;
}

// Checked after the framing, whose errors say more. HTTP/1.0 may leave Host out.
bool THTTPRequestParser::HostPresentWhereRequired(size_t AHosts) {
    if (AHosts > 0 || FVersionMinor == 0) return true;
    Fail(hqeMissingHost);
    return false;
}

void THTTPRequestParser::ParseChunkSize() {
    int64_t size = 0;
    // More than 15 digits could overflow 64 bits whatever the limit says.
    if (ParseChunkSizeLine(FLine, std::min<size_t>(FLimits.MaxChunkSizeDigits, 15), size, true) != csOK)
        return Fail(hqeBadChunkSize);
    FLine.clear();
    // Compares with the room left instead of adding, so a huge size cannot overflow the sum. With
    // a limit of 100 and 90 bytes received, a size of 11 is refused before its data arrives.
    if (size > FLimits.MaxBodySize - FBodyBytes) return Fail(hqeBodyTooLarge);
    // A one-byte chunk costs 5 framing bytes: "1", CR LF, and CR LF after the data. With the
    // default limit, the size line after 13107 such chunks brings framing to 65538, and 13107 data
    // bytes are far below three times that, so the body is refused.
    if (FFramingBytes > FLimits.MaxFramingOverhead && FBodyBytes < FFramingBytes * 3)
        return Fail(hqeMostlyFraming);
    if (size == 0) {
        FState = hqsTrailerLine;
        return;
    }
    FRemaining = size;
    FState = hqsChunkData;
}

// The pointer leads into the buffer given to Feed, so OnBody must copy what it wants to keep. The
// count is raised first, so BodyBytes() already includes this part during the callback.
void THTTPRequestParser::DeliverBody(const uint8_t* AData, size_t ALength) {
    if (ALength == 0) return;
    FBodyBytes += int64_t(ALength);
    if (OnBody) OnBody(AData, ALength);
}

} // namespace wyn::detail
