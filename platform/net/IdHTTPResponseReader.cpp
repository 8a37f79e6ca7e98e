/*
 * Turns the bytes of a response into a status line, headers, body pieces and trailers with a state
 * machine that keeps its place between calls. Feed acts on FState: line states gather text in
 * FLine through TakeLine and give it to a parser, and body states pass bytes to DeliverBody.
 * FinishHead picks the body framing from the request kind, the status code and the headers, so
 * Reset must name a HEAD or CONNECT request before its response is fed. After a final head the
 * caller must call Feed again with the bytes left over.
 */
#include "platform/net/IdHTTPResponseReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/net/IdHTTPSyntax.h"

namespace wyn::detail {

namespace {

// Empty lines a server may send before a status line (left over from a sloppy previous answer).
constexpr size_t kMaxLeadingEmptyLines = 16;

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// reason that lacks a text.
std::string HTTPReadErrorText(THTTPReadError AError) {
    switch (AError) {
    case hreNone:
        return {};
    case hreStatusLineTooLong:
        return "HTTP status line too long.";
    case hreBadStatusLine:
        return "Malformed HTTP status line.";
    case hreBadVersion:
        return "Unsupported HTTP version in the status line.";
    case hreBadStatusCode:
        return "Malformed HTTP status code.";
    case hreTooManyInterimResponses:
        return "Too many interim HTTP responses.";
    case hreHeaderLineTooLong:
        return "HTTP header line too long.";
    case hreBadHeaderLine:
        return "Malformed HTTP header line.";
    case hreTooManyHeaders:
        return "Too many HTTP header lines.";
    case hreHeadersTooLarge:
        return "HTTP headers too large.";
    case hreBadContentLength:
        return "Malformed Content-Length.";
    case hreBadTransferEncoding:
        return "Malformed Transfer-Encoding.";
    case hreUnsupportedTransferCoding:
        return "Unsupported transfer coding.";
    case hreBodyTooLarge:
        return "HTTP response body too large.";
    case hreChunkSizeTooLong:
        return "Chunk size has too many digits.";
    case hreBadChunkSize:
        return "Malformed chunk size.";
    case hreChunkLineTooLong:
        return "Chunk size line too long.";
    case hreBadChunkEnd:
        return "Chunk data not followed by CRLF.";
    case hreMostlyFraming:
        return "Chunked body is mostly framing.";
    case hreClosedBeforeResponse:
        return "Connection closed before the response.";
    case hreTruncated:
        return "Connection closed in the middle of the response.";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "HTTP response error.";
}

THTTPResponseReader::THTTPResponseReader(const THTTPReaderLimits& ALimits) : FLimits(ALimits) {}

// Assigning a fresh reader puts each member back to its initializer, so a field added later is
// reset without a line here. The limits and the callback are carried across by hand because the
// assignment would wipe them.
void THTTPResponseReader::Reset(THTTPRequestKind AKind) {
    const THTTPReaderLimits limits = FLimits;
    auto onBody = std::move(OnBody);
    *this = THTTPResponseReader(limits);
    OnBody = std::move(onBody);
    FKind = AKind;
}

// Nothing here checks for an earlier error, so callers return at once after it. Feed and FeedEOF
// then leave hrsError alone until Reset.
void THTTPResponseReader::Fail(THTTPReadError AError) {
    FState = hrsError;
    FError = AError;
}

// False means that the input ran out or that the line was too long. Callers need not tell these
// apart: AUsed has reached ALength in the first case, FState is hrsError in the second, and both
// end Feed's loop. A finished line stays in FLine until the caller clears it, because TakeHTTPLine
// appends to whatever is there.
bool THTTPResponseReader::TakeLine(const uint8_t* AData, size_t ALength, size_t& AUsed, size_t AMax,
                                   THTTPReadError ATooLong) {
    switch (TakeHTTPLine(FLine, AData, ALength, AUsed, AMax)) {
    case tlMore:
        return false;
    case tlTooLong:
        Fail(ATooLong);
        return false;
    case tlLine:
        break;
    }
    return true;
}

size_t THTTPResponseReader::Feed(const uint8_t* AData, size_t ALength) {
    size_t used = 0;
    while (used < ALength && FState != hrsDone && FState != hrsError) {
        switch (FState) {
        case hrsStatusLine:
            if (!TakeLine(AData, ALength, used, FLimits.MaxStatusLineLength, hreStatusLineTooLong)) continue;
            ParseStatusLine();
            FLine.clear();
            break;
        case hrsHeaderLine:
            if (!TakeLine(AData, ALength, used, FLimits.MaxHeaderLineLength, hreHeaderLineTooLong)) continue;
            if (FLine.empty()) {
                FinishHead();
                // After an interim head FHeadComplete is still false, and the loop goes on with
                // the next status line in the same input. The early return skips the end of the
                // function, so it must add to FBytesSeen itself.
                if (FHeadComplete && FState != hrsError) {
                    // Hand the head to the caller before any body byte.
                    FBytesSeen += int64_t(used);
                    return used;
                }
                break;
            }
            ParseHeaderLine(FHeaders, FHeaderCount, FHeaderBytes);
            FLine.clear();
            break;
        case hrsBodyLength: {
            size_t take = TakeBodyPart(ALength - used, FRemaining);
            DeliverBody(AData + used, take);
            used += take;
            // DeliverBody may have failed on this very piece, and hrsDone must not overwrite that
            // error.
            if (FRemaining == 0 && FState != hrsError) FState = hrsDone;
            break;
        }
        case hrsChunkSize: {
            size_t before = used;
            bool complete = TakeLine(AData, ALength, used, FLimits.MaxChunkLineLength, hreChunkLineTooLong);
            // Parts of an unfinished size line count too, so the framing total does not depend on
            // how the input was split.
            FFramingBytes += int64_t(used - before);
            if (complete) ParseChunkSize();
            break;
        }
        case hrsChunkData: {
            size_t take = TakeBodyPart(ALength - used, FRemaining);
            DeliverBody(AData + used, take);
            used += take;
            if (FRemaining == 0 && FState != hrsError) FState = hrsChunkDataEnd;
            break;
        }
        case hrsChunkDataEnd: {
            // CRLF (or a bare LF) after the chunk data.
            TChunkEndOutcome end = TakeChunkDataEnd(AData[used], FSawCR);
            // The offending byte is not counted as used. After a CR alone the state stays as it
            // is, and FSawCR remembers it for the next byte.
            if (end == ceBad) {
                Fail(hreBadChunkEnd);
                continue;
            }
            if (end == ceDone) FState = hrsChunkSize;
            ++used;
            ++FFramingBytes;
            break;
        }
        case hrsTrailerLine:
            if (!TakeLine(AData, ALength, used, FLimits.MaxHeaderLineLength, hreHeaderLineTooLong)) continue;
            // The empty line ends the whole response. Bytes after it stay unused, since they may
            // belong to the next one.
            if (FLine.empty()) {
                FState = hrsDone;
                break;
            }
            ParseHeaderLine(FTrailers, FTrailerCount, FTrailerBytes);
            FLine.clear();
            break;
        case hrsBodyUntilClose:
            DeliverBody(AData + used, ALength - used);
            // The whole input counts as used, even when DeliverBody passed on only the part that
            // fitted the limit.
            used = ALength;
            break;
        case hrsDone:
        case hrsError:
            break;
        }
    }
    FBytesSeen += int64_t(used);
    return used;
}

void THTTPResponseReader::FeedEOF() {
    switch (FState) {
    case hrsBodyUntilClose:
        FState = hrsDone;
        break;
    case hrsDone:
    case hrsError:
        break;
    default:
        // Skipped empty lines are in FBytesSeen as well, so a close after them gives hreTruncated.
        Fail(FBytesSeen == 0 ? hreClosedBeforeResponse : hreTruncated);
        break;
    }
}

// status-line = "HTTP/1." DIGIT SP 3DIGIT [ SP reason-phrase ]
void THTTPResponseReader::ParseStatusLine() {
    // In "HTTP/1.1 200 OK" the minor version is at index 7, a blank at 8, the code at 9 to 11, a
    // blank at 12 and the reason starts at 13. Each length check must stay ahead of the index or
    // substr it covers, or that would read past the end or throw.
    std::string_view line = FLine;
    if (line.empty()) {
        // Stray empty lines before a status line are skipped, a few of them.
        if (++FLeadingEmptyLines > kMaxLeadingEmptyLines) Fail(hreBadStatusLine);
        // FState is unchanged, so the next line is tried as the status line. FinishHead does not
        // clear the count, so all heads of one response share the allowance.
        return;
    }
    if (line.substr(0, 5) != "HTTP/") return Fail(hreBadStatusLine);
    if (line.size() < 8 || line[5] != '1' || line[6] != '.' || line[7] < '0' || line[7] > '9')
        return Fail(hreBadVersion);
    // A second digit, as in "HTTP/1.10 200", is reported as a version problem, and anything else
    // as a malformed line.
    if (line.size() < 9 || line[8] != ' ')
        return Fail(line.size() > 8 && line[8] >= '0' && line[8] <= '9' ? hreBadVersion : hreBadStatusLine);
    std::string_view code = line.substr(9, 3);
    // Codes such as 099 and 600 fail on the first digit. Three characters here also guarantee that
    // substr(12) below is in range.
    if (code.size() != 3 || code[0] < '1' || code[0] > '5' || code[1] < '0' || code[1] > '9' ||
        code[2] < '0' || code[2] > '9')
        return Fail(hreBadStatusCode);
    std::string_view rest = line.substr(12);
    // "200" and "200 " both give an empty reason, while "2000" fails because its fourth digit is
    // not a blank.
    if (!rest.empty() && rest.front() != ' ') return Fail(hreBadStatusCode);
    if (!rest.empty()) rest.remove_prefix(1);
    if (!AllFieldChars(rest)) return Fail(hreBadStatusLine);
    // Nothing is stored until the line has passed all the checks.
    FStatusLine = std::string(line);
    FStatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    FVersionMinor = line[7] - '0';
    FReason = std::string(rest);
    FState = hrsHeaderLine;
}

// header-line = field-name ":" OWS field-value OWS ; obs-fold lines continue the one before
void THTTPResponseReader::ParseHeaderLine(std::vector<std::string>& AInto, size_t& ACount, size_t& ABytes) {
    std::string_view line = FLine;
    ABytes += line.size();
    if (ABytes > FLimits.MaxHeaderBytes) return Fail(hreHeadersTooLarge);
    // A continuation needs a line to join, so it cannot come first. It adds to ABytes but not to
    // ACount.
    if (line.front() == ' ' || line.front() == '\t') {
        if (AInto.empty() || !AllFieldChars(line)) return Fail(hreBadHeaderLine);
        std::string_view more = TrimOWS(line);
        if (!more.empty()) {
            // The 1 is the joining blank. Checking the joined length keeps many short
            // continuations from building a line over the limit.
            if (AInto.back().size() + 1 + more.size() > FLimits.MaxHeaderLineLength)
                return Fail(hreHeaderLineTooLong);
            AInto.back() += ' ';
            AInto.back() += more;
        }
        return;
    }
    if (++ACount > FLimits.MaxHeaderCount) return Fail(hreTooManyHeaders);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(hreBadHeaderLine);
    std::string_view name = line.substr(0, colon);
    // No blank may stand between the name and its colon (a classic smuggling trick).
    if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTChar(uint8_t(c)); }))
        return Fail(hreBadHeaderLine);
    std::string_view value = line.substr(colon + 1);
    if (!AllFieldChars(value)) return Fail(hreBadHeaderLine);
    std::string out(name);
    // The stored form has exactly ": " after the name, and lookups rely on it by reading the value
    // at colon + 2. This holds for an empty value too: "X:" is stored as "X: ", where that offset
    // equals the size and substr gives an empty string.
    out += ": ";
    out += TrimOWS(value);
    AInto.push_back(std::move(out));
}

