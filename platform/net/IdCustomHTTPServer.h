// The HTTP/1.x server on the TCP server: each pass of a connection reads one request (bounded by the
// limits below, the head also by MaxReadBufferSize), fills a request info, runs the hooks (the
// authorization parse, sessions, the post stream, the command handlers) and writes the response once
// (a hook that wrote the head has answered: nothing more is written), keeping the connection for the
// next request when both sides allow it. Framing errors are answered with their 4xx/5xx and a close;
// a handler's exception with a plain 500 (its message is not sent).
//
// On the IO scheduler, whose reads never wait, a request that has not fully arrived is kept between
// passes and resumed on the next signal; the engine also signals at the request's deadline, so the
// head, idle and body time-outs end a silent connection there as on a thread per connection.
// Refusals (4xx/5xx of framing, limits and time-outs) linger: what the client still sends is dropped
// for LingerTimeout, so the answer is read rather than lost to a reset.
//
// The request and response info classes stand apart from the connection so that another transport
// (HTTP/2) fills a request info itself and sends the headers that BuildHeaders makes.
//
// Threads: a connection's request runs on its thread; the session list is shared and locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHTTPHeaderInfo.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"

namespace wyn {

class TStream;
class TIdCustomHTTPServer;
class TIdHTTPSessionList;
struct TIdHTTPPendingRequest;

// An Authorization header whose scheme no hook handled and that is not Basic.
WYN_DECLARE_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdException);
// A second header write, or a write with no connection to write to.
WYN_DECLARE_EXCEPTION(EIdHTTPServerError, EIdException);
WYN_DECLARE_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError);

// Basic credentials that are not Base64: the request is malformed (400 on HTTP/1). A kind of the
// unsupported scheme, so that a transport that knows only that refuses it the same way.
WYN_DECLARE_EXCEPTION(EIdHTTPBadAuthorization, EIdHTTPUnsupportedAuthorisationScheme);

inline constexpr const char* RSHTTPUnsupportedAuthorisationScheme = "Unsupported authorization scheme.";
inline constexpr const char* RSHTTPBadAuthorization = "Malformed Basic credentials.";

// The position of the method in UNKNOWN, HEAD, GET, POST, DELETE, PUT, TRACE, OPTIONS.
enum THTTPCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };
// Ignoring case; unknown methods give hcUnknown.
THTTPCommandType HTTPCommandTypeOf(const std::string& ACommand);
// The standard reason text of a status ("Not Found"); "Unknown" for others.
std::string HTTPResponseTextOf(int AResponseNo);
// An HTTP date (RFC 1123, GMT) of a UTC time.
std::string HTTPDateText(std::chrono::system_clock::time_point ATime);
// Decodes one application/x-www-form-urlencoded (or query) text into name=value lines of AParams,
// "+" as a blank and %XX once.
void DecodeHTTPFormParams(const std::string& AText, TStrings& AParams);

// Caps of everything a client sends, in one place. The head is held also to the server's
// MaxReadBufferSize.
struct TIdHTTPServerLimits {
    size_t MaxRequestLineLength = 8 * 1024;
    size_t MaxHeaderLineLength = 8 * 1024;
    size_t MaxHeaderCount = 100;
    size_t MaxHeadSize = 64 * 1024;
    int64_t MaxBodySize = int64_t(64) << 20;
    // Milliseconds from the first byte of a head to its end (a client that drips its head is cut).
    int HeadTimeout = 10000;
    // Milliseconds a connection waits for a request (the first or the next one kept alive); also the
    // wait for more of a body (408 then).
    int IdleTimeout = 30000;
    // Milliseconds a write may go on with the client taking nothing (one that never reads its answer,
    // or stops for that long); the connection ends then. 0: no limit. The server IO handler may hold it
    // shorter (the IO engine's wait holds a worker: at most 10 s there).
    int WriteTimeout = 60000;
    // Milliseconds a refused request's connection still reads (and drops) what the client sends
    // after the answer, so that the answer is read instead of lost in a reset.
    int LingerTimeout = 2000;
    // Sessions held at once; a new one past the cap ends the least recently used.
    size_t MaxSessions = 10000;
};

