// The WebSocket client component and its client-side connection.
//
// TwynWSClient owns one TCP client of the library (with its read thread) and, while connected, one
// TwynWSConnectionClient that sends the upgrade request, checks the answer and then carries the frames.
// Around that: the URL, the TLS handler (OpenSSL or SChannel, with ALPN), HTTP and SOCKS proxies, the
// traffic log and throttle intercepts, four ways to authenticate (URL path, session path, Basic, a token
// from a token component), the heartbeat and its time-out, the watchdog that reconnects, the
// load-balancer lookup, and connects and disconnects moved off the caller's thread.
//
// Threads. Connect, disconnect, ping and writes run on the caller's thread; the read step runs on the
// TCP client's read thread. A connect or disconnect asked for on the read thread itself (from an event
// in neNoSync, or a redirect) is moved to a worker, since it would free what the read thread stands
// on. The destructor waits for those workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wynHTTP_Classes.h"
#include "foundation/wynTCP_Client.h"
#include "websocket/wynWebSocket_Classes_Indy.h"
#include "websocket/wynWebSocket_Client_HandShake.h"
#include "websocket/wynWebSocket_Component_Bases.h"

namespace wyn {

class TIdConnectThroughHttpProxy;
class TIdIOHandlerStack;
class TIdInterceptThrottler;
class TIdSSLIOHandlerSocketBase;
class TIdSocksInfo;
class TIdX509;

// --- Option groups

class TwynWSOptionsClient : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool CleanDisconnect = false;
    // How long a Close waits for the server's close frame before the socket goes (ms).
    int32_t CloseTimeout = wynDefaultCloseTimeout;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    // The largest message accepted (bytes, also once inflated); a larger one closes with 1009.
    int64_t MaxMessageSize = wynDefaultMaxMessageSize;
    std::string Origin; // the host when empty
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = true;
    // Path and query of the upgrade request; a stored value without a leading "/" reads with one.
    const std::string& Parameters();
    void SetParameters(const std::string& Value) { FParameters = Value; }

private:
    std::string FParameters;
};

class TwynWSAuthenticationClient_URL : public TwynWSAuthentication_Switch {
public:
    TwynWSAuthenticationClient_URL() { Enabled = true; }
};

class TwynWSAuthenticationClient_Session : public TwynWSAuthentication_Switch {
public:
    void Assign(const TPersistent* Source) override;
    // Filled by the session request.
    std::string ID, Extensions, Protocols;
};

class TwynWSAuthenticationClient_Basic : public TwynWSAuthentication_Switch {};

// A token component as the client calls it: the component whose two events the client binds, how to
// start it and how to stop it. SetOAuth/SetJWT fill it from any component class with Start (and,
// when it has one, Stop); other providers may fill it directly.
struct TwynWSAuthTokenSource {
    TwynHTTPComponentClientAuthToken_Base* Component = nullptr;
    std::function<void()> Start;
    std::function<void()> Stop;
    explicit operator bool() const { return Component != nullptr; }
};

class TwynWSAuthenticationClient_Token : public TwynWSAuthentication_Token {
public:
    // Also copies the two token sources.
    void Assign(const TPersistent* Source) override;

    // Not owned.
    const TwynWSAuthTokenSource& OAuth() const { return FOAuth; }
    const TwynWSAuthTokenSource& JWT() const { return FJWT; }
    template <class T> void SetOAuth(T* aValue) { FOAuth = SourceOf(aValue); }
    template <class T> void SetJWT(T* aValue) { FJWT = SourceOf(aValue); }
    void SetOAuth(std::nullptr_t) { FOAuth = {}; }
    void SetJWT(std::nullptr_t) { FJWT = {}; }
    void SetOAuthSource(const TwynWSAuthTokenSource& aValue) { FOAuth = aValue; }
    void SetJWTSource(const TwynWSAuthTokenSource& aValue) { FJWT = aValue; }

private:
    template <class T> static TwynWSAuthTokenSource SourceOf(T* aValue) {
        TwynWSAuthTokenSource out;
        if (!aValue) return out;
        out.Component = aValue;
        out.Start = [aValue] { aValue->Start(); };
        if constexpr (requires { aValue->Stop(); }) out.Stop = [aValue] { aValue->Stop(); };
        return out;
    }
    TwynWSAuthTokenSource FOAuth, FJWT;
};

