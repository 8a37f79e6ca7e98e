// The server component: an inner HTTP server of the network pack accepts the TCP connections, and each
// accepted socket becomes a server-side WebSocket connection kept in the context's data slot. Around
// that: the option groups, activation off the caller's thread (Start, Stop, ReStart), the I/O model
// (thread per connection, the thread pool, or the completion-port engine), the TLS handler with its
// ALPN choice, the per-connection set-up, broadcasts and targeted writes, and named groups of
// connections.
//
// Ownership: a connection is shared (std::shared_ptr). The context holds it through a small owning
// holder (its data slot is a plain pointer); queued notifications, the cache, the channels and the
// groups hold references too, so a closed connection dies with the last of them.
//
// Threads: HandleConnect, HandleExecute and HandleDisconnect run on the connection's thread (or a pool
// or engine worker). Start, Stop and ReStart run on TServerThreads that the component tracks and joins
// before it goes. Broadcasts, pings and group broadcasts take a snapshot of their targets under the
// list's lock and write outside it, so a peer that stops reading holds up no connect, disconnect or
// other broadcast.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/wynWebSocket_Classes_Queues.h"
#include "http2/wynHTTP2_Classes.h"
#include "http2/wynHTTP2_Frames.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdHeaderList.h"
#include "platform/rtl/Threads.h"
#include "server/wynHTTP_MultipartFormData.h"
#include "websocket/wynWebSocket_Classes_Indy.h"
#include "websocket/wynWebSocket_Client.h"
#include "websocket/wynWebSocket_Component_Bases.h"

namespace wyn {

class TIdInterceptThrottler;
class TIdSchedulerOfThreadPool;
class TIdServerIOHandlerSSLBase;
class TwynIdSchedulerOfIO;
class TwynIdServerIOHandlerIOCP;
class TwynWSIdLogFileServer;
class TwynWSLoadBalancerClient;
class TwynWSServer_Indy_Base;
class TwynWSHandShakeServer;
class TwynWSConnectionAuthentication;
class TwynWSSessionList;

enum TwsIOHandler { iohDefault, iohIOCP, iohEPOLL };
enum TwsPostStreamType { pstMemoryStream, pstFileStream };

// ---------------------------------------------------------------------------------------------------
// How the server reaches the token checks of the components above it

// A JWT validator as the server calls it.
class IwynServerJWTValidator {
public:
    // The bearer token of the request's header lines; never raises.
    virtual bool IsJWTTokenValid(TwynWSConnection* aConnection, TStringList* aHeaders) = 0;
    virtual bool IsJWTTokenValid(TwynWSConnection* aConnection, const std::string& aToken) = 0;
    // For a connection whose token did not validate: true refuses it.
    virtual bool IsJWTUnauthorized(TwynWSConnection* aConnection) = 0;

protected:
    ~IwynServerJWTValidator() = default;
};

// An OAuth2 authorization server or sign-in provider as the server calls it.
class IwynServerOAuth2 {
public:
    // Offered each HTTP request first (header lines, body after the empty line): true when it claimed
    // the request (and answered it).
    virtual bool DoProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders) = 0;
    virtual bool IsOAuth2TokenValid(TwynWSConnection* aConnection, TStringList* aHeaders) = 0;
    virtual bool IsOAuth2TokenValid(TwynWSConnection* aConnection, const std::string& aToken) = 0;
    // For a connection that did not validate: true refuses it.
    virtual bool IsOAuth2Unauthorized(TwynWSConnection* aConnection) = 0;
    // A sign-in provider protects only its private endpoints; every document unless told otherwise.
    virtual bool IsPrivateEndpoint(const std::string& /*aDocument*/) { return true; }
    // True once after a check on this thread that answered the request itself (a handler shaped the
    // refusal): the server then sends no refusal of its own.
    virtual bool TakeRequestAnswered() { return false; }

protected:
    ~IwynServerOAuth2() = default;
};

// ---------------------------------------------------------------------------------------------------
// Option groups. Each Assign copies every listed (and nested) property from a group of its class and
// otherwise defers to the base.

class TwynWSOptionsServer : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool ValidateUTF8 = false;
    bool JavascriptFiles = true;
    bool HTMLFiles = false;
    // Milliseconds; any value below 1 reads as 1 (and is stored so).
    int32_t ReadTimeOut();
    void SetReadTimeOut(int32_t Value) { FReadTimeOut = Value; }
    int32_t WriteTimeOut = 0; // above 0: the socket's send time-out, ms
    bool RaiseDisconnectExceptions = true;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    bool CleanDisconnect = false;
    // The largest message a connection takes (a longer one closes with 1009).
    int64_t MaxMessageSize = wynDefaultMaxMessageSize;
    // How long a close this side began waits for the peer's close before the socket goes, ms.
    int32_t CloseTimeout = wynDefaultCloseTimeout;

private:
    // Read by every connection's set-up.
    std::atomic<int32_t> FReadTimeOut{10};
};

class TwynWSSecurity_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    std::string OriginsAllowed; // comma list of origin masks; empty: every origin
};

class TwynWSQueueServer_Options : public TwynWSQueueOptions {};

class TwynWSThreadPool_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    int32_t MaxThreads = 0;
    int32_t PoolSize = 32;
};

class TwynWSIOHandler_IO_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    int32_t WorkOpThreads = 0;
};

class TwynWSIOHandler_IOCP_Options : public TwynWSIOHandler_IO_Options {
public:
    void Assign(const TPersistent* Source) override;
    int32_t IOCPThreads = 0;
    int32_t TimeOut = 30000;
    int32_t AcceptExMultiplier = 1;
};

class TwynWSIOHandler_EPOLL_Options : public TwynWSIOHandler_IO_Options {
public:
    void Assign(const TPersistent* Source) override;
    int32_t EPOLLThreads = 0;
};

class TwynWSIOHandler_Options : public TPersistent {
public:
    TwynWSIOHandler_Options();
    ~TwynWSIOHandler_Options() override;
    void Assign(const TPersistent* Source) override;
    TwsIOHandler IOHandlerType = iohDefault;
    TwynWSIOHandler_IOCP_Options& IOCP() { return *FIOCP; }
    const TwynWSIOHandler_IOCP_Options& IOCP() const { return *FIOCP; }
    void SetIOCP(const TwynWSIOHandler_IOCP_Options& Value) { FIOCP->Assign(&Value); }
    TwynWSIOHandler_EPOLL_Options& EPOLL() { return *FEPOLL; }
    const TwynWSIOHandler_EPOLL_Options& EPOLL() const { return *FEPOLL; }
    void SetEPOLL(const TwynWSIOHandler_EPOLL_Options& Value) { FEPOLL->Assign(&Value); }

private:
    std::unique_ptr<TwynWSIOHandler_IOCP_Options> FIOCP;
    std::unique_ptr<TwynWSIOHandler_EPOLL_Options> FEPOLL;
};

