// The HTTP/1.x response reader: takes the bytes a server sends and returns how many it used. It never
// touches a socket, so a test feeds it bytes split anywhere and a fuzzer feeds it anything.
//
//   response     = *interim status-line *( header-line ) CRLF [ body ]
//   status-line  = "HTTP/1." DIGIT SP 3DIGIT [ SP reason ] CRLF
//   header-line  = name ":" OWS value OWS CRLF             (a line starting with SP or HTAB continues
//                                                          the one before and is joined by one blank)
//   body         = Content-Length bytes | chunked | everything until the peer closes
//   chunked      = *( 1*HEXDIG [ ";" ext ] CRLF data CRLF ) "0" [ ";" ext ] CRLF *( trailer-line ) CRLF
//
// A Transfer-Encoding other than chunked (identity aside) is refused: nothing here undoes gzip and the
// like, and the caller would take the coded bytes for the body. A bare LF ends a line as CR LF does.
// Everything a server sends is bounded by the limits below; input that breaks a rule or a limit puts the
// reader in the error state for good, with one reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wyn::detail {

struct THTTPReaderLimits {
    // Status line without its CR LF; real ones are a few dozen bytes.
    size_t MaxStatusLineLength = 8 * 1024;
    // One header or trailer line, continuation lines included.
    size_t MaxHeaderLineLength = 16 * 1024;
    // Header lines of one response head (and, separately, of its trailer).
    size_t MaxHeaderCount = 256;
    // All header lines of one head (or trailer) together.
    size_t MaxHeaderBytes = 64 * 1024;
    // Hexadecimal digits of a chunk size, leading zeros included: 16 digits already fill 64 bits.
    size_t MaxChunkSizeDigits = 16;
    // A chunk-size line with its extensions.
    size_t MaxChunkLineLength = 4 * 1024;
    // The body, whether announced (Content-Length, chunk sizes) or counted while it arrives.
    int64_t MaxBodySize = int64_t(1) << 31;
    // Interim (1xx) heads before the final one; a peer could otherwise send them for ever.
    size_t MaxInterimResponses = 16;
    // A chunked body whose framing passes this many bytes while its data stays under a quarter of
    // what was read is refused: a peer sending one-byte chunks makes us parse without progress.
    int64_t MaxFramingOverhead = 100 * 1024;
};

enum THTTPReadState {
    hrsStatusLine,
    hrsHeaderLine,
    hrsBodyLength,
    hrsChunkSize,
    hrsChunkData,
    hrsChunkDataEnd,
    hrsTrailerLine,
    hrsBodyUntilClose,
    hrsDone,
    hrsError
};

// One reason per rule; HTTPReadErrorText gives each its fixed text.
enum THTTPReadError {
    hreNone,
    hreStatusLineTooLong,
    hreBadStatusLine,
    hreBadVersion,
    hreBadStatusCode,
    hreTooManyInterimResponses,
    hreHeaderLineTooLong,
    hreBadHeaderLine,
    hreTooManyHeaders,
    hreHeadersTooLarge,
    hreBadContentLength,
    hreBadTransferEncoding,
    hreUnsupportedTransferCoding,
    hreBodyTooLarge,
    hreChunkSizeTooLong,
    hreBadChunkSize,
    hreChunkLineTooLong,
    hreBadChunkEnd,
    hreMostlyFraming,
    hreClosedBeforeResponse,
    hreTruncated
};

enum THTTPBodyKind { hbkNone, hbkLength, hbkChunked, hbkUntilClose };

// What the request was, as far as the response's framing depends on it.
enum THTTPRequestKind {
    hrkNormal,
    hrkHead,   // no body whatever the head says
    hrkConnect // a 2xx answer opens a tunnel: no body
};

std::string HTTPReadErrorText(THTTPReadError AError);

class THTTPResponseReader {
public:
    explicit THTTPResponseReader(const THTTPReaderLimits& ALimits = {});