class TwynWSAuthenticationClient_Options : public TwynWSAuthentication_Options {
public:
    TwynWSAuthenticationClient_Options();
    ~TwynWSAuthenticationClient_Options() override;
    void Assign(const TPersistent* Source) override;

    std::string User;
    std::string Password;
    TwynWSAuthenticationClient_URL& URL() { return *FURL; }
    TwynWSAuthenticationClient_Session& Session() { return *FSession; }
    TwynWSAuthenticationClient_Basic& Basic() { return *FBasic; }
    TwynWSAuthenticationClient_Token& Token() { return *FToken; }
    const TwynWSAuthenticationClient_URL& URL() const { return *FURL; }
    const TwynWSAuthenticationClient_Session& Session() const { return *FSession; }
    const TwynWSAuthenticationClient_Basic& Basic() const { return *FBasic; }
    const TwynWSAuthenticationClient_Token& Token() const { return *FToken; }

private:
    std::unique_ptr<TwynWSAuthenticationClient_URL> FURL;
    std::unique_ptr<TwynWSAuthenticationClient_Session> FSession;
    std::unique_ptr<TwynWSAuthenticationClient_Basic> FBasic;
    std::unique_ptr<TwynWSAuthenticationClient_Token> FToken;
};

class TwynWSLoadBalancerClient_Options : public TPersistent {
public:
    TwynWSLoadBalancerClient_Options();
    ~TwynWSLoadBalancerClient_Options() override;
    void Assign(const TPersistent* Source) override;
    bool Enabled = false;
    std::string Host;
    int32_t Port = 0;
    // Entries "scheme:host:port".
    TStringList& Servers() { return *FServers; }
    void SetServers(const TStringList& Value) { FServers->Assign(&Value); }

private:
    std::unique_ptr<TStringList> FServers;
};

class TwynWSQueueClient_Options : public TwynWSQueueOptions {};

class TwynWSProxy_Options : public TwynSocketProxy_Options {
public:
    TwynWSProxy_Options() { Port = 8080; }
};

// --- The client connection

using TwynWSOnRedirect = std::function<void(TObject* Sender, const std::string& aLocation)>;

class TwynWSConnectionClient : public TwynWSConnection_Indy {
public:
    TwynWSConnectionClient();
    ~TwynWSConnectionClient() override;

    std::string Host;
    int32_t Port = 80;
    // The sub-protocols offered (comma list).
    std::string Protocols;
    TwynWSOptionsClient& Options() { return *FOptions; }
    TwynWSAuthenticationClient_Options& Authentication() { return *FAuthentication; }
    // Whether the credentials may go with the request (not after a redirect to another host).
    bool SendCredentials = true;
    // The protocol ALPN agreed on with the TLS handler of the bound connection; empty without one.
    std::string ALPNProtocol();
    // The key of the last request sent.
    const std::string& Key() const { return FKey; }

    TIdNotifyEvent OnEnabled;
    TIdNotifyEvent OnBeforeDisconnect;
    TwynWSOnRedirect OnRedirect;