class TwynWSLoadBalancerServer_Options : public TPersistent {
public:
    TwynWSLoadBalancerServer_Options();
    ~TwynWSLoadBalancerServer_Options() override;
    void Assign(const TPersistent* Source) override;
    bool AutoRegisterBindings = false;
    int32_t AutoRestart = 0;
    bool Enabled = false;
    std::string Host;
    int32_t Port = 0;
    TStringList& Bindings() { return *FBindings; }
    const TStringList& Bindings() const { return *FBindings; }
    void SetBindings(const TStringList& Value) { FBindings->Assign(&Value); }
    std::string Guid;

private:
    std::unique_ptr<TStringList> FBindings;
};

class TwynWSFallBack_Flash : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    std::string Domain = "*";
    bool Enabled = false;
    std::string Ports = "*";
};

class TwynWSFallBack_SSE : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = false;
    int32_t Retry = 3000;
};

class TwynWSFallBack_Options : public TPersistent {
public:
    TwynWSFallBack_Options();
    ~TwynWSFallBack_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynWSFallBack_Flash& Flash() { return *FFlash; }
    const TwynWSFallBack_Flash& Flash() const { return *FFlash; }
    void SetFlash(const TwynWSFallBack_Flash& Value) { FFlash->Assign(&Value); }
    TwynWSFallBack_SSE& ServerSentEvents() { return *FServerSentEvents; }
    const TwynWSFallBack_SSE& ServerSentEvents() const { return *FServerSentEvents; }
    void SetServerSentEvents(const TwynWSFallBack_SSE& Value) { FServerSentEvents->Assign(&Value); }

private:
    std::unique_ptr<TwynWSFallBack_Flash> FFlash;
    std::unique_ptr<TwynWSFallBack_SSE> FServerSentEvents;
};

class TwynWSHTTP2AlternateService : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = true;
};

class TwynHTTP2ServerEvents : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool OnConnect = false;
    bool OnDisconnect = false;
};

class TwynHTTP2ServerSettings : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    int32_t HeaderTableSize = 4096;
    bool EnablePush = true;
    int32_t MaxConcurrentStreams = 2147483647;
    int32_t InitialWindowSize = 65535;
    int32_t MaxFrameSize = 16384;
    int32_t MaxHeaderListSize = 2147483647;
    bool EnableConnectProtocol = false;
};

class TwynWSHTTP2Server_Options : public TPersistent {
public:
    TwynWSHTTP2Server_Options();
    ~TwynWSHTTP2Server_Options() override;
    void Assign(const TPersistent* Source) override;
    bool Enabled = false;
    TwynWSHTTP2AlternateService& AltSvc() { return *FAltSvc; }
    const TwynWSHTTP2AlternateService& AltSvc() const { return *FAltSvc; }
    void SetAltSvc(const TwynWSHTTP2AlternateService& Value) { FAltSvc->Assign(&Value); }
    TwynHTTP2ServerEvents& Events() { return *FEvents; }
    const TwynHTTP2ServerEvents& Events() const { return *FEvents; }
    void SetEvents(const TwynHTTP2ServerEvents& Value) { FEvents->Assign(&Value); }
    Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
    TwynHTTP2ServerSettings& Settings() { return *FSettings; }
    const TwynHTTP2ServerSettings& Settings() const { return *FSettings; }
    void SetSettings(const TwynHTTP2ServerSettings& Value) { FSettings->Assign(&Value); }

private:
    std::unique_ptr<TwynWSHTTP2AlternateService> FAltSvc;
    std::unique_ptr<TwynHTTP2ServerEvents> FEvents;
    std::unique_ptr<TwynHTTP2ServerSettings> FSettings;
};

class TwynHTTPUploadFilesServer : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    TwsPostStreamType StreamType = pstMemoryStream;
    int64_t MinSize = 0;
    bool RemoveBoundaries = true;
    std::string SaveDirectory;
    // The largest body written to an upload file (memory bodies keep the inner server's cap); beyond: 413.
    int64_t MaxSize = int64_t(1) << 30;
};

class TwynWSAuthenticationServer_URL : public TwynWSAuthentication_URL {
public:
    TwynWSAuthenticationServer_URL() { Enabled = true; }
};

class TwynWSAuthenticationServer_Session : public TwynWSAuthentication_Session {
public:
    TwynWSAuthenticationServer_Session() { Enabled = true; }
};

class TwynWSAuthenticationServer_Basic : public TwynWSAuthentication_Basic {
public:
    TwynWSAuthenticationServer_Basic();
    ~TwynWSAuthenticationServer_Basic() override;
    void Assign(const TPersistent* Source) override;
    TStringList& CustomHeaders() { return *FCustomHeaders; }
    const TStringList& CustomHeaders() const { return *FCustomHeaders; }
    void SetCustomHeaders(const TStringList& Value) { FCustomHeaders->Assign(&Value); }

private:
    std::unique_ptr<TStringList> FCustomHeaders;
};

// A reference to a token check, held by an option group. When the check is a component, the component
// the group belongs to (its watcher) hears of the check's end and the reference is cleared, so nothing
// calls a freed check.
template <class T> class TwynWSWatchedReference {
public:
    T* Get() const { return FValue.load(); }
    void Set(T* aValue, TComponent* aWatcher) {
        FComponent = dynamic_cast<TComponent*>(aValue);
        FValue.store(aValue);
        Watch(aWatcher);
    }
    void Watch(TComponent* aWatcher) {
        if (aWatcher && FComponent) FComponent->FreeNotification(aWatcher);
    }
    // aComponent is going: a reference to it is cleared.
    void Forget(const TComponent* aComponent) {
        if (aComponent == nullptr || aComponent != FComponent) return;
        FValue.store(nullptr);
        FComponent = nullptr;
    }

private:
    std::atomic<T*> FValue{nullptr};
    TComponent* FComponent = nullptr; // FValue as a component; null when it is none
};

// The JWT validator the server asks; not owned (copied as a reference).
class TwynWSAuthenticationServer_JWT : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    IwynServerJWTValidator* JWT() const { return FJWT.Get(); }
    void SetJWT(IwynServerJWTValidator* Value) { FJWT.Set(Value, FWatcher); }
    // The component told when a referenced component is freed (the options' watcher).
    void SetWatcher(TComponent* aWatcher);
    void Forget(const TComponent* aComponent) { FJWT.Forget(aComponent); }

private:
    TwynWSWatchedReference<IwynServerJWTValidator> FJWT;
    TComponent* FWatcher = nullptr;
};

// The OAuth2 authorization server and sign-in provider the server asks; not owned.
class TwynWSAuthenticationServer_OAuth : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    IwynServerOAuth2* OAuth2() const { return FOAuth2.Get(); }
    void SetOAuth2(IwynServerOAuth2* Value) { FOAuth2.Set(Value, FWatcher); }
    IwynServerOAuth2* OAuth2Provider() const { return FOAuth2Provider.Get(); }
    void SetOAuth2Provider(IwynServerOAuth2* Value) { FOAuth2Provider.Set(Value, FWatcher); }
    void SetWatcher(TComponent* aWatcher);
    void Forget(const TComponent* aComponent) {
        FOAuth2.Forget(aComponent);
        FOAuth2Provider.Forget(aComponent);
    }

