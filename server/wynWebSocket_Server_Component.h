// The server component: activation off the caller's thread, the I/O model, the TLS handler with its
// ALPN choice, the per-connection set-up, broadcasts and targeted writes; and the concrete server
// that owns the inner HTTP server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http2/wynHTTP2_Classes.h"
#include "platform/rtl/Threads.h"
#include "server/wynHTTP_MultipartFormData.h"
#include "server/wynWebSocket_Server_Answer.h"
#include "server/wynWebSocket_Server_Connection.h"
#include "server/wynWebSocket_Server_Groups.h"
#include "server/wynWebSocket_Server_InnerServer.h"
#include "server/wynWebSocket_Server_Options.h"
#include "websocket/wynWebSocket_Client.h"
#include "websocket/wynWebSocket_Component_Bases.h"

namespace wyn {

namespace detail {
class TDocumentRootFiles;
// Whether a document-root file is opened with openat2 (the default where the kernel has it) or by the
// walk of one folder at a time that stands in where it has not; for tests of both.
void UseOpenat2ForDocumentRoot(bool aUse);
} // namespace detail

class TIdSchedulerOfThreadPool;
class TIdServerIOHandlerSSLBase;
class TwynIdSchedulerOfIO;
class TwynIdServerIOHandlerIOCP;
class TwynWSIdLogFileServer;
class TwynWSLoadBalancerClient;
class TwynWSServer_Indy_Base;
class TwynWSSessionList;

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

// What a broadcast sends: a text, a stream, or a ping (which also reaches connections marked
// disconnected that are still enabled, and goes through the heartbeat hooks).
enum TwynBroadcastKind { bkText = 1, bkStream = 2, bkPing = 4 };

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
    // Sends the broadcasts, so that no broadcast waits on a peer that does not read.
    TwynWSSendPump& SendPump();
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
    // The contexts under the list's lock; every LockList needs its UnLockList. The server's own code
    // holds it through TContextsHold.
    std::vector<TIdContext*>& LockContexts();
    void LockList() override { LockContexts(); }
    void UnLockList() override;
    // The context list's lock for a scope, released also when an exception leaves it.
    class TContextsHold {
    public:
        explicit TContextsHold(TwynWSServer_Indy_Base& aServer)
            : FServer(aServer), FList(aServer.LockContexts()) {}
        ~TContextsHold() { FServer.UnLockList(); }
        TContextsHold(const TContextsHold&) = delete;
        TContextsHold& operator=(const TContextsHold&) = delete;
        std::vector<TIdContext*>& List() const { return FList; }