    // Binds the connection to the TCP connection, then by transport: plain TCP is enabled at once;
    // WebSocket over HTTP/2 with "h2" from ALPN writes the connection preface and our SETTINGS (the
    // extended CONNECT follows the peer's SETTINGS); otherwise the upgrade request is written.
    void DoInitialize(TIdTCPConnection* aConnection);
    // The read loop; over HTTP/2 the stream bytes that came with the CONNECT's answer are read at once,
    // since they have left the socket and nothing else would call for them.
    void DoReadData(bool aRequireMask) override;
    // OnBeforeDisconnect once, then the disconnect.
    void Disconnect(int32_t aCloseCode) override;
    using TwynWSConnection_Base_Indy::Disconnect;
    void DisconnectHook() override;
    // Lets go of the TCP connection: a connection reported gone must not reach the next one's socket.
    void ReleaseSocket() { DetachSocket(); }
    // The request the handshake sends, built from the settings above.
    detail::TwynWSClientRequest Request();

protected:
    // Reads the answer's head (across reads); the bytes after it stay in the input buffer for the
    // frame reader. A redirect goes to OnRedirect ("Redirect to: " + location without a handler).
    void DoHandshake() override;
    std::string GetURL() override { return Options().Parameters(); }
    // The handshake over HTTP/2: reads the peer's frames; once its SETTINGS are in (they must offer
    // extended CONNECT) the CONNECT built by BuildRFC8441Headers goes out on a new stream, and a 200 on
    // it enables the connection. TwynWSException on each failure.
    virtual void ReadRFC8441Answer();
    // Fills HeadersResponse with the extended CONNECT's list ("name = value"), then OnHandshake.
    virtual void BuildRFC8441Headers();
    virtual void DecodeHandshakeExtensions(const std::string& aExtensions);
    void WriteUpgradeRequest();

private:
    void BeforeDisconnect();

    std::unique_ptr<TwynWSOptionsClient> FOptions;
    std::unique_ptr<TwynWSAuthenticationClient_Options> FAuthentication;
    std::atomic<bool> FBeforeDisconnect{false};
    std::string FKey;
    detail::TwynWSHandshakeAnswerReader FAnswer;
    // Set once DoInitialize has chosen the way in: the reading thread leaves the bytes alone before.
    std::atomic<bool> FInitialized{false};
    bool FRFC8441ConnectSent = false; // reading thread
};

// --- The client component

using TwynWSOnBeforeHeartBeatEvent =
    std::function<void(TObject* Sender, TwynWSConnection* Connection, bool& Handled)>;
using TwynWSOnBeforeWatchDogEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TwynWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;
using TwynWSOnBeforeConnectEvent = std::function<void(TObject* Sender)>;
enum TwsSSLHandler { sslClient, sslServer };
using TwynWSSSLGetHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& Handler)>;
using TwynWSSSLAfterCreateHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase* Handler)>;
using TwynWSSSLVerifyPeerEvent = std::function<void(TObject* Sender, TIdX509* Certificate, bool AOk,
                                                    int32_t ADepth, int32_t AError, bool& Accept)>;

class TwynWSClient;

// The client's TCP client: the library's TCP client with its read thread, under the name the client
// knows it by.
class TwynWSCustomClient : public TwynIdTCPClient {
public:
    explicit TwynWSCustomClient(TComponent* AOwner = nullptr) : TwynIdTCPClient(AOwner) {}
};

// A connect ("start"), disconnect ("stop") or redirect follow ("redirect") on a thread of its own.
class TClientThread {
public:
    static void Start(TwynWSClient* aClient);
    static void Stop(TwynWSClient* aClient);
    static void Redirect(TwynWSClient* aClient);
};

class TwynWSClient : public TwynWSComponent_Client_Indy {
public:
    explicit TwynWSClient(TComponent* aOwner);
    ~TwynWSClient() override;
    // Disconnects, waits for the workers, frees timers, handlers and the TCP client.
    void BeforeDestruction() override;

    // --- Settings.
    TwynWSProxy_Options& Proxy() { return *FProxy; }
    virtual void SetProxy(const TwynSocketProxy_Options& Value) { FProxy->Assign(&Value); }
    TwynWSAuthenticationClient_Options& Authentication() { return *FAuthentication; }
    void SetAuthentication(const TwynWSAuthenticationClient_Options& Value) {
        FAuthentication->Assign(&Value);
    }
    TwynWSLoadBalancerClient_Options& LoadBalancer() { return *FLoadBalancer; }
    void SetLoadBalancer(const TwynWSLoadBalancerClient_Options& Value) { FLoadBalancer->Assign(&Value); }
    TwynWSOptionsClient& Options() { return *FOptions; }
    virtual void SetOptions(const TwynWSOptionsClient& Value) { FOptions->Assign(&Value); }
    TwynWSQueueClient_Options& QueueOptions() { return *FQueueOptions; }
    void SetQueueOptions(const TwynWSQueueOptions& Value) { FQueueOptions->Assign(&Value); }
    // The registered sub-protocols, comma-separated.
    virtual std::string Protocol();
    int32_t ConnectTimeout = 0;
    int32_t ReadTimeout = -1;
    int32_t WriteTimeout = 0; // above 0: the socket's send time-out, ms
    TIdIPVersion IPVersion = Id_IPv4;
    bool UseNagle = false;
    int32_t LingerState = -1;