private:
    TwynWSWatchedReference<IwynServerOAuth2> FOAuth2;
    TwynWSWatchedReference<IwynServerOAuth2> FOAuth2Provider;
    TComponent* FWatcher = nullptr;
};

class TwynWSAuthenticationServer_Options : public TwynWSAuthentication_Options {
public:
    TwynWSAuthenticationServer_Options();
    ~TwynWSAuthenticationServer_Options() override;
    void Assign(const TPersistent* Source) override;
    bool AllowNonAuth = false;
    // user=password lines.
    TStringList& AuthUsers() { return *FAuthUsers; }
    const TStringList& AuthUsers() const { return *FAuthUsers; }
    void SetAuthUsers(const TStringList& Value) { FAuthUsers->Assign(&Value); }
    TwynWSAuthenticationServer_URL& URL() { return *FURL; }
    const TwynWSAuthenticationServer_URL& URL() const { return *FURL; }
    TwynWSAuthenticationServer_Session& Session() { return *FSession; }
    const TwynWSAuthenticationServer_Session& Session() const { return *FSession; }
    TwynWSAuthenticationServer_Basic& Basic() { return *FBasic; }
    const TwynWSAuthenticationServer_Basic& Basic() const { return *FBasic; }
    TwynWSAuthenticationServer_JWT& JWT() { return *FJWT; }
    const TwynWSAuthenticationServer_JWT& JWT() const { return *FJWT; }
    TwynWSAuthenticationServer_OAuth& OAuth() { return *FOAuth; }
    const TwynWSAuthenticationServer_OAuth& OAuth() const { return *FOAuth; }
    // A referenced token check that is going: references to it are cleared.
    void Forget(const TComponent* aComponent) {
        FJWT->Forget(aComponent);
        FOAuth->Forget(aComponent);
    }

private:
    std::unique_ptr<TStringList> FAuthUsers;
    std::unique_ptr<TwynWSAuthenticationServer_URL> FURL;
    std::unique_ptr<TwynWSAuthenticationServer_Session> FSession;
    std::unique_ptr<TwynWSAuthenticationServer_Basic> FBasic;
    std::unique_ptr<TwynWSAuthenticationServer_JWT> FJWT;
    std::unique_ptr<TwynWSAuthenticationServer_OAuth> FOAuth;
    // Hears of the end of the token checks referred to (a component of its own: the state of the
    // server, which connection threads read, is not touched when one goes).
    TOwned<TComponent> FWatcher;
};

// ---------------------------------------------------------------------------------------------------
// The server-side connection: what the per-connection set-up gives it. The request dispatch and the
// handshake add the rest.

using TwynWSAuthenticationEvent = std::function<void(TwynWSConnection* Connection, const std::string& aUser,
                                                     const std::string& aPassword, bool& Authenticated)>;

class TwynWSConnectionServer : public TwynWSConnection_Indy {
public:
    TwynWSConnectionServer();
    ~TwynWSConnectionServer() override;

    // Passes of the dispatcher that found nothing, and that found one byte on a TLS server.
    int32_t EmptyReadCount = 0;
    int32_t SSLStartCount = 0;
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
    // The HTTP/1 writers also note that the connection has answered (a raw answer from a hook).
    void WriteHTTPResponse(std::unique_ptr<TStream> aStream, const std::string& aContentType,
                           int32_t aStreamIdentifier, const TStringList* aHeaders) override;
    void WriteHTTPStatus(int32_t aCode, const std::string& aText, const TStringList* aHeaders) override;
    void WriteHTTPRedirect(const std::string& aURL, const TStringList* aHeaders) override;
    // Since the last ClearHTTPAnswered (connection's thread).
    bool HTTPAnswered() const { return FHTTPAnswered.load(); }
    void ClearHTTPAnswered() { FHTTPAnswered.store(false); }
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

    // --- What the dispatcher keeps between passes (its thread only).
    // The request head is not complete yet; since when it has been waited for.
    bool HeadPending = false;
    std::chrono::steady_clock::time_point HeadSince;
    // The inner HTTP server serves the connection (its request waits for more bytes).
    bool HTTPServing = false;
    // Upload files of HTTP/2 requests, each until its request has been raised; what is left goes with
    // the connection (reading thread).
    std::vector<std::unique_ptr<TStream>> HTTP2PostStreams;

protected:
    std::string GetURL() override;
    // The server handshake from HeadersRequest: sub-protocol, origin, extensions, the 101 answer.
    void DoHandshake() override;
    TwsIPVersion GetIPVersion() override { return FIPVersion; }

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
    std::atomic<bool> FHTTPAnswered{false};
};

using TwynWSConnectionServerPtr = std::shared_ptr<TwynWSConnectionServer>;

// What a context's data slot holds: the connection's owning reference.
class TwynWSConnectionHolder : public TObject {
public:
    explicit TwynWSConnectionHolder(TwynWSConnectionServerPtr aConnection)
        : Connection(std::move(aConnection)) {}
    TwynWSConnectionServerPtr Connection;
};

// ---------------------------------------------------------------------------------------------------
// Groups of connections

class TwynWSServerGroupItem;

using TwynWSServerGroupClientAddedEvent = std::function<void(
    TObject* Sender, const TwynWSServerGroupItem* aGroup, const TwynWSConnection* aConnection)>;
using TwynWSServerGroupClientRemovedEvent = TwynWSServerGroupClientAddedEvent;

// One member: a reference to its connection, identified by the connection's Guid.
class TwynWSServerGroupClientItem : public TwynQueueItemBase {
public:
    const TwynWSConnectionPtr& Connection() const { return FConnection; }
    // Also makes the connection's Guid the item's ID.
    void SetConnection(const TwynWSConnectionPtr& Value);

private:
    TwynWSConnectionPtr FConnection;
};

// The members of one group (owned items).
class TwynWSServerGroups_Clients : public TwynQueue {
public:
    TwynWSServerGroups_Clients() { SetOwnObjects(true); }
    // True when the connection was not a member yet.
    bool Add(TwynWSConnection* aConnection);
    // True when it was one.
    bool Remove(TwynWSConnection* aConnection);
    virtual TwynWSServerGroupClientItem* GetClientByIndex(int Index);
    // The members' connections, under the lock, in order.
    std::vector<TwynWSConnectionPtr> Snapshot();
};

class TwynWSServerGroupItem : public TwynQueueItemBase {
public:
    ~TwynWSServerGroupItem() override;
    // Created on first use.
    TwynWSServerGroups_Clients& Clients();
    bool Add(TwynWSConnection* aConnection);
    bool Remove(TwynWSConnection* aConnection);
    // The text to every member that is still open, each written outside the member list's lock; a
    // member that fails is skipped.
    void BroadCast(const std::string& aMessage) { DoBroadCast(aMessage); }
    virtual void DoBroadCast(const std::string& aMessage);
    TwynWSServerGroupClientAddedEvent OnClientAdded;
    TwynWSServerGroupClientRemovedEvent OnClientRemoved;

private:
    std::once_flag FClientsOnce;
    std::unique_ptr<TwynWSServerGroups_Clients> FClients;
};

