// The HTTP/1.1 client of the network pack: one request at a time over a TCP client connection, kept
// open between requests to the same server while both sides allow it.
//
// Every public request form (string results and stream forms) passes once through DoRequest, which
// follows redirects when HandleRedirects is on. A POST goes out as HTTP/1.0 (after closing a live
// connection) unless hoKeepOrigProtocol is in HTTPOptions. An answer outside 2xx (and not listed in
// the replies to ignore) raises EIdHTTPProtocolException with the status code and the body as text;
// an answer a server sends that breaks the protocol or a reader limit raises EIdHTTPInvalidResponse;
// a close in the middle of an answer raises EIdConnClosedGracefully, and a close by our own side
// during the read (Disconnect from a body handler) raises EIdHTTPReadAborted. Both are silent
// exceptions. String results are decoded by the answer's charset (see DecodeResponseText).
//
// HTTPS needs a TLS IO handler (a TIdSSLIOHandlerSocketBase) assigned before the request; plain URLs
// run over any socket IO handler, or the implicit one. Transparent proxies are the IO handler's.
// A client is used by one thread at a time; a body handler may call Disconnect on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdHTTPHeaderInfo.h"
#include "platform/net/IdHTTPResponseReader.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/net/IdURI.h"

namespace wyn {

class TStream;
class TEncoding;
class TIdMultiPartFormDataStream;

inline constexpr const char* Id_HTTPMethodHead = "HEAD";
inline constexpr const char* Id_HTTPMethodGet = "GET";
inline constexpr const char* Id_HTTPMethodPost = "POST";
inline constexpr const char* Id_HTTPMethodOptions = "OPTIONS";
inline constexpr const char* Id_HTTPMethodTrace = "TRACE";
inline constexpr const char* Id_HTTPMethodPut = "PUT";
inline constexpr const char* Id_HTTPMethodDelete = "DELETE";
inline constexpr const char* Id_HTTPMethodPatch = "PATCH";

enum TIdHTTPProtocolVersion { pv1_0, pv1_1 };

enum TIdHTTPOption {
    hoKeepOrigProtocol,        // send a POST with ProtocolVersion instead of HTTP/1.0
    hoNoProtocolErrorException // answers outside 2xx raise nothing (the body goes to the response stream)
};

class TIdHTTPOptions {
public:
    TIdHTTPOptions() = default;
    bool Contains(TIdHTTPOption AOption) const { return (FBits & Bit(AOption)) != 0; }
    void Include(TIdHTTPOption AOption) { FBits |= Bit(AOption); }
    void Exclude(TIdHTTPOption AOption) { FBits &= ~Bit(AOption); }

private:
    static uint32_t Bit(TIdHTTPOption AOption) { return uint32_t(1) << unsigned(AOption); }
    uint32_t FBits = 0;
};

WYN_DECLARE_EXCEPTION(EIdHTTPException, EIdException);
// The URL's protocol is neither http nor https.
WYN_DECLARE_EXCEPTION(EIdUnknownProtocol, EIdHTTPException);
// The server's bytes break the protocol or a reader limit; Reason tells which rule.
class EIdHTTPInvalidResponse : public EIdHTTPException {
public:
    EIdHTTPInvalidResponse(std::string message, detail::THTTPReadError reason)
        : EIdHTTPException(std::move(message)), FReason(reason) {}
    detail::THTTPReadError Reason() const noexcept { return FReason; }

private:
    detail::THTTPReadError FReason = detail::hreNone;
};
// Our side closed the connection while an answer was being read.
WYN_DECLARE_EXCEPTION(EIdHTTPReadAborted, EIdSilentException);

// The server answered with an error status: Message is the status line ("HTTP/1.1 404 Not Found"),
// ErrorCode the status code, ErrorMessage the answer's body as text.
class EIdHTTPProtocolException : public EIdHTTPException {
public:
    EIdHTTPProtocolException(std::string message, int errorCode, std::string errorMessage)
        : EIdHTTPException(std::move(message)), FErrorCode(errorCode),
          FErrorMessage(std::move(errorMessage)) {}
    int ErrorCode() const noexcept { return FErrorCode; }
    const std::string& ErrorMessage() const noexcept { return FErrorMessage; }

private:
    int FErrorCode = 0;
    std::string FErrorMessage;
};

using TIdHTTPIgnoreReplies = std::vector<int16_t>;

class TIdHTTP : public TIdTCPClientCustom {
public:
    explicit TIdHTTP(TComponent* AOwner = nullptr);
    ~TIdHTTP() override;