    private:
        TwynWSServer_Indy_Base& FServer;
        std::vector<TIdContext*>& FList;
    };
    // The listed contexts' connections in list order, each HTTP/2 connection followed by the
    // connections of its streams (WebSockets and event streams), taken under the list's lock: callers
    // write to them outside it, so a peer that stops reading holds up no connect or disconnect.
    std::vector<TwynWSConnectionServerPtr> ConnectionsSnapshot();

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
                             const std::string& aChannel, TwynBroadcastKind aKind, int32_t aSize = 0,
                             TwsStreaming aStreaming = stmNone);
    virtual void DoPing(const std::string& aText);
    void OnServerAuthenticationEvent(TwynWSConnection* Connection, const std::string& aUser,
                                     const std::string& aPassword, bool& Authenticated);

    // --- Request dispatch.
    // Answers a GET of a built-in file (the client scripts, the test page) for the request line; true
    // when it answered. aAnswerMissing answers a known kind of name that no file has with 404. A HEAD is
    // answered as the GET, without the body.
    virtual bool ServeBuiltInFile(TwynWSConnectionServer* aConnection, const std::string& aRequestLine,
                                  int32_t aStreamIdentifier = 0, bool aAnswerMissing = false);
    // The named built-in files (a comma list) as one 200 answer of aContentType; false when none is
    // known and aAnswerMissing is off. aHeadOnly: the answer's head alone (for a HEAD).
    virtual bool SendResponderFiles(TwynWSConnectionServer* aConnection, const std::string& aFileNames,
                                    const std::string& aContentType, int32_t aStreamIdentifier,
                                    bool aAnswerMissing, bool aHeadOnly = false);
    // Fall-back posts of browsers; the body waits in the input buffer. Nothing here.
    virtual void HandleXHRRequest(TwynWSConnectionServer*) {}
    // The preflight of a fall-back post from a page of another origin: 204 with the CORS answer for an
    // origin SecurityOptions accept, 403 for any other.
    void AnswerXHRPreflight(TwynWSConnectionServer* aConnection);
    virtual void HandleProtocolRequest(TwynWSConnectionServer*) {}
    // The context lets go of its connection: input dropped, TCP connection closed without notice to
    // the peer, the connection object freed.
    void ReleaseConnection(TIdContext* AContext);
    // A connection for a stream of the HTTP/2 connection aOwner (the request's header list aHeaders,
    // name=value), set up as an accepted one is and holding the request as HTTP/1 lines; not bound
    // to the stream yet.
    TwynWSConnectionServerPtr NewStreamConnection(TwynWSConnectionServer* aOwner,
                                                  const TStringList& aHeaders);
    // A stream connection has ended: as a TCP connection's end (groups, buffers, the disconnect report).
    void HandleStreamEnded(TwynWSConnection* aConnection);
    // Whether the event stream may start (authentication, origin): TwynWSException when not; its
    // sub-protocol by URL and the CORS lines of its head are set.
    void CheckEventStream(TwynWSConnectionServer* aConnection);
    // The connection speaks HTTP/2 from here on: our SETTINGS, then the bytes after the preface.
    void StartHTTP2(TwynWSConnectionServer* aConnection, TIdIOHandler* aHandler);
    // A Server-Sent Events stream that passed CheckEventStream: the connect report, the retry time
    // and the Guid.
    void StartEventStream(TwynWSConnectionServer* aConnection);
    // A GET for an event stream on an HTTP/2 connection (event streams on): served on its stream by a
    // connection of its own, or refused with 403 there; false for any other request.
    bool StartHTTP2EventStream(TwynWSConnectionServer* aConnection, const TStringList& aHeaders,
                               int32_t aStreamIdentifier);
    // The Flash cross-domain policy, one line ending in NUL.
    std::string FlashPolicy();

    // --- Authentication.
    // The chain over the request's header lines; sets and gives the connection's Authenticated. A token
    // handler that shapes a refusal writes it through aAnswer.
    bool AuthenticateConnection(TwynWSConnectionServer* aConnection, IwynRequestAnswer& aAnswer);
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
    // How long a pass on a thread of its own waits for bytes: an open WebSocket (or raw TCP) peer
    // without queue levels sleeps until bytes, a close or a wake-up come (-1), or until the deadline
    // of a close this side began; everything else looks again after ReadTimeOut.
    int32_t IdleWait(TwynWSConnectionServer& aConnection, bool aQueueLevels);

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

    // A connection that ended leaves the groups; its end is reported (or, not enabled, it is let go).
    void LeaveGroups(TwynWSConnection* aConnection);
    void ReportConnectionEnd(TwynWSConnectionServer* aConnection);
    // What every connection gets from the server's options and events (accepted ones and streams').
    void PrepareConnection(TwynWSConnectionServer& aConnection);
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
    TwynWSSendPump& SendPumpLocked();                        // FLazyLock held
    std::unique_ptr<TwynWSSendPump> FSendPump;               // FLazyLock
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
    // Files under DocumentRoot larger than this are not served from disk. A file is read as it is sent
    // (over HTTP/2 as the stream's window opens), never held whole.
    int64_t MaxDocumentRootFileSize = int64_t(4) << 30;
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
    // False when the request was refused (the response holds the refusal). HTTP/1 runs it on the head,
    // before any of the body is read or stored.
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
    // A 200 answer with the text on the connection's transport, with aHeaders' lines besides its own.
    virtual void SendTextResponse(TwynWSConnectionServer* aConnection, const std::string& aText,
                                  const std::string& aContentType, int32_t aStreamIdentifier = 0,
                                  const TStringList* aHeaders = nullptr);

    void DoHTTP2Request(TwynWSConnection* aConnection, const TStringList& aHeaders, const TBytes& aBytes,
                        int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush,
                        TStream* aPostStream) override;
    virtual void BuildHTTP2RequestInfo(TwynWSConnectionServer* aConnection, const TStringList& aHeaders,
                                       const TBytes& aBytes, TIdHTTPRequestInfo* ARequestInfo);
    // Whether the request goes on: refused (the refusal written on its stream through aAnswer) or
    // answered (a token endpoint or a handler answered it through aAnswer) stops it.
    virtual TwynCheckOutcome CheckHTTP2Authorization(TwynWSConnectionServer* aConnection,
                                                     const TStringList& aHeaders,
                                                     TIdHTTPRequestInfo* ARequestInfo,
                                                     TIdHTTPResponseInfo* AResponseInfo,
                                                     TwynRequestAnswer& aAnswer);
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
    // The head has come: CheckHTTPAuthorization decides before the body is read.
    virtual void DoHeadReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo, bool& VContinue);
    // The request is over: an upload file is closed, and deleted when its parts were extracted (or the
    // body was not received whole).
    virtual void DoDoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree);
    // The completion step, then the request holds no post stream.
    virtual void ReleasePostStream(TIdHTTPRequestInfo* ARequestInfo);
    void DoHTTP2CreatePostStream(TObject* Sender, const TStrings& aHeaders, TStream*& aStream) override;
    void DoHTTP2DonePostStream(TObject* Sender, const TStrings& aHeaders, TStream* aStream) override;
    // For an HTTP/2 request's post stream, once the request has passed the login: its upload's parts
    // are extracted (the first call), then the status (400, 413 or 500) to answer with instead of
    // serving it when the upload could not be kept or decoded; 0 otherwise.
    int UploadRefusal(TStream* aPostStream);

private:
    void BindUploads(TwynWSHTTPCustomServer& aServer);
    // The API object's answer to the request (with the Alt-Svc line); true when it answered.
    bool AnswerHTTPRequestApi(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo);
    // True when the upload file's parts were extracted (or, without RemoveBoundaries, it is kept);
    // false with the status a failure is answered with.
    bool ExtractUploadFile(TStream* aStream, const std::string& aContentType, int& aStatus);
    // The document root's file for the request, the same on both protocols.
    bool ServeFileUnderRoot(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);

    std::once_flag FTCPServerOnce;
    TwynWSHTTPCustomServer* FTCPServer = nullptr; // owned
    std::string FDocumentRoot;
    // The open root folder and the small files read from it lately (made on first use).
    std::shared_ptr<detail::TDocumentRootFiles> FDocumentRootFiles;
    std::once_flag FDocumentRootFilesOnce;
    std::mutex FPushPromiseLock;
    std::unique_ptr<TwynHTTP2PushPromiseList> FPushPromiseList; // FPushPromiseLock
};

} // namespace wyn