// The groups by name (owned; kept until the list goes). Names are compared exactly, masks without
// regard to case ("*" and "?").
class TwynWSServerGroups : public TwynQueue {
public:
    TwynWSServerGroups() { SetOwnObjects(true); }
    // Adds to the named group (made when missing); true when the connection was not a member yet.
    bool Add(const std::string& aGroupName, TwynWSConnection* aConnection);
    // Removes the connection from every group.
    void Remove(TwynWSConnection* aConnection);
    void BroadCast(const std::string& aGroupMask, const std::string& aMessage);
    TwynWSServerGroupItem* GetGroupByName(const std::string& aGroupName);
    virtual TwynWSServerGroupItem* GetGroupByIndex(int Index);
    virtual void DoClientAdded(const TwynWSServerGroupItem* aGroup, const TwynWSConnection* aConnection);
    virtual void DoClientRemoved(const TwynWSServerGroupItem* aGroup, const TwynWSConnection* aConnection);
    bool Initialized() const { return FInitialized.load(); }
    TwynWSServerGroupClientAddedEvent OnClientAdded;
    TwynWSServerGroupClientRemovedEvent OnClientRemoved;

private:
    std::vector<TwynWSServerGroupItem*> Groups();
    std::atomic<bool> FInitialized{false};
};

// ---------------------------------------------------------------------------------------------------
// The inner HTTP server

using TwynWSUnknownAuthenticationEvent =
    std::function<void(TwynWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;

using TwynWSQuerySSLPortEvent = std::function<void(int32_t aPort, bool& aSSL)>;

// The application decides where a request goes: it sets Enabled and URL (and TLSOptions) on aForward.
using TwynWSBeforeForwardHTTPEvent = std::function<void(
    TwynWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo, TwynWSServerForwardHTTP* aForward)>;
// After a forward; E is the failure (null when the backend answered).
using TwynWSAfterForwardHTTPEvent =
    std::function<void(TwynWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                       TIdHTTPResponseInfo* AResponseInfo, const std::exception* E)>;

class TwynWSHTTPCustomServer : public TIdHTTPServer {
public:
    using TIdHTTPServer::TIdHTTPServer;

    TIdNotifyEvent OnStartup;
    TIdNotifyEvent OnShutdown;
    TwynWSQuerySSLPortEvent OnQuerySSLPort;
    // aSSL starts as true without a handler and false with one.
    virtual bool DoQuerySSLPort(int32_t aPort);
    // A TLS connection handler starts TLS exactly when the port speaks it; then OnConnect.
    void ContextConnected(TIdContext* AContext) override;
    using TIdCustomHTTPServer::DoExecute;
    using TIdCustomHTTPServer::SchedulerIsIO;

protected:
    void Startup() override;
    void Shutdown() override;
};

// ---------------------------------------------------------------------------------------------------
// Rules of the upkeep that need no server

namespace detail {

// What the heartbeat check makes of one connection's ping times (monotonic ms, 0: none yet): a pong
// within aTimeout seconds of the last ping answers it (the run of unanswered pings is over); a pong of
// an earlier ping of the run restarts the run with the last ping; the connection fails once the last
// ping (aInterval >= aTimeout) or the run's first ping (aTimeout >= aInterval) is aTimeout old.
struct THeartBeatVerdict {
    bool ResetFirstPing = false;
    bool RestartFirstPing = false;
    bool Expired = false;
};
THeartBeatVerdict CheckHeartBeat(int32_t aInterval, int32_t aTimeout, uint64_t aFirstPing, uint64_t aLastPing,
                                 uint64_t aLastPong, uint64_t aNow);
// The address the monitor connects to for a binding's IP: the loopback of its family for an
// any-address (or none), else the IP itself.
std::string WatchDogMonitorHost(const std::string& aBindingIP, TIdIPVersion aIPVersion);

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// The component

// One start ("start"), stop ("stop") or restart ("restart") of a server, off the caller's thread. The
// server keeps it and joins it before it goes.
class TServerThread : public TThread {
public:
    TServerThread(TwynWSServer_Indy_Base* aServer, const std::string& aMethod);
    const std::string& Method() const { return FMethod; }

protected:
    void Execute() override;

private:
    TwynWSServer_Indy_Base* FServer;
    std::string FMethod;
};

using TwynWSOnTCPConnect = std::function<void(TwynWSConnection* Connection, bool& Accept)>;
using TwynWSSSLGetServerHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& Handler)>;
using TwynWSSSLAfterCreateServerHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase* Handler)>;
using TwynWSSSLALPNSelectEvent =
    std::function<void(TObject* Sender, TStringList& aProtocols, std::string& aProtocol)>;
using TwynWSServerNotifyEvent = std::function<void(TObject* Sender)>;

class TwynWSServer_Indy_Base : public TwynWSComponent_Server {
public:
    explicit TwynWSServer_Indy_Base(TComponent* aOwner);
    ~TwynWSServer_Indy_Base() override;
    // Waits for the start, stop and restart threads, then stops the inner server.
    void BeforeDestruction() override;