std::string THTTPResponseReader::HeaderValue(std::string_view AName) const {
    for (const std::string& h : FHeaders) {
        size_t colon = h.find(':');
        if (SameAscii(std::string_view(h).substr(0, colon), AName)) return h.substr(colon + 2);
    }
    return {};
}

// Repeated lines become one list in the order received: "identity" and then "chunked" give
// "identity,chunked". FinishHead depends on that order, as it checks which coding is last.
std::string THTTPResponseReader::CombinedHeader(std::string_view AName) const {
    std::string out;
    for (const std::string& h : FHeaders) {
        size_t colon = h.find(':');
        if (!SameAscii(std::string_view(h).substr(0, colon), AName)) continue;
        if (!out.empty()) out += ',';
        out += h.substr(colon + 2);
    }
    return out;
}

void THTTPResponseReader::FinishHead() {
    if (FStatusCode >= 100 && FStatusCode < 200 && FStatusCode != 101) {
        // An interim answer (100 Continue ...): the real one follows.
        if (++FInterimCount > FLimits.MaxInterimResponses) return Fail(hreTooManyInterimResponses);
        // Without this the interim headers would mix with those of the final head and use up its
        // limits.
        FHeaders.clear();
        FHeaderCount = FHeaderBytes = 0;
        FState = hrsStatusLine;
        return;
    }
    FHeadComplete = true;
    bool close = false, keepAlive = false;
    const std::string connection = CombinedHeader("Connection");
    for (std::string_view token : ListElements(connection)) {
        if (SameAscii(token, "close")) close = true;
        if (SameAscii(token, "keep-alive")) keepAlive = true;
    }
    // From HTTP/1.1 on a connection persists unless "close" is listed; HTTP/1.0 must ask for it
    // with "keep-alive". "close" wins when both appear.
    FKeepAlive = FVersionMinor >= 1 ? !close : (keepAlive && !close);

    // This must come before the length headers are read. An answer to HEAD may announce
    // Content-Length 500 and send no body, and waiting for one would swallow the next response.
    bool noBody = FKind == hrkHead || FStatusCode == 204 || FStatusCode == 304 || FStatusCode == 101 ||
                  (FKind == hrkConnect && FStatusCode / 100 == 2);
    if (noBody) {
        FBodyKind = hbkNone;
        FState = hrsDone;
        return;
    }

    // When this header has a value the Content-Length lines are not read, and ContentLength()
    // stays -1.
    std::string te = CombinedHeader("Transfer-Encoding");
    if (!te.empty()) {
        std::vector<std::string_view> codings = ListElements(te);
        size_t chunked = 0;
        // "identity, chunked" passes and gives a chunked body, "chunked, identity" fails here
        // because chunked is not last, and "gzip, chunked" passes this loop but is refused as
        // unsupported below.
        for (size_t i = 0; i < codings.size(); ++i) {
            if (!SameAscii(codings[i], "chunked")) continue;
            // chunked must be the last coding, and only once.
            if (i + 1 != codings.size() || ++chunked > 1) return Fail(hreBadTransferEncoding);
        }
        // A value of "," is not empty, yet it holds no element.
        if (codings.empty()) return Fail(hreBadTransferEncoding);
        // A coding nobody here undoes (gzip, compress ...) would hand the caller still-encoded bytes as
        // if they were the body; identity changes nothing.
        for (std::string_view coding : codings)
            if (!SameAscii(coding, "chunked") && !SameAscii(coding, "identity"))
                return Fail(hreUnsupportedTransferCoding);
        if (chunked) {
            FBodyKind = hbkChunked;
            FState = hrsChunkSize;
        } else {
            FBodyKind = hbkUntilClose;
            FKeepAlive = false;
            FState = hrsBodyUntilClose;
        }
        return;
    }

    bool haveLength = false;
    int64_t length = -1;
    for (const std::string& h : FHeaders) {
        size_t colon = h.find(':');
        if (!SameAscii(std::string_view(h).substr(0, colon), "Content-Length")) continue;
        // haveLength and length carry over from line to line, so "5" and then "5, 5" agree, while
        // "5" and then "6" fail.
        if (!TakeContentLength(std::string_view(h).substr(colon + 2), haveLength, length))
            return Fail(hreBadContentLength);
    }
    if (haveLength) {
        if (length > FLimits.MaxBodySize) return Fail(hreBodyTooLarge);
        FBodyKind = hbkLength;
        FContentLength = length;
        FRemaining = length;
        // An empty body must finish here, because Feed's loop runs only while there is input and
        // would otherwise wait for a byte of the next response.
        FState = length == 0 ? hrsDone : hrsBodyLength;
        return;
    }
    // Only the close marks the end of such a body, so the connection cannot carry another
    // response.
    FBodyKind = hbkUntilClose;
    FKeepAlive = false;
    FState = hrsBodyUntilClose;
}