    // Parses a ws/wss/http/https/tcp/tcps URL into Host, Port, TLS, the transport and Parameters.
    void SetURL(const std::string& Value) override;
    const std::string& URL() const { return FURL; }

    // --- State.
    bool Active() override;
    void SetActive(bool Value) override;
    void Start();
    void Stop();
    // Active true, then up to aTimeout ms for the handshake; false at once when nothing is under way.
    bool Connect(int32_t aTimeout);
    // Active false, then up to aTimeout ms for the connection to go.
    bool Disconnect(int32_t aTimeout);
    bool Connected();
    // The live connection (null when none).
    TwynWSConnectionPtr Connection();
    bool Connecting() const { return FConnecting.load() || FTokenWanted.load() || FRedirecting.load(); }
    TwynWSCustomClient* TCPClient() const { return FTCPClient.load(); }

    // --- Sending.
    void Ping(const std::string& aText = {});
    bool Ping(int32_t aTimeout, const std::string& aText = {});
    void WriteData(const std::string& aText, int32_t aSize) override { WriteData(aText, aSize, stmNone); }
    void WriteData(TStream* aStream, int32_t aSize) override { WriteData(aStream, aSize, stmNone); }
    virtual void WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming);
    virtual void WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
    std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut) override;

    // --- Events.
    TwynWSOnBeforeConnectEvent OnBeforeConnect;
    TwynWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
    TwynWSOnBeforeWatchDogEvent OnBeforeWatchDog;
    TwynWSLoadBalancerErrorEvent OnLoadBalancerError;
    TwynWSSSLGetHandlerEvent OnSSLGetHandler;
    TwynWSSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
    TwynWSSSLVerifyPeerEvent OnSSLVerifyPeer;

    // --- Timers and the base's hooks.
    void DoHeartBeatTimer(TObject* Sender) override;
    void DoHeartBeatException(TObject* Sender, const Exception& E) override;
    void DoHeartBeatTimeoutTimer(TObject* Sender) override;
    void DoHeartBeatTimeoutException(TObject* Sender, const Exception& E) override;
    void DoWatchDogTimer(TObject* Sender) override;
    void DoWatchDogException(TObject* Sender, const Exception& E) override;
    void DoEventDisconnect(TwynWSConnection* Connection, int32_t Code) override;
    void DoNotifyDisconnect(TwynWSConnection* Connection) override;
    TwynWSSpecifications& Specifications();

protected:
    friend class TClientThread;

    // A client stored as active connects once its settings are read.
    void Loaded() override;
    // A token component that goes is forgotten: neither its events nor its settings are used again.
    void Notification(TComponent* AComponent, TOperation Operation) override;

    virtual bool DoSessionAuthentication();
    virtual std::string GetSessionURL();
    virtual bool ReadSessionResponse(const std::string& aResponse);
    virtual void OnAuthTokenEvent(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                  const std::string& Data);
    virtual void OnAuthTokenErrorEvent(TObject* Sender, const std::string& Error,
                                       const std::string& ErrorDescription, const std::string& Data);
    virtual void GetLoadBalancerServer();
    virtual TIdSSLIOHandlerSocketBase* DoGetSSLHandler(TwsSSLHandler aType);
    virtual void InitializeTLSHandler();
    virtual void OnClientConnectEvent();
    virtual void OnClientMessageEvent(TwynWSConnection* aConnection, const std::string& aText);
    virtual void OnClientBinaryEvent(TwynWSConnection* aConnection, TMemoryStream* aStream);
    virtual void OnClientFragmentedEvent(TwynWSConnection* aConnection, TMemoryStream* aData, TOpcode aOpCode,
                                         bool aContinuation);
    virtual void OnClientEnabledEvent(TwynWSConnectionClient* aConnection);
    virtual void OnClientHandshakeEvent(TwynWSConnection* aConnection, TStringList& aHeaders);
    virtual void OnRedirectEvent(const std::string& aLocation);
    virtual void OnBeforeDisconnectEvent();
    virtual void DoPing(const std::string& aText);
    virtual bool DoPingAndWait(int32_t aTimeout, const std::string& aText);