    // --- Settings.
    // 0 to 65535; anything else raises EArgumentOutOfRangeException and changes nothing.
    int32_t Port();
    void SetPort(int32_t Value);
    TIdSocketHandles& Bindings() { return GetTCPServer()->Bindings(); }
    void SetBindings(const TIdSocketHandles& Value) { GetTCPServer()->SetBindings(Value); }
    int32_t MaxConnections();
    void SetMaxConnections(int32_t Value);
    TwynWSOptionsServer& Options() { return *FOptions; }
    void SetOptions(const TwynWSOptionsServer& Value) { FOptions->Assign(&Value); }
    TwynWSSecurity_Options& SecurityOptions() { return *FSecurityOptions; }
    void SetSecurityOptions(const TwynWSSecurity_Options& Value) { FSecurityOptions->Assign(&Value); }
    TwynWSQueueServer_Options& QueueOptions() { return *FQueueOptions; }
    void SetQueueOptions(const TwynWSQueueOptions& Value) { FQueueOptions->Assign(&Value); }
    bool UseNagle = false;
    int64_t MaxReadBufferSize = 1024000;
    bool SSL = false;
    TwynWSSSL_Options& SSLOptions() { return *FSSLOptions; }
    virtual void SetSSLOptions(const TwynWSSSL_Options& Value) { FSSLOptions->Assign(&Value); }
    TwynWSThreadPool_Options& ThreadPoolOptions() { return *FThreadPoolOptions; }
    virtual void SetThreadPoolOptions(const TwynWSThreadPool_Options& Value) {
        FThreadPoolOptions->Assign(&Value);
    }
    virtual bool ThreadPool();
    virtual void SetThreadPool(bool Value);
    TwynWSIOHandler_Options& IOHandlerOptions() { return *FIOHandlerOptions; }
    virtual void SetIOHandlerOptions(const TwynWSIOHandler_Options& Value) {
        FIOHandlerOptions->Assign(&Value);
    }
    TwynHTTPUploadFilesServer& HTTPUploadFiles() { return *FHTTPUploadFiles; }
    void SetHTTPUploadFiles(const TwynHTTPUploadFilesServer& Value) { FHTTPUploadFiles->Assign(&Value); }
    TwynWSHTTP2Server_Options& HTTP2Options() { return *FHTTP2Options; }
    void SetHTTP2Options(const TwynWSHTTP2Server_Options& Value) { FHTTP2Options->Assign(&Value); }
    TwynWSAuthenticationServer_Options& Authentication() { return *FAuthentication; }
    void SetAuthentication(const TwynWSAuthenticationServer_Options& Value) {
        FAuthentication->Assign(&Value);
    }
    TwynWSFallBack_Options& FallBack() { return *FFallBack; }
    void SetFallBack(const TwynWSFallBack_Options& Value) { FFallBack->Assign(&Value); }
    TwynWSLoadBalancerServer_Options& LoadBalancer() { return *FLoadBalancer; }
    void SetLoadBalancer(const TwynWSLoadBalancerServer_Options& Value) { FLoadBalancer->Assign(&Value); }
    // Created on first use.
    TwynWSLoadBalancerClient& ClientLoadBalancer();
    TwynWSServerGroups& Groups();
    virtual TwynWSThrottle& Throttle();
    virtual void SetThrottle(const TwynWSThrottle& Value) { Throttle().Assign(&Value); }
    // Contexts of the inner server, read under the list's lock.
    int Count();

    // --- State.
    // While designing or loading the stored value; otherwise the inner server's.
    bool Active();
    virtual void SetActive(bool Value);
    void Start();
    void Stop();
    void ReStart();
    // Disconnects every live connection (last to first).
    void DisconnectAll();

