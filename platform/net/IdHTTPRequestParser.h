// The HTTP/1.x request parser of the server: takes the bytes a client sends and returns how many it
// used. It never touches a socket, so a test feeds it bytes split anywhere and a fuzzer feeds it
// anything.
//
//   request      = *( CRLF ) request-line *( header-line ) CRLF [ body ]
//   request-line = method SP request-target SP "HTTP/1." DIGIT CRLF
//   request-target = origin-form | absolute-form | authority-form (CONNECT) | "*" (OPTIONS)
//   header-line  = name <separator> OWS value OWS CRLF   (separator ":" or, when asked, "=")
//   body         = Content-Length bytes | chunked
//   chunked      = *( 1*HEXDIG [ ";" ext ] CRLF data CRLF ) "0" [ ";" ext ] CRLF *( trailer-line ) CRLF
//
// A bare LF ends a line as CR LF does. A client is the first to speak, so everything is bounded by the
// limits below, nothing is allocated by a length the client declares, and framing that two readers
// could understand differently (Content-Length beside Transfer-Encoding, Content-Lengths that differ,
// folded header lines) is refused, and so is a head that leaves its host in doubt (HTTP/1.1 without
// Host, two Host lines, an invalid one) or a path that, decoded once and with its dot segments
// removed, would climb above the root or change its segments (an encoded NUL or "/"). An error is
// final and carries the status to answer with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wyn::detail {

struct THTTPRequestLimits {
    // The request line without its CR LF.
    size_t MaxRequestLineLength = 8 * 1024;
    // One header or trailer line.
    size_t MaxHeaderLineLength = 8 * 1024;
    // Header lines of one head (and, separately, of a chunked body's trailer).
    size_t MaxHeaderCount = 100;
    // The whole head: request line, header lines and their line ends.
    size_t MaxHeadSize = 64 * 1024;
    // Hexadecimal digits of a chunk size, leading zeros included: 15 keep it under 2^60.
    size_t MaxChunkSizeDigits = 15;
    // A chunk-size line with its extensions.
    size_t MaxChunkLineLength = 1024;
    // The body, whether announced (Content-Length) or counted while it arrives (chunked).
    int64_t MaxBodySize = int64_t(64) << 20;
    // A chunked body whose framing passes this many bytes while its data stays under a quarter of
    // what was read is refused: one-byte chunks would make us parse without progress.
    int64_t MaxFramingOverhead = 64 * 1024;
    // Empty lines tolerated before the request line (left over after a previous body).
    size_t MaxLeadingEmptyLines = 4;
};

enum THTTPRequestState {
    hqsRequestLine,
    hqsHeaderLine,
    hqsBodyLength,
    hqsChunkSize,
    hqsChunkData,
    hqsChunkDataEnd,
    hqsTrailerLine,
    hqsDone,
    hqsError
};

enum THTTPRequestError {
    hqeNone,
    hqeRequestLineTooLong,        // 414
    hqeBadRequestLine,            // 400
    hqeBadVersion,                // 505
    hqeHeaderLineTooLong,         // 431
    hqeTooManyHeaders,            // 431
    hqeHeadTooLarge,              // 431
    hqeBadHeaderLine,             // 400
    hqeBadContentLength,          // 400: malformed, or two that differ
    hqeLengthAndChunked,          // 400: Content-Length beside Transfer-Encoding
    hqeBadTransferEncoding,       // 400
    hqeUnsupportedTransferCoding, // 501
    hqeBodyTooLarge,              // 413
    hqeBadChunkSize,              // 400: not hex, too many digits (it would overflow), or empty
    hqeChunkLineTooLong,          // 400
    hqeBadChunkEnd,               // 400
    hqeMostlyFraming,             // 400
    hqeBadTarget,   // 400: a form the method does not take, or a path that climbs or hides a "/"
    hqeMissingHost, // 400: HTTP/1.1 without Host
    hqeBadHost,     // 400: two Host lines, or one (or a target authority) that is no host
    hqeTruncated    // the client closed in the middle of a request
};

enum THTTPRequestBodyKind { hqbNone, hqbLength, hqbChunked };

// The fixed text of an error, and the status the server answers it with (0 for hqeTruncated: there is
// nobody left to answer).
std::string HTTPRequestErrorText(THTTPRequestError AError);
int HTTPRequestErrorStatus(THTTPRequestError AError);

