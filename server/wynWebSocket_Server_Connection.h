// The server-side connection: what the per-connection set-up gives it. The request dispatch and the
// handshake add the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/IdContext.h"
#include "platform/net/IdHeaderList.h"
#include "server/wynWebSocket_Server_Dispatch.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace wyn {

class TIdInterceptThrottler;
class TwynWSHandShakeServer;
class TwynWSConnectionAuthentication;
class TwynRequestAnswer;

using TwynWSAuthenticationEvent = std::function<void(TwynWSConnection* Connection, const std::string& aUser,
                                                     const std::string& aPassword, bool& Authenticated)>;

class TwynWSConnectionServer : public TwynWSConnection_Indy {
public:
    TwynWSConnectionServer();
    ~TwynWSConnectionServer() override;

    std::string ServerOriginsAllowed;
    bool ServerSSL = false;
    // The application's heartbeat handler took the last ping.
    bool CustomHeartBeat() const { return FCustomHeartBeat.load(); }
    void SetCustomHeartBeat(bool Value) { FCustomHeartBeat.store(Value); }
    // The Indy context serving the connection; null once it has let go.
    TIdContext* Context() const { return FContext.load(); }
    void SetContext(TIdContext* Value) { FContext.store(Value); }
    int32_t AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(); }
    void SetAuthenticationCloseCode(int32_t aCloseCode) { FAuthenticationCloseCode.store(aCloseCode); }
    // The IP version of the binding that accepted the connection.
    void SetBindingIPVersion(TwsIPVersion Value) { FIPVersion = Value; }
    // The Alt-Svc header line added to HTTP answers (none when empty).
    const std::string& AltSvc() const { return FAltSvc; }
    void SetAltSvc(const std::string& Value) { FAltSvc = Value; }
    TwynWSAuthenticationEvent OnAuthentication;

    // The connection becomes enabled and raises its state event (state 1), as a completed handshake
    // does; for transports that need none (an accepted raw TCP peer).
    void EnableConnection();

    // A throttling intercept put in front of the TCP connection's own intercept; ReleaseThrottle puts
    // the previous one back (before the TCP connection goes).
    void SetThrottle(int32_t aBitsPerSec);
    void ReleaseThrottle();

    // The request's header lines as the dispatcher read them; created on first read.
    TIdHeaderList& HeadersRequest();
    // Where this connection's HTTP requests are forwarded; created on first use (connection's thread).
    TwynWSServerForwardHTTP& Forward_HTTP();
    // The HTTP writers also note on the request's answer object, while one is bound, that the request
    // was answered (a raw answer from a hook).
    void WriteHTTPResponse(std::unique_ptr<TStream> aStream, const std::string& aContentType,
                           int32_t aStreamIdentifier, const TStringList* aHeaders) override;
    void WriteHTTPStatus(int32_t aCode, const std::string& aText, const TStringList* aHeaders) override;
    void WriteHTTPRedirect(const std::string& aURL, const TStringList* aHeaders) override;
    // The answer object of the request being checked (TwynConnectionAnswer binds it); the one bound
    // before is returned.
    TwynRequestAnswer* BindAnswer(TwynRequestAnswer* aAnswer) { return FAnswer.exchange(aAnswer); }
    TwynRequestAnswer* BoundAnswer() const { return FAnswer.load(); }
    // Lets go of the TCP connection (waiting for a writer inside its message): nothing reaches the
    // socket through this object afterwards; its buffers go with it (ReleaseBuffers). On the
    // connection's own thread once its reading is over.
    void ReleaseSocket();
    // On the connection's own thread (or once its context has let go) the socket is dropped at once.
    // From another thread it is shut down and the connection marked disconnected: the connection's own
    // thread, which may be using or closing the socket then, closes it.
    void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;

    // --- Handshake and authentication.
    // The parsed upgrade request; null before the handshake.
    TwynWSHandShakeServer* HandShake() const { return FHandShake.get(); }
    // Created on first use.
    TwynWSConnectionAuthentication& Authentication();
    // The 8 bytes after a Hixie-76 request's empty line, taken by the dispatcher.
    std::string HandShakeKey3;
    // A 200 answer with that content and type; the connection is closed after it.
    void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);
    // TwynWSException "Origin %s not allowed" when the origin matches no allowed mask.
    virtual void CheckOrigin();
    virtual void ApplyExtensions();
    // Protocol (the server's list at that moment) becomes its first entry that the URL holds, or empty.
    virtual void SelectProtocolByURL();
    // OnAuthentication with User, Password and Authenticated; the answer is kept.
    virtual void DoAuthenticate();
    // The server's watchdog monitor: it raises no application events.
    void SetInternal(bool Value) { FIsInternal = Value; }
    // Whether the component reports this connection's connect and disconnect.
    void SetNotifications(bool aConnect, bool aDisconnect) {
        FNotifyConnection = aConnect;
        FNotifyDisconnection = aDisconnect;
    }
    // Enabled without the state event (a transport whose start reported the connect itself).
    void MarkEnabled() { SetEnabled(true); }

    // What the dispatcher keeps between passes (its thread only).
    detail::TwynDispatchState Dispatch;
    // Upload files of HTTP/2 requests, each until its request has been raised; what is left goes with
    // the connection (reading thread).
    std::vector<std::unique_ptr<TStream>> HTTP2PostStreams;

protected:
    std::string GetURL() override;
    // The server handshake from HeadersRequest: sub-protocol, origin, extensions, the 101 answer. A
    // malformed request or key is answered 400, a version other than 13 426, a refused origin 403;
    // each then raises as before.
    void DoHandshake() override;
    // Answers the upgrade with the status (no body, the connection closes), then raises aError.
    [[noreturn]] void RefuseUpgrade(int32_t aCode, const std::string& aText,
                                    const std::vector<std::string>& aHeaders, const std::string& aError);
    TwsIPVersion GetIPVersion() override { return FIPVersion; }
    // The next pass of a thread per connection waits for bytes, a close or a wake-up; a wait here
    // would hear neither a close nor a wake-up.
    int32_t BurstReadWait() override {
        return Dispatch.PassWaits ? -1 : TwynWSConnection_Indy::BurstReadWait();
    }

private:
    std::atomic<bool> FCustomHeartBeat{false};
    std::atomic<TIdContext*> FContext{nullptr};
    std::atomic<int32_t> FAuthenticationCloseCode{1000};
    TOwned<TIdInterceptThrottler> FThrottle;
    TIdConnectionIntercept* FPreviousIntercept = nullptr;
    std::unique_ptr<TIdHeaderList> FHeadersRequest;
    std::once_flag FHeadersRequestOnce;
    std::mutex FURLLock;
    std::string FURL;
    std::shared_ptr<TwynWSHandShakeServer> FHandShake;
    std::shared_ptr<TwynWSConnectionAuthentication> FAuthentication;
    std::once_flag FAuthenticationOnce;
    std::unique_ptr<TwynWSServerForwardHTTP> FForwardHTTP;
    std::atomic<TwynRequestAnswer*> FAnswer{nullptr};
};

using TwynWSConnectionServerPtr = std::shared_ptr<TwynWSConnectionServer>;

// What a context's data slot holds: the connection's owning reference.
class TwynWSConnectionHolder : public TObject {
public:
    explicit TwynWSConnectionHolder(TwynWSConnectionServerPtr aConnection)
        : Connection(std::move(aConnection)) {}
    TwynWSConnectionServerPtr Connection;
};

} // namespace wyn