    // --- Sending. Exclude and Include are comma lists of connection Guids.
    void Broadcast(const std::string& aMessage, const std::string& aChannel,
                   const std::string& aProtocol = {}, const std::string& Exclude = {},
                   const std::string& Include = {});
    void Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                   const std::string& Exclude, const std::string& Include, int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone);
    void Broadcast(const std::string& aText) override { Broadcast(aText, std::string()); }
    void Broadcast(TStream* aStream) override { Broadcast(aStream, {}, {}, {}, {}); }
    // To the local connection with that Guid; without one (or when it is not open, or the write
    // failed) the load-balancer link takes it when enabled (true), else false.
    bool WriteData(const std::string& aGuid, const std::string& aMessage);
    bool WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone);
    void WriteData(TwynWSConnection* aConnection, const std::string& aText) override;
    void WriteData(TwynWSConnection* aConnection, TStream* aStream) override;
    void Ping(const std::string& aText = {}) { DoPing(aText); }

    // --- Look-ups.
    TwynWSConnectionServerPtr GetConnectionByGuid(const std::string& aGuid);
    TwynWSConnectionServerPtr GetConnectionByIndex(int Index);
    // The connection a context holds (null without one). On the context's own thread, or under the
    // list's lock (the slot changes under it).
    static TwynWSConnectionServerPtr ConnectionOf(TIdContext* aContext);
    // The contexts under the list's lock; every LockList needs its UnLockList.
    std::vector<TIdContext*>& LockContexts();
    void LockList() override { LockContexts(); }
    void UnLockList() override;

    // --- Events.
    TwynWSOnTCPConnect OnTCPConnect;
    TwynWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
    TwynWSSSLGetServerHandlerEvent OnSSLGetHandler;
    TwynWSSSLAfterCreateServerHandlerEvent OnSSLAfterCreateHandler;
    TwynWSSSLALPNSelectEvent OnSSLALPNSelect;
    TwynWSServerNotifyEvent OnStartup;
    TwynWSServerNotifyEvent OnShutdown;
    TwynWSAuthenticationEvent OnAuthentication;
    // An Authorization scheme the server does not know: may set user, password and Authenticated.
    TwynWSUnknownAuthenticationEvent OnUnknownAuthentication;
    TwynWSLoadBalancerErrorEvent OnLoadBalancerError;
    // An uploaded file may be renamed or moved (an empty name skips it); then it was written; a field.
    TwynHTTPMultipartFormDataBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
    TwynHTTPMultipartFormDataAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
    TwynHTTPMultipartFormDataInputEvent OnHTTPUploadReadInput;

    // --- The inner server's events and the set-up steps.
    virtual TwynWSHTTPCustomServer* GetTCPServer() = 0;
    virtual void HandleConnect(TIdContext* AContext);
    virtual void HandleMessage(TwynWSConnection* aConnection, const std::string& aText);
    virtual void HandleBinary(TwynWSConnection* aConnection, TMemoryStream* aStream);
    virtual void HandleFragmented(TwynWSConnection* aConnection, TMemoryStream* aData, TOpcode aOpCode,
                                  bool aContinuation);
    virtual void HandleDisconnect(TIdContext* AContext);
    // Nothing here.
    virtual void HandleExecute(TIdContext*) {}
    virtual void HandleServerException(TIdContext* AContext, const std::exception& AException);
    virtual void DoStartup();
    virtual void DoShutdown();
    virtual std::string GetSSLPassword() { return FSSLOptions->Password; }
    // A binding speaks TLS when SSL is on and SSLOptions.Port is 0 or the binding's port.
    virtual void QuerySSLPort(int32_t aPort, bool& aSSL);
    virtual void CreateSSLHandler(TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler);
    virtual void EnableECDHAuto();
    virtual void ApplySSLHandler();
    virtual void SelectALPN(TStringList& aProtocols, std::string& aProtocol);
    virtual void ApplyIOHandler();
    virtual void ApplyScheduler();
    // An HTTP/2 request: an extended CONNECT for websocket (with EnableConnectProtocol) becomes a
    // WebSocket on its stream, judged as an upgrade is; nothing here for other requests.
    virtual void DoHTTP2Request(TwynWSConnection* aConnection, const TStringList& aHeaders,
                                const TBytes& aBytes, int32_t aStreamIdentifierRequest,
                                int32_t aStreamIdentifierPush, TStream* aPostStream);
    virtual void DoHTTP2CreatePostStream(TObject*, const TStrings&, TStream*&) {}
    virtual void DoHTTP2DonePostStream(TObject*, const TStrings&, TStream*) {}
    // The upload decoder's events, raised as the server's (Sender is the server).
    virtual void DoUploadBeforeSaveFile(std::string& aFileName, std::string& aFilePath);
    virtual void DoUploadAfterSaveFile(const std::string& aFileName, const std::string& aFilePath);
    virtual void DoUploadReadInput(const std::string& aName, const std::string& aValue);
    virtual void DoBroadcast(const std::string* aText, TStream* aStream, const std::string& Include,
                             const std::string& Exclude, const std::string& aProtocol,
                             const std::string& aChannel, int32_t aKind, int32_t aSize = 0,
                             TwsStreaming aStreaming = stmNone);
    virtual void DoPing(const std::string& aText);
    void OnServerAuthenticationEvent(TwynWSConnection* Connection, const std::string& aUser,
                                     const std::string& aPassword, bool& Authenticated);

    // --- Request dispatch.
    // Answers a GET of a built-in file (the client scripts, the test page) for the request line; true
    // when it answered. aAnswerMissing answers a known kind of name that no file has with 404.
    virtual bool ServeBuiltInFile(TwynWSConnectionServer* aConnection, const std::string& aRequestLine,
                                  int32_t aStreamIdentifier = 0, bool aAnswerMissing = false);
    // The named built-in files (a comma list) as one 200 answer of aContentType; false when none is
    // known and aAnswerMissing is off.
    virtual bool SendResponderFiles(TwynWSConnectionServer* aConnection, const std::string& aFileNames,
                                    const std::string& aContentType, int32_t aStreamIdentifier,
                                    bool aAnswerMissing);
    // Fall-back posts of browsers; the body waits in the input buffer. Nothing here.
    virtual void HandleXHRRequest(TwynWSConnectionServer*) {}
    virtual void HandleProtocolRequest(TwynWSConnectionServer*) {}
    // The context lets go of its connection: input dropped, TCP connection closed without notice to
    // the peer, the connection object freed.
    void ReleaseConnection(TIdContext* AContext);
    // The connection speaks HTTP/2 from here on: our SETTINGS, then the bytes after the preface.
    void StartHTTP2(TwynWSConnectionServer* aConnection, TIdIOHandler* aHandler);
    // A Server-Sent Events stream: sub-protocol by URL, the connect report, the retry time and the Guid.
    void StartEventStream(TwynWSConnectionServer* aConnection);
    // The Flash cross-domain policy, one line ending in NUL.
    std::string FlashPolicy();

    // --- Authentication.
    // The chain over the request's header lines; sets and gives the connection's Authenticated.
    bool AuthenticateConnection(TwynWSConnectionServer* aConnection);
    // Not authenticated, AllowNonAuth off, close code 1000: the request is refused.
    bool AuthenticationRefused(TwynWSConnectionServer* aConnection);
    bool AuthenticateBasic(TwynWSConnectionServer* aConnection, const std::string& aCredentials);
    bool AuthenticateURL(TwynWSConnectionServer* aConnection, const std::string& aPath);
    bool AuthenticateSession(TwynWSConnectionServer* aConnection, const std::string& aPath);
    bool AuthenticateUnknownScheme(TwynWSConnectionServer* aConnection);
    // Answers "GET /wyn/req/auth/session/user/password": 200 with the session id, or 404.
    void AnswerSessionRequest(TwynWSConnectionServer* aConnection, const std::string& aPath);
    // Created on first use.
    TwynWSSessionList& SessionList();

    // --- The base's hooks.
    void DoNotifyException(const std::string& Text, const Exception* E) override;
    using TwynWSComponent_Server::DoNotifyException;

    // --- Upkeep (wynWebSocket_Server_Upkeep.cpp): heartbeat, watchdog and its monitor, the link to a
    // load balancer.
    // The heartbeat check: every pinged connection of a WebSocket transport whose answers stopped is
    // dropped with "HeartBeat Timeout exceeded.".
    void DoHeartBeatTimeoutTimer(TObject* Sender) override;
    void DoHeartBeatTimeoutException(TObject* Sender, const Exception& E) override;
    // Pings every connection, then arms the check (a running check keeps its cycle).
    void DoHeartBeatTimer(TObject* Sender) override;
    void DoHeartBeatException(TObject* Sender, const Exception& E) override;
    // A stopped server is started again unless the application stopped it; a running one is checked
    // by the monitor, on a worker thread of its own.
    void DoWatchDogTimer(TObject* Sender) override;
    void DoWatchDogException(TObject* Sender, const Exception& E) override;
    // Connects a client to the server itself (on the caller's thread, up to WatchDog.Monitor.Timeout
    // seconds); when that fails the server is restarted. Nothing before a start.
    virtual void StartWatchDogMonitor();
    // The path the monitor's upgrade asks for: "/" and the secret of this start, compared exactly.
    bool IsWatchDogMonitorPath(const std::string& aPath);
    // Tells the load balancer of a connection that came (after the base) or goes (before it).
    void DoNotifyConnect(TwynWSConnection* Connection) override;
    void DoNotifyDisconnect(TwynWSConnection* Connection) override;
    // The link's events and the announcements of a connect, in this order: server data, bindings, the
    // live connections, the ready text.
    virtual void DoLoadBalancerConnect();
    virtual void DoLoadBalancerDisconnect();
    virtual void DoLoadBalancerError(const std::string& aError);
    virtual void DoLoadBalancerException(const Exception& E);
    virtual std::string BuildLoadBalancerConnection(TwynWSConnection* aConnection, bool aActive);
    virtual void SendLoadBalancerServerData();
    virtual void SendLoadBalancerConnections();
    virtual void SendLoadBalancerBindings();
    virtual void SendLoadBalancerReady();
    // What the balancer forwards reaches the local connections only, never the link again.
    virtual void DoLoadBalancerWriteText(const std::string& aGuid, const std::string& aText);
    virtual void DoLoadBalancerWriteBinary(const std::string& aGuid, TStream* aStream);
    virtual void DoLoadBalancerBroadcastText(const std::string& aText, const std::string& aChannel,
                                             const std::string& aProtocol, const std::string& aExclude,
                                             const std::string& aInclude);
    virtual void DoLoadBalancerBroadcastBinary(TStream* aStream, const std::string& aChannel,
                                               const std::string& aProtocol, const std::string& aExclude,
                                               const std::string& aInclude, int32_t aSize,
                                               TwsStreaming aStreaming);
    TwynWSServerNotifyEvent OnLoadBalancerConnect;
    TwynWSServerNotifyEvent OnLoadBalancerDisconnect;

    // The TLS handler and the schedulers the component made (null when none).
    TIdServerIOHandlerSSLBase* SSLHandler() const { return FSSLHandler; }
    TIdSchedulerOfThreadPool* ThreadPoolScheduler() const { return FThreadPoolScheduler; }
    // Start, stop and restart threads not yet joined.
    size_t ServerThreadCount();

protected:
    friend class TServerThread;
    void Loaded() override;
    // The monotonic milliseconds the heartbeat check measures against.
    virtual uint64_t HeartBeatTicks();
    // From the start of the component's end: nothing starts the server or its upkeep again.
    bool IsDestroyingServer() const { return FClosing.load(); }
    // Binds the inner server's events to this component (once, when it is made); ForgetTCPServer
    // before the owner frees it.
    void BindTCPServer(TwynWSHTTPCustomServer& aServer);
    void ForgetTCPServer() { FTCPServerBound = nullptr; }
    // One pass of the dispatcher over a context.
    void ExecutePass(TIdContext* AContext, int32_t aReadEmptySource, int32_t aReadStartSSL);