class TIdHTTPSession : public TObject {
public:
    TIdHTTPSession(TIdHTTPSessionList* AOwner, const std::string& ASessionID, const std::string& ARemoteHost);
    const std::string& SessionID() const { return FSessionID; }
    const std::string& RemoteHost() const { return FRemoteHost; }
    // The application's values; guarded by Lock/Unlock when several requests may share the session.
    TStringList& Content() { return FContent; }
    void Lock() { FLock.lock(); }
    void Unlock() { FLock.unlock(); }
    std::chrono::steady_clock::time_point LastTimeStamp() const { return FLastTimeStamp; }
    TIdHTTPSessionList* Owner() const { return FOwner; }

private:
    friend class TIdHTTPSessionList;
    TIdHTTPSessionList* FOwner;
    std::string FSessionID, FRemoteHost;
    TStringList FContent;
    std::recursive_mutex FLock;
    std::chrono::steady_clock::time_point FLastTimeStamp;
};

using TIdHTTPSessionEvent = std::function<void(TIdHTTPSession* Sender)>;

// The server's sessions, locked. A session is shared (std::shared_ptr) so that a request holding it
// keeps it alive while another thread ends it.
class TIdHTTPSessionList {
public:
    explicit TIdHTTPSessionList(TIdCustomHTTPServer* AServer) : FServer(AServer) {}
    ~TIdHTTPSessionList();
    // A new session with the id (a new one when empty); OnSessionStart runs. Past MaxSessions the least
    // recently used one ends first.
    std::shared_ptr<TIdHTTPSession> CreateSession(const std::string& ARemoteIP,
                                                  const std::string& ASessionID = {});
    // Adds a session made elsewhere (the create hook); OnSessionStart runs.
    void Add(const std::shared_ptr<TIdHTTPSession>& ASession);
    // The live session of that id and remote host, its time stamp renewed; null when unknown, from
    // another host, or stale (a stale one ends here).
    std::shared_ptr<TIdHTTPSession> GetSession(const std::string& ASessionID, const std::string& ARemoteIP);
    // Ends the session (OnSessionEnd) and drops it.
    void RemoveSession(const std::string& ASessionID);
    // Ends every session older than SessionTimeOut.
    void PurgeStaleSessions();
    // Ends every session.
    void Clear();
    int Count() const;

private:
    void EndSession(const std::shared_ptr<TIdHTTPSession>& ASession);
    bool Stale(const TIdHTTPSession& ASession, std::chrono::steady_clock::time_point ANow) const;
    TIdCustomHTTPServer* FServer;
    mutable std::mutex FLock;
    std::vector<std::shared_ptr<TIdHTTPSession>> FSessions;
};

// A cookie of a response: its Set-Cookie text is built from the fields.
struct TIdServerCookie {
    std::string Name, Value, Path = "/", Domain;
    int64_t MaxAge = -1; // -1: a session cookie
    bool Secure = false, HttpOnly = true;
    std::string SameSite = "Lax";
    std::string ServerCookie() const;
};