private:
    // The connect sequence; aRedirect: a redirect's follow (the count and credential rule stay).
    void DoConnect(bool aRedirect);
    void DoDisconnect();
    void StartTCPConnect();
    TwynWSCustomClient& TCPClientOrNew();
    void ConfigureProxy();
    void ConfigureIntercepts();
    void ReadStep();
    void ReadThreadCycle();
    void ReadException(const Exception& E);
    // Takes the connection out (once) and reports its disconnect.
    void ConnectionGone();
    void FollowRedirect();
    void ConnectFailed(const std::string& aMessage, const Exception* E);
    bool WatchDogMayRun();
    bool OnReadThread() const;
    void RunWorker(std::function<void()> aWork);
    void JoinWorkers(bool aAll);
    // The token component's two events go to this client until UnbindToken; the component is watched
    // (free-notification) meanwhile, so that one freed first is never called.
    void BindToken(const TwynWSAuthTokenSource& aSource);
    void UnbindToken();
    TwynWSAuthTokenSource TokenSource();

    // Connect and disconnect one at a time; the first lock of the client: the connection's main lock
    // and the locks below may be taken while it is held, never the reverse (the read thread never
    // takes it: it hands connects and disconnects to a worker).
    std::recursive_mutex FActiveLock;
    // Made once on the first connect, freed by BeforeDestruction; read by any thread.
    std::atomic<TwynWSCustomClient*> FTCPClient{nullptr};
    // Guards FWSConnection only: held to read or swap the pointer, nothing else is taken under it.
    mutable std::mutex FConnectionLock;
    TwynWSConnectionPtr FWSConnection; // FConnectionLock
    TOwned<TwynWSIdLogFileClient> FInterceptLogFile;
    TOwned<TIdInterceptThrottler> FInterceptThrottle;
    std::unique_ptr<TwynWSProxy_Options> FProxy;
    TOwned<TIdIOHandlerStack> FProxyIOHandler;
    TOwned<TIdConnectThroughHttpProxy> FProxyHTTP;
    TOwned<TIdSocksInfo> FProxySocks;
    std::unique_ptr<TwynWSAuthenticationClient_Options> FAuthentication;
    std::unique_ptr<TwynWSLoadBalancerClient_Options> FLoadBalancer;
    TIdSSLIOHandlerSocketBase* FHandlerSSL = nullptr; // owned
    std::unique_ptr<TwynWSOptionsClient> FOptions;
    std::unique_ptr<TwynWSQueueClient_Options> FQueueOptions;
    std::string FURL;
    std::atomic<bool> FDestroying{false};
    bool FActive = false; // the stored Active while designing or loading
    std::atomic<bool> FConnecting{false};
    std::atomic<bool> FTokenWanted{false};
    std::atomic<bool> FWatchDogEnabled{false};
    std::atomic<bool> FThreadStart{false};
    // Redirects: the location the handshake asked for, the count within one connect, and whether the
    // credentials may still be sent (not once a redirect left the host they were meant for).
    std::mutex FRedirectLock;      // FRedirectLocation only; a leaf
    std::string FRedirectLocation; // FRedirectLock
    std::atomic<bool> FRedirecting{false};
    int32_t FRedirects = 0;          // FActiveLock
    bool FCredentialsAllowed = true; // FActiveLock
    std::mutex FWorkersLock;         // FWorkers only; workers are joined outside it
    struct TWorker {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::vector<TWorker> FWorkers; // FWorkersLock
    std::atomic<TwynHTTPComponentClientAuthToken_Base*> FBoundToken{nullptr};
};

} // namespace wyn