    // --- Requests. AResponseContent null drops the body. String forms return the decoded body.
    std::string Get(const std::string& AURL, const TIdHTTPIgnoreReplies& AIgnoreReplies = {});
    void Get(const std::string& AURL, TStream* AResponseContent,
             const TIdHTTPIgnoreReplies& AIgnoreReplies = {});
    // ASource is sent from its position to its end.
    std::string Post(const std::string& AURL, TStream* ASource);
    void Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
    // The multipart stream's content type (with its boundary) becomes the request's Content-Type.
    std::string Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource);
    void Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent);
    std::string Put(const std::string& AURL, TStream* ASource);
    void Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
    std::string Patch(const std::string& AURL, TStream* ASource);
    void Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
    // Without ASource no content goes out.
    std::string Delete(const std::string& AURL, TStream* ASource = nullptr);
    void Delete(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
    void Head(const std::string& AURL);
    std::string Options(const std::string& AURL);
    void Options(const std::string& AURL, TStream* AResponseContent);
    std::string Trace(const std::string& AURL);
    void Trace(const std::string& AURL, TStream* AResponseContent);

    TIdHTTPRequest& Request() { return FRequest; }
    TIdHTTPResponse& Response() { return FResponse; }
    // The status of the last answer (-1 before one), and its status line.
    int ResponseCode() const { return FResponse.ResponseCode; }
    const std::string& ResponseText() const { return FResponse.ResponseText; }
    // The URL of the last request (after redirects).
    const TIdURI& URL() const { return FURL; }

    TIdHTTPProtocolVersion ProtocolVersion() const { return FProtocolVersion; }
    void SetProtocolVersion(TIdHTTPProtocolVersion AValue) { FProtocolVersion = AValue; }
    TIdHTTPOptions& HTTPOptions() { return FHTTPOptions; }
    void SetHTTPOptions(const TIdHTTPOptions& AValue) { FHTTPOptions = AValue; }
    // Follows 301, 302, 303, 307 and 308 answers up to RedirectMaximum times (then EIdHTTPException
    // "Too many redirects."). Credentials do not follow a redirect to another server; a redirect from
    // https to http is refused (EIdHTTPException).
    bool HandleRedirects() const { return FHandleRedirects; }
    void SetHandleRedirects(bool AValue) { FHandleRedirects = AValue; }
    int RedirectMaximum() const { return FRedirectMaximum; }
    void SetRedirectMaximum(int AValue) { FRedirectMaximum = AValue; }
    int RedirectCount() const { return FRedirectCount; }
    // What the answer reader accepts (line lengths, header counts, body size ...).
    const detail::THTTPReaderLimits& ReaderLimits() const { return FReaderLimits; }
    void SetReaderLimits(const detail::THTTPReaderLimits& AValue) { FReaderLimits = AValue; }

    // The body bytes as text by the last answer's charset: a declared charset that the platform knows
    // (UTF-8, ISO-8859-1, US-ASCII, UTF-16); none declared: UTF-8 for JSON, XML and event streams,
    // otherwise (and for a charset the platform does not know) one character per byte (ISO-8859-1).
    std::string DecodeResponseText(const TBytes& ABytes) const;
    // The encoding DecodeResponseText uses for the last answer.
    TEncoding* ResponseEncoding() const;

protected:
    // The one road of every request: connects (or reuses the open connection), sends, reads the
    // answer into AResponseContent, follows redirects and raises for error statuses.
    virtual void DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                           TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies);

    // Runs before each request that follows a redirect, with its method and URL, so that a subclass
    // can set up its transport for that URL as for a first request (the TLS handler, the name it
    // checks). A redirect from https to http never gets here: it raises EIdHTTPException.
    virtual void PrepareRedirect(const std::string& AMethod, const std::string& AURL);

private:
    struct TTarget;
    // One exchange; returns the redirect URL when the answer is one to follow, else empty.
    std::string Exchange(const std::string& AMethod, const TTarget& ATarget, TStream* ASource,
                         int64_t ASourceStart, TStream* AResponseContent,
                         const TIdHTTPIgnoreReplies& AIgnoreReplies, bool ASameOrigin);
    void ConnectTo(const TTarget& ATarget);
    void SendRequest(const std::string& AMethod, const TTarget& ATarget, TStream* ASource,
                     int64_t ASourceStart, bool ASameOrigin);
    // Feeds the reader from the IO handler until the head is complete (AHeadOnly) or the answer ends.
    void Pump(detail::THTTPResponseReader& AReader, bool AHeadOnly);
    // The answer's body, read by ARequest into the stream it is given, as text by the answer's charset.
    std::string ReadText(const std::function<void(TStream*)>& ARequest);
    std::string DoStringRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                                const TIdHTTPIgnoreReplies& AIgnoreReplies = {});
    // A POST: HTTP/1.0 unless hoKeepOrigProtocol.
    void DoPost(const std::string& AURL, TStream* ASource, TStream* AResponseContent);

    TIdHTTPRequest FRequest;
    TIdHTTPResponse FResponse;
    TIdURI FURL;
    TIdHTTPProtocolVersion FProtocolVersion = pv1_1;
    TIdHTTPOptions FHTTPOptions;
    bool FHandleRedirects = false;
    int FRedirectMaximum = 15;
    int FRedirectCount = 0;
    detail::THTTPReaderLimits FReaderLimits;
    std::string FConnectionKey; // what the open connection leads to
};

} // namespace wyn