class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
public:
    TIdHTTPRequestInfo();
    ~TIdHTTPRequestInfo() override;

    std::string Command; // "GET"
    THTTPCommandType CommandType = hcUnknown;
    std::string RawHTTPCommand; // the request line as received
    std::string Version = "HTTP/1.1";
    int VersionMajor = 1, VersionMinor = 1;
    std::string URI;                          // the path as received (still encoded), without the query
    std::string Document;                     // the path URL-decoded once, its dot segments removed
    std::string QueryParams;                  // after the first "?", as received
    std::string FormParams;                   // the url-encoded body, when it was decoded
    TStringList& Params() { return FParams; } // name=value lines of the query and (when asked) the form
    std::string RemoteIP;
    TIdPort RemotePort = 0;
    TStringList& Cookies() { return FCookies; } // name=value lines of the Cookie headers
    std::string CookieValue(const std::string& AName) const;
    // Credentials found by the authorization parse.
    bool AuthExists = false;
    std::string AuthType, AuthData; // the Authorization header's scheme and the rest
    std::string AuthUsername, AuthPassword;
    bool KeepAlive = false;
    TIdHTTPSession* Session() const { return FSession.get(); }
    void SetSession(std::shared_ptr<TIdHTTPSession> ASession) { FSession = std::move(ASession); }

    // The body; owned unless the done hook says not to free it.
    TStream* PostStream() const { return FPostStream; }
    void SetPostStream(TStream* AStream, bool AOwned);
    // Gives the stream up without freeing it (the caller keeps it).
    TStream* ReleasePostStream();
    bool OwnsPostStream() const { return FOwnsPostStream; }

    // Fills Command .. QueryParams and Params from a method and a request target (origin or absolute
    // form); the HTTP/2 layer uses this with its pseudo headers. False (Document empty) for a path
    // that climbs above the root or hides a "/" or NUL in an escape: such a request is refused.
    bool SetCommandAndTarget(const std::string& AMethod, const std::string& ATarget);
    // The Cookie headers of RawHeaders into Cookies.
    void ParseCookies();

private:
    TStringList FParams, FCookies;
    TStream* FPostStream = nullptr;
    bool FOwnsPostStream = false;
    std::shared_ptr<TIdHTTPSession> FSession;
};

class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
public:
    // AConnection may be null (another transport sends what BuildHeaders makes).
    TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo,
                        TIdTCPConnection* AConnection);
    ~TIdHTTPResponseInfo() override;

    int ResponseNo() const { return FResponseNo; }
    // Also sets ResponseText to the status's standard text.
    void SetResponseNo(int AValue);
    std::string ResponseText;
    std::string ContentText;
    // Sent instead of ContentText when set; freed afterwards when FreeContentStream.
    TStream* ContentStream() const { return FContentStream; }
    void SetContentStream(TStream* AStream) { FContentStream = AStream; }
    bool FreeContentStream = true;
    std::string AuthRealm; // a 401 with "WWW-Authenticate: Basic realm=..." when set
    std::string ServerSoftware;
    bool CloseConnection = false;
    bool KeepAlive() const { return !CloseConnection; }
    void SetKeepAlive(bool AValue) { CloseConnection = !AValue; }
    std::vector<TIdServerCookie>& Cookies() { return FCookies; }
    void AddCookie(const TIdServerCookie& ACookie) { FCookies.push_back(ACookie); }
    void Redirect(const std::string& AURL);
    // The standard page of a status without content: "<HTML><BODY><B>404 Not Found</B></BODY></HTML>".
    void SetDefaultErrorPage();

    // The status line and every header line, built without writing (RawHeaders holds the lines
    // afterwards). Content-Length comes from the content unless ContentLength was set.
    std::string StatusLine() const;
    void BuildHeaders();
    bool HeaderHasBeenWritten() const { return FHeaderHasBeenWritten; }
    // Writes the head once (EIdHTTPHeaderAlreadyWritten on a second call).
    void WriteHeader();
    // Writes the content once after the head (nothing for a HEAD request).
    void WriteContent();
    // Head and content, when not written yet; what a finished request does.
    void WriteResponse();
    bool ResponseWritten() const { return FContentWritten; }
    // The server that answers.
    TIdCustomHTTPServer* Server() const { return FServer; }