private:
    // Upkeep.
    void WatchDogActivate(bool aRestart);
    void RequestWatchDogThread(const std::string& aMethod);
    void RunWatchDogMonitor();
    void BindLoadBalancerClient(TwynWSLoadBalancerClient& aLink);
    void StartLoadBalancerLink();
    void StopLoadBalancerLink();
    void SendLoadBalancerText(const std::string& aText);
    void StopUpkeep();

    void StartServerThread(const std::string& aMethod);
    void JoinServerThreads();
    void StateChanged(TwynWSConnection* aConnection, int32_t aType);
    bool Storing() const;
    void FreeSSLHandler();
    void FreeIOCPHandler();
    void FreeIOScheduler();

    std::unique_ptr<TwynWSOptionsServer> FOptions;
    std::unique_ptr<TwynWSSecurity_Options> FSecurityOptions;
    std::unique_ptr<TwynWSQueueServer_Options> FQueueOptions;
    std::unique_ptr<TwynWSSSL_Options> FSSLOptions;
    std::unique_ptr<TwynWSThreadPool_Options> FThreadPoolOptions;
    std::unique_ptr<TwynWSIOHandler_Options> FIOHandlerOptions;
    std::unique_ptr<TwynHTTPUploadFilesServer> FHTTPUploadFiles;
    std::unique_ptr<TwynWSHTTP2Server_Options> FHTTP2Options;
    std::unique_ptr<TwynWSAuthenticationServer_Options> FAuthentication;
    std::unique_ptr<TwynWSFallBack_Options> FFallBack;
    std::unique_ptr<TwynWSLoadBalancerServer_Options> FLoadBalancer;
    std::mutex FLazyLock;
    TwynWSLoadBalancerClient* FClientLoadBalancer = nullptr; // owned; FLazyLock
    std::unique_ptr<TwynWSServerGroups> FGroups;             // FLazyLock
    std::unique_ptr<TwynWSThrottle> FThrottle;               // FLazyLock
    std::shared_ptr<TwynWSSessionList> FSessionList;         // FLazyLock
    // Owned; changed only while the inner server is inactive, under the main lock.
    TIdServerIOHandlerSSLBase* FSSLHandler = nullptr;
    bool FSSLHandlerOwnKind = false; // made here (not handed over by OnSSLGetHandler)
    bool FSSLHandlerIOCP = false;    // the completion-port kind
    TwynIdServerIOHandlerIOCP* FIOCPHandler = nullptr;
    TIdSchedulerOfThreadPool* FThreadPoolScheduler = nullptr;
    TwynIdSchedulerOfIO* FIOScheduler = nullptr;
    TwynWSIdLogFileServer* FLogIntercept = nullptr;
    std::mutex FHeartBeatCheckLock;
    std::mutex FWatchDogMonitorLock;
    std::string FWatchDogMonitorSecret;        // FWatchDogMonitorLock
    TThread* FWatchDogMonitorThread = nullptr; // owned; FWatchDogMonitorLock
    // What the application last asked for (Start, Stop, Active): the watchdog starts only a server
    // that is meant to run.
    std::atomic<bool> FActiveWanted{false};
    TwynWSHTTPCustomServer* FTCPServerBound = nullptr;
    std::recursive_mutex FActiveLock; // one activation at a time
    std::atomic<bool> FWatchDogEnabled{false};
    std::atomic<bool> FDisconnecting{false};
    std::atomic<bool> FClosing{false};    // the component is going (IsDestroyingServer)
    std::atomic<bool> FDestroying{false}; // and its inner server has stopped: connections are let go
    bool FActive = false;                 // stored while designing or loading
    bool FThreadPool = false;             // stored value
    std::mutex FServerThreadsLock;
    std::vector<TServerThread*> FServerThreads; // owned; FServerThreadsLock
};

// The concrete server: owns the inner server.
class TwynWSHTTPServer : public TwynWSServer_Indy_Base {
public:
    explicit TwynWSHTTPServer(TComponent* aOwner);
    ~TwynWSHTTPServer() override;
    void BeforeDestruction() override;

    TwynWSHTTPCustomServer* GetTCPServer() override;
    // The request dispatch: reads what a new connection sent and decides what it is; an enabled
    // connection's read loop.
    void HandleExecute(TIdContext* AContext) override;
    // Above 0: a connection that sends nothing for this many passes before it is classified is let go.
    int32_t ReadEmptySource = 0;
    // Passes a TLS connection may show a single byte before it is classified.
    int32_t ReadStartSSL = 10;
    // Read without a trailing "/" or "\\".
    std::string DocumentRoot() const;
    void SetDocumentRoot(const std::string& Value) { FDocumentRoot = Value; }
    std::string Charset;
    // The inner server's own settings.
    bool KeepAlive() { return GetTCPServer()->KeepAlive; }
    void SetKeepAlive(bool Value) { GetTCPServer()->KeepAlive = Value; }
    bool ParseParams() { return GetTCPServer()->ParseParams; }
    void SetParseParams(bool Value) { GetTCPServer()->ParseParams = Value; }
    bool AutoStartSession() { return GetTCPServer()->AutoStartSession; }
    void SetAutoStartSession(bool Value) { GetTCPServer()->AutoStartSession = Value; }
    bool SessionState() { return GetTCPServer()->SessionState; }
    void SetSessionState(bool Value) { GetTCPServer()->SessionState = Value; }
    int SessionTimeOut() { return GetTCPServer()->SessionTimeOut; }
    void SetSessionTimeOut(int Value) { GetTCPServer()->SessionTimeOut = Value; }
    TIdHTTPSessionList& SessionList() { return GetTCPServer()->SessionList(); }

    // --- HTTP requests (HTTP/1 through the inner server, HTTP/2 from the connection's HTTP/2 layer).
    TIdHTTPCommandEvent OnCommandGet;
    TIdHTTPCommandEvent OnCommandOther;
    TIdHTTPCreateSessionEvent OnCreateSession;
    TIdHTTPInvalidSessionEvent OnInvalidSession;
    TIdHTTPSessionEvent OnSessionStart;
    TIdHTTPSessionEvent OnSessionEnd;
    TwynWSBeforeForwardHTTPEvent OnBeforeForwardHTTP;
    TwynWSAfterForwardHTTPEvent OnAfterForwardHTTP;
    // Files under DocumentRoot larger than this are not served from disk (HTTP/2 holds a body in memory
    // and serves at most MaxHTTP2DocumentRootFileSize).
    int64_t MaxDocumentRootFileSize = int64_t(4) << 30;
    int64_t MaxHTTP2DocumentRootFileSize = int64_t(16) << 20;
    // What a forwarded request's answer may bring at most, and how long the backend may keep us waiting.
    int64_t MaxForwardResponseSize = int64_t(64) << 20;
    int32_t ForwardReadTimeOut = 30000;