class THTTPRequestParser {
public:
    explicit THTTPRequestParser(const THTTPRequestLimits& ALimits = {});

    // Starts over for the next request on the connection (limits, separator and OnBody stay).
    void Reset();
    void SetLimits(const THTTPRequestLimits& ALimits) { FLimits = ALimits; }
    const THTTPRequestLimits& Limits() const { return FLimits; }
    // The character between a header's name and its value: ':' (the default) or '='.
    void SetSeparator(char ASeparator) { FSeparator = ASeparator; }

    // Reads from AData; returns how many bytes were used. It stops right after the head (so the caller
    // can look at it before any body byte is handed on), at the end of the request and at an error;
    // otherwise it uses everything. Body bytes go to OnBody as they come.
    size_t Feed(const uint8_t* AData, size_t ALength);
    size_t Feed(std::string_view AData) {
        return Feed(reinterpret_cast<const uint8_t*>(AData.data()), AData.size());
    }
    // The client closed. Before the first byte of a request that is a plain end (the state stays);
    // in the middle of one it is hqeTruncated.
    void FeedEOF();

    THTTPRequestState State() const { return FState; }
    THTTPRequestError Error() const { return FError; }
    bool Failed() const { return FState == hqsError; }
    bool Done() const { return FState == hqsDone; }
    bool HeadComplete() const { return FHeadComplete; }
    // Some byte of this request has come (a leading empty line counts).
    bool Started() const { return FBytesSeen > 0; }

    // --- The head.
    const std::string& RequestLine() const { return FRequestLine; }
    const std::string& Method() const { return FMethod; }
    const std::string& Target() const { return FTarget; }
    const std::string& Version() const { return FVersion; } // "HTTP/1.1"
    int VersionMinor() const { return FVersionMinor; }
    // "Name: value" lines (the separator as received), value trimmed.
    const std::vector<std::string>& Headers() const { return FHeaders; }
    const std::vector<std::string>& Trailers() const { return FTrailers; }
    // The first value of a header, empty when absent (names compared ignoring ASCII case).
    std::string HeaderValue(std::string_view AName) const;
    THTTPRequestBodyKind BodyKind() const { return FBodyKind; }
    int64_t ContentLength() const { return FContentLength; } // -1 unless hqbLength
    int64_t BodyBytes() const { return FBodyBytes; }
    // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
    bool KeepAlive() const { return FKeepAlive; }
    // "Expect: 100-continue" came with a body on HTTP/1.1 (HTTP/1.0 knows no interim answers).
    bool ExpectContinue() const { return FExpectContinue; }
    // The request's host: an absolute-form target's authority, else the Host header (empty when none).
    const std::string& Host() const { return FHost; }
    // Bytes of this request used so far.
    int64_t BytesSeen() const { return FBytesSeen; }

    std::function<void(const uint8_t* AData, size_t ALength)> OnBody;

private:
    void Fail(THTTPRequestError AError);
    bool TakeLine(const uint8_t* AData, size_t ALength, size_t& AUsed, size_t AMax,
                  THTTPRequestError ATooLong, bool ACountHead);
    void ParseRequestLine();
    bool CheckTarget(std::string_view AMethod, std::string_view ATarget);
    void ParseHeaderLine(std::vector<std::string>& AInto, size_t& ACount);
    void FinishHead();
    bool HostPresentWhereRequired(size_t AHosts);
    void ParseChunkSize();
    void DeliverBody(const uint8_t* AData, size_t ALength);

    THTTPRequestLimits FLimits;
    char FSeparator = ':';
    THTTPRequestState FState = hqsRequestLine;
    THTTPRequestError FError = hqeNone;
    std::string FLine;
    std::string FRequestLine, FMethod, FTarget, FVersion, FHost;
    bool FTargetHasAuthority = false;
    int FVersionMinor = 1;
    std::vector<std::string> FHeaders, FTrailers;
    size_t FHeaderCount = 0, FTrailerCount = 0;
    size_t FHeadBytes = 0, FTrailerBytes = 0, FLeadingEmptyLines = 0;
    bool FHeadComplete = false, FKeepAlive = false, FExpectContinue = false, FSawCR = false;
    THTTPRequestBodyKind FBodyKind = hqbNone;
    int64_t FContentLength = -1, FRemaining = 0, FBodyBytes = 0, FFramingBytes = 0, FBytesSeen = 0;
};

} // namespace wyn::detail