private:
    int64_t ContentSize() const;
    TIdCustomHTTPServer* FServer;
    TIdHTTPRequestInfo* FRequestInfo;
    TIdTCPConnection* FConnection;
    int FResponseNo = 200;
    TStream* FContentStream = nullptr;
    std::vector<TIdServerCookie> FCookies;
    bool FHeaderHasBeenWritten = false, FContentWritten = false;
    // The Content-Length the head said (-1: none), what WriteContent sends of a content stream.
    int64_t FHeadLength = -1;
};

using TIdHTTPCommandEvent = std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                               TIdHTTPResponseInfo* AResponseInfo)>;
using TIdHTTPParseAuthenticationEvent =
    std::function<void(TIdContext* AContext, const std::string& AAuthType, const std::string& AAuthData,
                       std::string& VUsername, std::string& VPassword, bool& VHandled)>;
using TIdHTTPCreateSessionEvent =
    std::function<void(TIdContext* ASender, std::shared_ptr<TIdHTTPSession>& VHTTPSession)>;
using TIdHTTPInvalidSessionEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
    bool& VContinueProcessing, const std::string& AInvalidSessionID)>;
using TIdHTTPCreatePostStream =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream)>;
using TIdHTTPDoneWithPostStream =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree)>;
// The whole body is in the post stream, before the command handlers run: VContinue false skips them
// and sends the response as the hook left it.
using TIdHTTPPostStreamReceivedEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                       TIdHTTPResponseInfo* AResponseInfo, bool& VContinue)>;

// The head is read and the authorization parsed, before any of the body is read or stored: VContinue
// false answers the response as the hook left it; a request with a body then closes its connection
// (its body is never read).
using TIdHTTPHeadReceivedEvent = TIdHTTPPostStreamReceivedEvent;

// Limits.MaxBodySize bounds a body held in memory. A post stream that writes the body out as it comes
// (to a file) implements this to hold its request to a cap of its own instead; beyond it: 413.
class IIdHTTPPostStreamCap {
public:
    virtual int64_t MaxBodySize() const = 0;

protected:
    ~IIdHTTPPostStreamCap() = default;
};

class TIdCustomHTTPServer : public TIdCustomTCPServer {
public:
    explicit TIdCustomHTTPServer(TComponent* AOwner = nullptr);
    ~TIdCustomHTTPServer() override;
    void BeforeDestruction() override;

    // Serves one request of the context whatever OnExecute holds; false when the connection is done.
    virtual bool DoExecuteHTTP(TIdContext* AContext);

    // The authorization parse of a request: OnParseAuthentication first, then Basic (split at the
    // first ":"); another scheme raises EIdHTTPUnsupportedAuthorisationScheme, Basic credentials that
    // are not Base64 EIdHTTPBadAuthorization.
    void ParseAuthorization(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo);

    TIdHTTPSessionList& SessionList() { return *FSessionList; }
    // The session of the request's cookie, or a new one when AutoStartSession; false when the invalid
    // session hook stopped the request.
    bool HandleSessionCookie(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                             TIdHTTPResponseInfo* AResponseInfo);
    std::shared_ptr<TIdHTTPSession> CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* AResponseInfo,
                                                  TIdHTTPRequestInfo* ARequestInfo);
    void EndSession(const std::string& ASessionID) { FSessionList->RemoveSession(ASessionID); }
    // The connection speaks TLS, so a session cookie set on it is Secure. Here: its IO handler is a
    // TLS handler out of pass-through.
    virtual bool IsSecureConnection(TIdContext* AContext);

    TIdHTTPServerLimits Limits;
    // Bytes a request head may take at most (together with Limits.MaxHeadSize).
    int64_t MaxReadBufferSize = 1024000;
    bool KeepAlive = false;
    bool ParseParams = true;
    bool SessionState = false;
    bool AutoStartSession = false;
    // Milliseconds a session lives after its last request; 0: until it is ended.
    int SessionTimeOut = 0;
    std::string SessionIDCookieName = "WYNSESSIONID";
    std::string ServerSoftware = "wynWebSockets 2023.6.0";
    // The header separator requests are read with (":"; "=" where a transport writes it so).
    char HeaderSeparator = ':';

    TIdHTTPCommandEvent OnCommandGet;
    TIdHTTPCommandEvent OnCommandOther;
    TIdHTTPCommandEvent OnCommandError;
    TIdHTTPParseAuthenticationEvent OnParseAuthentication;
    TIdHTTPCreateSessionEvent OnCreateSession;
    TIdHTTPInvalidSessionEvent OnInvalidSession;
    TIdHTTPSessionEvent OnSessionStart;
    TIdHTTPSessionEvent OnSessionEnd;
    TIdHTTPCreatePostStream OnCreatePostStream;
    TIdHTTPDoneWithPostStream OnDoneWithPostStream;
    TIdHTTPHeadReceivedEvent OnHeadReceived;
    TIdHTTPPostStreamReceivedEvent OnPostStreamReceived;

    virtual void DoSessionStart(TIdHTTPSession* ASession);
    virtual void DoSessionEnd(TIdHTTPSession* ASession);