    // Push-promise links: a GET over HTTP/2 whose document matches aPathMatch promises each link.
    TwynHTTP2PushPromiseList& PushPromiseList();
    void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const TStrings& aLinks);
    void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);

    // The inner server's authorization parse: bearer tokens go to the OAuth2 server, the provider or
    // the JWT validator (in that order), other schemes to OnUnknownAuthentication.
    virtual void CheckBearerToken(TIdContext* AContext, const std::string& AAuthType,
                                  const std::string& AAuthData, std::string& VUsername,
                                  std::string& VPassword, bool& VHandled);
    virtual void DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo);
    virtual void DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo);
    // True when the request went to the application's forward URL (the response holds the answer).
    virtual bool ForwardHTTP(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                             TIdHTTPResponseInfo* AResponseInfo);
    // False when the request was refused (the response holds the refusal) or answered by the API object.
    virtual bool CheckHTTPAuthorization(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                        TIdHTTPResponseInfo* AResponseInfo);
    // The request's Basic credentials against AuthUsers, then OnAuthentication; a refusal sets the realm.
    virtual bool AuthenticateHTTPBasic(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo);
    // The refusals: 401, and the connection is closed after it.
    virtual void SendOAuth2Unauthorized(TwynWSConnectionServer* aConnection,
                                        TIdHTTPResponseInfo* AResponseInfo);
    virtual void SendJWTUnauthorized(TwynWSConnectionServer* aConnection, TIdHTTPResponseInfo* AResponseInfo);
    virtual void SendBasicUnauthorized(TwynWSConnectionServer* aConnection,
                                       TIdHTTPResponseInfo* AResponseInfo);
    // A regular file under DocumentRoot for the request's document; true when the response carries it.
    virtual bool ServeDocumentRootFile(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);
    virtual bool ServeHTTP2DocumentRootFile(TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo);
    virtual void AddAltSvcHeader(TwynWSConnectionServer* aConnection, TIdHTTPResponseInfo* AResponseInfo);
    // OnAuthentication's answer for the credentials (false without a handler).
    virtual bool DoAuthentication(TwynWSConnection* aConnection, const std::string& aUser,
                                  const std::string& aPassword);
    // A 200 answer with the text on the connection's transport.
    virtual void SendTextResponse(TwynWSConnectionServer* aConnection, const std::string& aText,
                                  const std::string& aContentType, int32_t aStreamIdentifier = 0);

    void DoHTTP2Request(TwynWSConnection* aConnection, const TStringList& aHeaders, const TBytes& aBytes,
                        int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush,
                        TStream* aPostStream) override;
    virtual void BuildHTTP2RequestInfo(TwynWSConnectionServer* aConnection, const TStringList& aHeaders,
                                       const TBytes& aBytes, TIdHTTPRequestInfo* ARequestInfo);
    // False when the request was refused: a Basic refusal is answered on the stream, the others raise
    // EIdHTTPUnsupportedAuthorisationScheme (which the HTTP/2 layer answers with 401).
    virtual bool CheckHTTP2Authorization(TwynWSConnectionServer* aConnection, const TStringList& aHeaders,
                                         TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                                         int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush);
    virtual void DoHTTP2CommandGet(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                   TIdHTTPResponseInfo* AResponseInfo, int32_t aStreamIdentifierRequest,
                                   int32_t aStreamIdentifierPush);
    virtual void DoHTTP2CommandOther(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo, int32_t aStreamIdentifierRequest,
                                     int32_t aStreamIdentifierPush);
    virtual void WriteHTTP2Response(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                    TIdHTTPResponseInfo* AResponseInfo, int32_t aStreamIdentifierRequest,
                                    int32_t aStreamIdentifierPush);
    // The handler's answer (or the default one without a handler) written on the request's stream.
    void AnswerHTTP2Command(const TIdHTTPCommandEvent& aHandler, TwynWSConnectionServer* aConnection,
                            TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                            int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush);
    // XHR and protocol posts go to their handlers (false); other requests continue (true).
    virtual bool HandleHTTP2Post(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                 int32_t aStreamIdentifierRequest);

    // The fall-back posts: over HTTP/1 the body waits in the input buffer (Content-Length bytes), over
    // HTTP/2 it is aStream. Bodies beyond MaxReadBufferSize get 413.
    void HandleXHRRequest(TwynWSConnectionServer* aConnection) override;
    void HandleProtocolRequest(TwynWSConnectionServer* aConnection) override;
    virtual void HandleXHRRequest(TwynWSConnectionServer* aConnection, TStream* aStream,
                                  int32_t aStreamIdentifier);
    virtual void HandleProtocolRequest(TwynWSConnectionServer* aConnection, TStream* aStream,
                                       int32_t aStreamIdentifier);

protected:
    // The inner server's request events go to the handlers above (once, when it is made).
    void BindHTTPHandlers(TwynWSHTTPCustomServer& aServer);

private:
    // The body of a fall-back post; false (answered with 413, or nothing came) when there is none to use.
    bool ReadPostBody(TwynWSConnectionServer* aConnection, TStream* aStream, int32_t aStreamIdentifier,
                      std::string& aBody);
    void SendPostStatus(TwynWSConnectionServer* aConnection, int32_t aCode, int32_t aStreamIdentifier);

public:
    // --- Uploads (HTTPUploadFiles with pstFileStream).
    // A multipart body of at least MinSize goes to a new upload file in SaveDirectory.
    virtual void DoCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream);
    // The whole body has come: with RemoveBoundaries its parts are extracted into SaveDirectory before
    // the command handlers run; a body that cannot be kept or decoded is answered 400 or 500 here.
    virtual void DoPostStreamReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo, bool& VContinue);
    // The request is over: an upload file is closed, and deleted when its parts were extracted (or the
    // body was not received whole).
    virtual void DoDoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree);
    // The completion step, then the request holds no post stream.
    virtual void ReleasePostStream(TIdHTTPRequestInfo* ARequestInfo);
    void DoHTTP2CreatePostStream(TObject* Sender, const TStrings& aHeaders, TStream*& aStream) override;
    void DoHTTP2DonePostStream(TObject* Sender, const TStrings& aHeaders, TStream* aStream) override;
    // For an HTTP/2 request's post stream: the status (400, 413 or 500) to answer with instead of
    // serving it, when its upload could not be kept or decoded; 0 otherwise.
    static int UploadRefusal(TStream* aPostStream);

private:
    void BindUploads(TwynWSHTTPCustomServer& aServer);
    // True when the upload file's parts were extracted (or, without RemoveBoundaries, it is kept);
    // false with the status a failure is answered with.
    bool ExtractUploadFile(TStream* aStream, const std::string& aContentType, int& aStatus);

    std::once_flag FTCPServerOnce;
    TwynWSHTTPCustomServer* FTCPServer = nullptr; // owned
    std::string FDocumentRoot;
    std::mutex FPushPromiseLock;
    std::unique_ptr<TwynHTTP2PushPromiseList> FPushPromiseList; // FPushPromiseLock
};

} // namespace wyn