// chunk-size = 1*HEXDIG [ BWS ";" chunk-ext ]
void THTTPResponseReader::ParseChunkSize() {
    int64_t size = 0;
    switch (ParseChunkSizeLine(FLine, FLimits.MaxChunkSizeDigits, size)) {
    case csOK:
        break;
    case csMalformed:
        return Fail(hreBadChunkSize);
    case csTooManyDigits:
        return Fail(hreChunkSizeTooLong);
    case csTooLarge:
        return Fail(hreBodyTooLarge);
    }
    // Written as a subtraction because size can be close to the int64_t maximum, and adding
    // FBodyBytes to it could overflow.
    if (size > FLimits.MaxBodySize - FBodyBytes) return Fail(hreBodyTooLarge);
    int64_t total = FBodyBytes + FFramingBytes;
    // With the default limit of 102400, one-byte chunks sent as "1" CRLF, data, CRLF cost 5
    // framing bytes each. After 20480 of them the next size line brings framing to 102403 and the
    // total to 122883; a quarter of that is 30720, more than the 20480 data bytes, so the body is
    // refused.
    if (FFramingBytes >= FLimits.MaxFramingOverhead && FBodyBytes < total / 4) return Fail(hreMostlyFraming);
    FLine.clear();
    if (size == 0) {
        FState = hrsTrailerLine;
        return;
    }
    FRemaining = size;
    FState = hrsChunkData;
}

void THTTPResponseReader::DeliverBody(const uint8_t* AData, size_t ALength) {
    if (ALength == 0) return;
    // Only a body read until the close can pass the limit here; announced sizes were checked.
    int64_t room = FLimits.MaxBodySize - FBodyBytes;
    // With a limit of 10 and 8 bytes already delivered, a piece of 5 gives room 2: two bytes go
    // out, then the error is set. The inner max matters if SetLimits lowered the limit during a
    // body, since a negative room would turn into a huge size_t.
    size_t take = size_t(std::min<int64_t>(int64_t(ALength), std::max<int64_t>(room, 0)));
    // Counted before the callback runs, so BodyBytes() called from OnBody includes the piece being
    // delivered.
    FBodyBytes += int64_t(take);
    if (take > 0 && OnBody) OnBody(AData, take);
    if (take < ALength) Fail(hreBodyTooLarge);
}

} // namespace wyn::detail