    // Starts over for the next response on the connection.
    void Reset(THTTPRequestKind AKind = hrkNormal);
    void SetLimits(const THTTPReaderLimits& ALimits) { FLimits = ALimits; }
    const THTTPReaderLimits& Limits() const { return FLimits; }

    // Reads from AData; returns how many bytes were used. It stops right after the final head (so the
    // caller can look at it before any body byte is handed on), at the end of the response, and at an
    // error; otherwise it uses everything. Body bytes go to OnBody as they come.
    size_t Feed(const uint8_t* AData, size_t ALength);
    size_t Feed(std::string_view AData) {
        return Feed(reinterpret_cast<const uint8_t*>(AData.data()), AData.size());
    }
    // The peer closed: ends a body read until the close; anything else unfinished is an error
    // (hreClosedBeforeResponse when not one byte of the response had come, else hreTruncated).
    void FeedEOF();

    THTTPReadState State() const { return FState; }
    THTTPReadError Error() const { return FError; }
    bool Failed() const { return FState == hrsError; }
    bool Done() const { return FState == hrsDone; }
    // The final head has been read (the body may follow).
    bool HeadComplete() const { return FHeadComplete; }
    // Bytes of this response seen so far (interim heads included).
    int64_t BytesSeen() const { return FBytesSeen; }

    // --- The final head.
    const std::string& StatusLine() const { return FStatusLine; }
    int StatusCode() const { return FStatusCode; }
    int VersionMinor() const { return FVersionMinor; } // the major version is always 1
    const std::string& ReasonPhrase() const { return FReason; }
    // "Name: value" lines, value trimmed, continuations joined.
    const std::vector<std::string>& Headers() const { return FHeaders; }
    const std::vector<std::string>& Trailers() const { return FTrailers; }
    THTTPBodyKind BodyKind() const { return FBodyKind; }
    int64_t ContentLength() const { return FContentLength; } // -1 unless hbkLength
    int64_t BodyBytes() const { return FBodyBytes; }
    // Whether the connection may carry another request after this response.
    bool KeepAlive() const { return FKeepAlive; }

    std::function<void(const uint8_t* AData, size_t ALength)> OnBody;

private:
    // Collects a line up to LF; true once it is complete (in FLine, CR and LF removed). AUsed counts
    // the bytes taken. Sets the error when the line passes AMax.
    bool TakeLine(const uint8_t* AData, size_t ALength, size_t& AUsed, size_t AMax, THTTPReadError ATooLong);
    void Fail(THTTPReadError AError);
    void ParseStatusLine();
    void ParseHeaderLine(std::vector<std::string>& AInto, size_t& ACount, size_t& ABytes);
    void FinishHead();
    void ParseChunkSize();
    void DeliverBody(const uint8_t* AData, size_t ALength);
    std::string HeaderValue(std::string_view AName) const;
    std::string CombinedHeader(std::string_view AName) const;

    THTTPReaderLimits FLimits;
    THTTPRequestKind FKind = hrkNormal;
    THTTPReadState FState = hrsStatusLine;
    THTTPReadError FError = hreNone;
    std::string FLine;
    bool FHeadComplete = false;
    int64_t FBytesSeen = 0;
    size_t FInterimCount = 0;
    size_t FLeadingEmptyLines = 0;
    size_t FHeaderCount = 0, FHeaderBytes = 0;
    size_t FTrailerCount = 0, FTrailerBytes = 0;

    std::string FStatusLine;
    int FStatusCode = 0;
    int FVersionMinor = 0;
    std::string FReason;
    std::vector<std::string> FHeaders;
    std::vector<std::string> FTrailers;
    THTTPBodyKind FBodyKind = hbkNone;
    int64_t FContentLength = -1;
    int64_t FRemaining = 0; // of the Content-Length body or of the current chunk
    int64_t FBodyBytes = 0;
    int64_t FFramingBytes = 0;
    bool FKeepAlive = false;
    bool FSawCR = false; // the CR of the CR LF after chunk data has been taken
};

} // namespace wyn::detail