protected:
    // OnExecute when assigned, else DoExecuteHTTP.
    bool DoExecute(TIdContext* AContext) override;

public:
    // Sets the connection's write time-out (whatever OnExecute holds) and, on the IO scheduler without an
    // OnExecute, the deadline of its first wait.
    void ContextCreated(TIdContext* AContext) override;
    void ContextDisconnected(TIdContext* AContext) override;

protected:
    void Shutdown() override;
    virtual void DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo);
    virtual void DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo);
    virtual void DoCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream);
    virtual void DoDoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree);
    // OnHeadReceived; false when the request was answered there.
    virtual bool DoHeadReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo);
    // OnPostStreamReceived; false when the request was answered there.
    virtual bool DoPostStreamReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo);

private:
    // What a step of a request leaves: go on with the next step, wait for more data (IO scheduler
    // only), or the connection is over.
    enum class THTTPStep { Next, Later, End };
    // One request: its head read, the request info filled, its body read, then dispatched. VMore:
    // more bytes wait in the input buffer on the IO scheduler.
    bool ServeHTTPRequest(TIdContext* AContext, bool& VMore);
    THTTPStep ReadRequestHead(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, bool AWait);
    // Also picks the body's cap by its post stream: a declared length beyond it is refused here.
    THTTPStep FillRequest(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, bool AWait);
    THTTPStep ReadRequestBody(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, bool AWait);
    // The hooks and the answer; false when the connection is over.
    bool DispatchRequest(TIdContext* AContext, TIdHTTPPendingRequest& ARequest);
    // Answers AStatus with a close, then lingers.
    THTTPStep Refuse(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, int AStatus, bool AWait);
    // Answers with AResponse as it stands, with a close, then lingers.
    THTTPStep RefuseWith(TIdContext* AContext, TIdHTTPPendingRequest& ARequest,
                         TIdHTTPResponseInfo& AResponse, bool AWait);
    // The authorization parse and the head hook; false when they answered the request.
    bool AnswerHead(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
    // Drops what the client still sends until it closes or the linger time is over, then closes.
    THTTPStep Linger(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, bool AWait);
    void DoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo& ARequest);
    std::unique_ptr<TIdHTTPPendingRequest> NewPendingRequest() const;
    // IO scheduler: keeps the request for the next pass, which comes with data or at its deadline. It
    // waits in the context's own state: no lock or look-up the connections of all workers share.
    void KeepUntilData(TIdContext* AContext, std::unique_ptr<TIdHTTPPendingRequest> ARequest);
    friend class TIdHTTPSessionList;
    std::unique_ptr<TIdHTTPSessionList> FSessionList;
};

class TIdHTTPServer : public TIdCustomHTTPServer {
public:
    using TIdCustomHTTPServer::TIdCustomHTTPServer;
};

} // namespace wyn
