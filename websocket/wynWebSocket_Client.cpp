/*
 * Connects a WebSocket client to its server, keeps the link alive and takes it down again. A
 * connect builds new TLS, proxy and log handlers around one reusable TCP client, may fetch a
 * session or wait for a token, and ends in the TCP client's connected event, which creates the
 * connection object and sends the handshake. The TCP client's read thread then feeds that
 * connection, whose callbacks lead back into the client's notifications. FActiveLock serialises
 * connecting and disconnecting, while FConnectionLock guards the pointer to the current
 * connection. Work the read thread cannot do to itself, such as disconnecting or following a
 * redirect, goes to worker threads.
 */
#include "websocket/wynWebSocket_Client.h"

#include <cctype>
#include <chrono>
#include <random>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynTCP_Client.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdConnectThroughHttpProxy.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIntercept.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdSocks.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/BestEffort.h"
#include "platform/rtl/Threads.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "transport/wynSSL_SChannel_Indy.h"
#include "webapi/wynHTTP_Client.h"
#include "websocket/wynWebSocket_Client_Rules.h"
#include "websocket/wynWebSocket_LoadBalancer_Message.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Option groups

void TwynWSOptionsClient::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynWSOptionsClient*>(Source)) {
        CleanDisconnect = s->CleanDisconnect;
        CloseTimeout = s->CloseTimeout;
        FragmentedMessages = s->FragmentedMessages;
        MaxMessageSize = s->MaxMessageSize;
        Origin = s->Origin;
        // Copied as stored; the leading slash is added by the copy's own Parameters() when it is
        // read.
        FParameters = s->FParameters;
        RaiseDisconnectExceptions = s->RaiseDisconnectExceptions;
        ValidateUTF8 = s->ValidateUTF8;
        return;
    }
    TPersistent::Assign(Source);
}

// Normalises on reading: an empty value becomes "/" and "chat?x=1" becomes "/chat?x=1". The result
// is stored back, so this getter writes to the object, and a second call finds the slash and
// changes nothing.
const std::string& TwynWSOptionsClient::Parameters() {
    if (FParameters.empty() || FParameters.front() != '/') FParameters = "/" + FParameters;
    return FParameters;
}

void TwynWSAuthenticationClient_Session::Assign(const TPersistent* Source) {
    TwynWSAuthentication_Switch::Assign(Source);
    if (auto* s = dynamic_cast<const TwynWSAuthenticationClient_Session*>(Source)) {
        ID = s->ID;
        Extensions = s->Extensions;
        Protocols = s->Protocols;
    }
}

void TwynWSAuthenticationClient_Token::Assign(const TPersistent* Source) {
    TwynWSAuthentication_Token::Assign(Source);
    // The token sources hold a plain pointer to their component, so after the copy both groups
    // refer to the same token component.
    if (auto* s = dynamic_cast<const TwynWSAuthenticationClient_Token*>(Source)) {
        FOAuth = s->FOAuth;
        FJWT = s->FJWT;
    }
}

TwynWSAuthenticationClient_Options::TwynWSAuthenticationClient_Options()
    : FURL(std::make_unique<TwynWSAuthenticationClient_URL>()),
      FSession(std::make_unique<TwynWSAuthenticationClient_Session>()),
      FBasic(std::make_unique<TwynWSAuthenticationClient_Basic>()),
      FToken(std::make_unique<TwynWSAuthenticationClient_Token>()) {}

TwynWSAuthenticationClient_Options::~TwynWSAuthenticationClient_Options() = default;

void TwynWSAuthenticationClient_Options::Assign(const TPersistent* Source) {
    TwynWSAuthentication_Options::Assign(Source);
    if (auto* s = dynamic_cast<const TwynWSAuthenticationClient_Options*>(Source)) {
        User = s->User;
        Password = s->Password;
        // The nested groups are assigned into the objects this one already owns; the pointers are
        // not exchanged, so references handed out earlier by the accessors stay valid.
        FURL->Assign(s->FURL.get());
        FSession->Assign(s->FSession.get());
        FBasic->Assign(s->FBasic.get());
        FToken->Assign(s->FToken.get());
    }
}

TwynWSLoadBalancerClient_Options::TwynWSLoadBalancerClient_Options()
    : FServers(std::make_unique<TStringList>()) {}

TwynWSLoadBalancerClient_Options::~TwynWSLoadBalancerClient_Options() = default;

void TwynWSLoadBalancerClient_Options::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynWSLoadBalancerClient_Options*>(Source)) {
        Enabled = s->Enabled;
        Host = s->Host;
        Port = s->Port;
        FServers->Assign(s->FServers.get());
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------------
// Client connection

TwynWSConnectionClient::TwynWSConnectionClient()
    : FOptions(std::make_unique<TwynWSOptionsClient>()),
      FAuthentication(std::make_unique<TwynWSAuthenticationClient_Options>()) {
    // RFC 6455 requires a client to mask every frame it sends; a server has to fail the connection
    // on an unmasked one.
    Masked = true;
}

TwynWSConnectionClient::~TwynWSConnectionClient() = default;

// Asks whichever of the two known TLS handlers is in use. An unbound connection, a plain socket or
// an application's handler of another type gives an empty string, which DoInitialize treats as "no
// HTTP/2".
std::string TwynWSConnectionClient::ALPNProtocol() {
    TIdTCPConnection* tcp = GetTCPConnection();
    TIdIOHandler* handler = tcp ? tcp->IOHandler() : nullptr;
    if (auto* ossl = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(handler)) return ossl->GetALPNProtocol();
    if (auto* sch = dynamic_cast<TwynIdSSLIOHandlerSocketSChannel*>(handler)) return sch->GetALPNProtocol();
    return {};
}

detail::TwynWSClientRequest TwynWSConnectionClient::Request() {
    detail::TwynWSClientRequest r;
    r.Host = Host;
    r.Port = Port;
    r.Parameters = Options().Parameters();
    r.Origin = Options().Origin;
    r.Protocols = Protocols;
    TwynWSAuthenticationClient_Options& auth = Authentication();
    // Both switches are needed: SendCredentials carries the client's FCredentialsAllowed, which
    // goes off when a redirect leads to another host, even though authentication stays enabled.
    r.Authentication = auth.Enabled && SendCredentials;
    r.Basic = auth.Basic().Enabled;
    r.User = auth.User;
    r.Password = auth.Password;
    r.Token = auth.Token().Enabled;
    r.AuthName = auth.Token().AuthName;
    r.AuthToken = auth.Token().AuthToken;
    // A pointer into this connection, not a copy: the returned request must not outlive the
    // connection.
    r.Extensions = &Extensions();
    return r;
}

// Starts the handshake that fits the transport. Raw TCP has none and is enabled at once; the other
// two are completed later by DoHandshake on the read thread. FInitialized is set after the opening
// bytes are written, since DoHandshake leaves input alone until then and so never checks an answer
// before FKey is in place.
void TwynWSConnectionClient::DoInitialize(TIdTCPConnection* aConnection) {
    BindWSConnectionTCP(this, aConnection);
    if (Transport() == trpTCP) {
        SetEnabled(true);
        FInitialized = true;
        if (OnEnabled) OnEnabled(this);
        return;
    }
    if (Transport() == trpRFC8441) {
        if (ALPNProtocol() == "h2") {
            // Set before the framers are first made and before the reading thread may look at them.
            HTTP2ClientSide = true;
            // HTTP/2 wants the preface as the client's first bytes, directly followed by SETTINGS.
            // The CONNECT is not sent here, because only the peer's own SETTINGS tell whether it
            // accepts one that opens a WebSocket; ReadRFC8441Answer sends it once they are in.
            WriteHTTP2Preface();
            DoHTTP2WriteSettings();
            FInitialized = true;
            return;
        }
        // Without "h2" from ALPN the server speaks HTTP/1.1: the RFC 6455 upgrade is the way in.
        SetTransport(trpRFC6455);
    }
    WriteUpgradeRequest();
    FInitialized = true;
}

namespace {

// "name = value" becomes the "name: value" the HTTP/2 encoder takes, the name in lower case as HTTP/2
// requires; a line already in that form is kept.
std::string HTTP2HeaderLine(const std::string& aLine) {
    // "Sec-WebSocket-Version = 13" has its separator at 21, so the name is the first 21 characters
    // in lower case, the value starts at 24, and the result is "sec-websocket-version: 13". Only
    // the first separator counts; a further " = " stays part of the value.
    const size_t at = aLine.find(" = ");
    if (at == std::string::npos) return aLine;
    std::string name = aLine.substr(0, at);
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name + ": " + aLine.substr(at + 3);
}

} // namespace

void TwynWSConnectionClient::BuildRFC8441Headers() {
    TStringList& lines = HeadersResponse();
    detail::BuildRFC8441Headers(Request(), lines);
    // The handler gets the connection's own HeadersResponse list before anything is sent, so lines
    // it adds or changes go out with the request.
    if (OnHandshake) OnHandshake(this, lines);
}

// Runs again for each batch of input until the connection is enabled, and goes as far as the
// arrived frames allow: first the peer's SETTINGS, then sending CONNECT once, then the status of
// the answer. Returning early means "not there yet"; a peer that refuses or gives up raises
// instead, so that the handshake does not wait for an answer that cannot come.
void TwynWSConnectionClient::ReadRFC8441Answer() {
    DoHTTP2Read();
    // An HTTP/2 error of the peer's was answered with GOAWAY and the connection is gone.
    if (Disconnected()) return;
    if (!FRFC8441ConnectSent) {
        if (!PeerSettingsReceived()) {
            if (PeerGoAway()) throw TwynWSException("Invalid Frame Type.");
            return;
        }
        if (!PeerEnableConnectProtocol())
            throw TwynWSException("Error reading Frame Settings: connect is not enabled.");
        BuildRFC8441Headers();
        const TStringList& built = HeadersResponse();
        // Converted into a list of its own, so HeadersResponse keeps the "name = value" form the
        // handshake handler saw.
        TStringList lines;
        for (int i = 0; i < built.Count(); ++i)
            lines.Add(HTTP2HeaderLine(built[i]));
        WriteRFC8441Connect(lines);
        FRFC8441ConnectSent = true;
    }
    const int32_t status = RFC8441AnswerStatus();
    if (status == 0) {
        // The peer gave up on the stream or the connection without answering.
        if (PeerGoAway() || RFC8441ConnectReset()) throw TwynWSException("Invalid Frame Type.");
        return;
    }
    // A 200 that ends its stream began none: there is nothing to carry the frames.
    if (status != 200 || RFC8441StreamIdentifier() == 0)
        throw TwynWSException("Error reading Frame Headers: status <> 200");
    TStringList answer;
    RFC8441AnswerHeaders(answer);
    // HTTP/2 carries header names in lower case, hence the spelling of both lookups.
    Protocol = answer.Values("sec-websocket-protocol");
    DecodeHandshakeExtensions(answer.Values("sec-websocket-extensions"));
    SetEnabled(true);
    if (OnEnabled) OnEnabled(this);
}

void TwynWSConnectionClient::WriteUpgradeRequest() {
    // A new key for each request, kept because DoHandshake has to check the server's answer
    // against it.
    FKey = detail::NewHandshakeKey();
    TStringList& lines = HeadersResponse();
    detail::BuildUpgradeRequest(Request(), FKey, lines);
    if (OnHandshake) OnHandshake(this, lines);
    const std::string bytes = detail::UpgradeRequestBytes(lines);
    // One write of the whole request, outside the frame writers' buffer, so that the traffic log records
    // it (credentials masked) as the plain text it is.
    WriteBytes(TBytes(bytes.begin(), bytes.end()));
}

// Reads the HTTP/1.1 answer to the upgrade, or passes on to the HTTP/2 variant. It may be called
// many times before the answer is complete, and input that arrives before DoInitialize has
// finished simply stays in the buffer.
void TwynWSConnectionClient::DoHandshake() {
    if (!FInitialized.load()) return;
    if (Transport() == trpRFC8441) {
        ReadRFC8441Answer();
        return;
    }
    TIdTCPConnection* tcp = GetTCPConnection();
    TIdIOHandler* handler = tcp ? tcp->IOHandler() : nullptr;
    if (handler == nullptr) return;
    TIdBuffer& input = handler->InputBuffer();
    if (input.Empty()) return;
    const std::string bytes = input.Peek();
    // FAnswer keeps its state between calls, so a head split over several reads is put together
    // here. If 300 bytes wait and the head ends after 290 of them, used is 290 and 10 bytes
    // remain.
    const size_t used = FAnswer.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // What follows the answer's head (a first frame in the same segment) stays for the frame reader.
    input.Remove(used);
    if (!FAnswer.Done()) return;
    const detail::TwynWSHandshakeOutcome out = detail::CheckHandshakeAnswer(FAnswer.Lines(), FKey, Protocols);
    if (out.Redirect) {
        if (!OnRedirect) throw TwynWSException("Redirect to: " + out.Location);
        // The client follows with a connection of its own; this one was never connected.
        FNotifyDisconnection = false;
        OnRedirect(this, out.Location);
        return;
    }
    // Protocol and extensions are settled before SetEnabled: a thread polling Enabled() in Connect
    // may send as soon as it turns true, and its frames depend on the negotiated extensions.
    Protocol = out.Protocol;
    DecodeHandshakeExtensions(out.Extensions);
    SetEnabled(true);
    if (OnEnabled) OnEnabled(this);
}

// The pass that completes an HTTP/2 handshake may have read the first WebSocket bytes off the
// socket along with the answer. They now wait inside the stream, where no new socket input would
// announce them, so a second pass takes them at once. Later passes start out enabled and skip
// this.
void TwynWSConnectionClient::DoReadData(bool aRequireMask) {
    const bool enabled = Enabled();
    TwynWSConnection_Indy::DoReadData(aRequireMask);
    if (!enabled && Enabled() && Transport() == trpRFC8441 && RFC8441InputWaiting())
        TwynWSConnection_Indy::DoReadData(aRequireMask);
}

void TwynWSConnectionClient::DecodeHandshakeExtensions(const std::string& aExtensions) {
    // An answer this side cannot take fails the handshake like any other.
    try {
        Extensions().DecodeExtensions(aExtensions);
    } catch (const TwynWSException&) {
        throw;
    } catch (const Exception& e) {
        // Other library errors are turned into TwynWSException, keeping their message, so that
        // callers see one type for a failed handshake.
        throw TwynWSException(e.Message());
    }
}

void TwynWSConnectionClient::BeforeDisconnect() {
    // The exchange lets the event through once per connection, although Disconnect and
    // DisconnectHook both come by here and may run on different threads.
    if (!FBeforeDisconnect.exchange(true) && OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TwynWSConnectionClient::Disconnect(int32_t aCloseCode) {
    BeforeDisconnect();
    TwynWSConnection_Indy::Disconnect(aCloseCode);
}

void TwynWSConnectionClient::DisconnectHook() {
    BeforeDisconnect();
    TwynWSConnection_Indy::DisconnectHook();
}

// ---------------------------------------------------------------------------------------------------
// Workers

namespace {

// The client whose read thread runs the current code, if any.
thread_local const TwynWSClient* tReadingClient = nullptr;

// Marks the current thread as reading for a client while the scope lives. The former value is put
// back on every way out, exceptions included, so nested scopes keep the outer mark. SetActive
// relies on this mark to hand its work to a worker.
class TReadingScope {
public:
    explicit TReadingScope(const TwynWSClient* aClient) : FPrevious(tReadingClient) {
        tReadingClient = aClient;
    }
    ~TReadingScope() { tReadingClient = FPrevious; }

private:
    const TwynWSClient* FPrevious;
};

} // namespace

// Connects on a worker thread and returns at once. The worker uses the bare client pointer, which
// holds because destruction joins the workers before the client goes.
void TClientThread::Start(TwynWSClient* aClient) {
    if (aClient == nullptr || aClient->FDestroying.load()) return;
    // From now on the watchdog reconnects through a worker instead of queueing the connect to the
    // main thread.
    aClient->FThreadStart = true;
    aClient->RunWorker([aClient] { aClient->SetActive(true); });
}

void TClientThread::Stop(TwynWSClient* aClient) {
    if (aClient == nullptr || aClient->FDestroying.load()) return;
    aClient->RunWorker([aClient] { aClient->SetActive(false); });
}

void TClientThread::Redirect(TwynWSClient* aClient) {
    if (aClient == nullptr || aClient->FDestroying.load()) return;
    aClient->RunWorker([aClient] { aClient->FollowRedirect(); });
}

// Runs aWork on a thread of its own and records it for joining. FDestroying is tested under the
// lock: destruction sets the flag before it collects the list, so a new worker is either in that
// list or refused here.
void TwynWSClient::RunWorker(std::function<void()> aWork) {
    std::lock_guard<std::mutex> hold(FWorkersLock);
    if (FDestroying.load()) {
        // The refused work may have been a redirect, whose FollowRedirect would have cleared this
        // mark itself.
        FRedirecting = false;
        return;
    }
    // Finished workers are collected here, so a long-lived client keeps no list of dead threads.
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
        // Done is set as the thread's last step, so this join returns almost at once.
        if (it->Done->load()) {
            it->Thread.join();
            it = FWorkers.erase(it);
        } else {
            ++it;
        }
    }
    // Shared between the thread and its list entry, because either may go first: entries move when
    // the vector grows, and a detached thread outlives its entry.
    auto done = std::make_shared<std::atomic<bool>>(false);
    FWorkers.push_back({std::thread([work = std::move(aWork), done] {
                            try {
                                work();
                            } catch (...) {
                                // An exception leaving a thread's body would end the process.
                            }
                            done->store(true);
                        }),
                        done});
}

// Joins the recorded workers, and with aAll repeats until no new ones have been added meanwhile.
// The list is swapped out first and joined without the lock, since a running worker may itself
// call RunWorker and would otherwise wait for the lock while this thread waits for the worker.
void TwynWSClient::JoinWorkers(bool aAll) {
    for (;;) {
        std::vector<TWorker> workers;
        {
            std::lock_guard<std::mutex> hold(FWorkersLock);
            workers.swap(FWorkers);
        }
        if (workers.empty()) return;
        for (auto& w : workers) {
            // A worker that ends up destroying the client reaches its own entry here. A thread
            // cannot join itself, so it is let go.
            if (w.Thread.get_id() == std::this_thread::get_id())
                w.Thread.detach();
            else
                w.Thread.join();
        }
        if (!aAll) return;
    }
}

bool TwynWSClient::OnReadThread() const {
    return tReadingClient == this;
}

// ---------------------------------------------------------------------------------------------------
// Client: construction

TwynWSClient::TwynWSClient(TComponent* aOwner)
    : TwynWSComponent_Client_Indy(aOwner), FProxy(std::make_unique<TwynWSProxy_Options>()),
      FAuthentication(std::make_unique<TwynWSAuthenticationClient_Options>()),
      FLoadBalancer(std::make_unique<TwynWSLoadBalancerClient_Options>()),
      FOptions(std::make_unique<TwynWSOptionsClient>()),
      FQueueOptions(std::make_unique<TwynWSQueueClient_Options>()) {
    Port = 80;
    TLS = false;
    Extensions().SetMode(appClient);
    WatchDog().Interval = 10;
    Specifications().Drafts().Hixie76 = false;
}

TwynWSClient::~TwynWSClient() {
    // Normally done by BeforeDestruction already.
    FDestroying = true;
    JoinWorkers(true);
    TObject::Free(FTCPClient.exchange(nullptr));
    FreeAndNil(FHandlerSSL);
}

// The order matters. FDestroying makes the event handlers return early and stops new workers; the
// workers are then joined without FActiveLock, because one inside SetActive needs that lock to
// finish. Only when they and the token's reports are through is the lock taken and the connection
// torn down.
void TwynWSClient::BeforeDestruction() {
    FDestroying = true;
    // A watchdog reconnect queued to the main thread must not find this client gone.
    TThread::RemoveQueued(this);
    JoinWorkers(true);
    UnbindToken();
    {
        std::lock_guard<std::recursive_mutex> hold(FActiveLock);
        FWatchDogEnabled = false;
        // The read thread may be stalled in a send (an echo to a peer that does not read): woken
        // first, since the TCP client's disconnect waits for that thread.
        if (auto* c = dynamic_cast<TwynWSConnection_Indy*>(Connection().get())) c->WakeStalledWriter();
        if (FTCPClient) {
            RunTeardownStep([&] { FTCPClient.load()->Disconnect(false); });
        }
        std::lock_guard<std::mutex> conn(FConnectionLock);
        // Others may still hold the connection through its shared pointer, so it has to forget the
        // socket before the TCP client is freed.
        if (auto* c = dynamic_cast<TwynWSConnectionClient*>(FWSConnection.get())) c->ReleaseSocket();
        FWSConnection.reset();
    }
    // The timers go (with their handlers) before what those handlers reach: the TCP client.
    TwynWSComponent_Client_Indy::BeforeDestruction();
    if (TwynWSCustomClient* tcp = FTCPClient.exchange(nullptr)) {
        // Intercept and IO handler belong to this client's members, not to the TCP client; it lets
        // go of them before either side is freed.
        tcp->SetIntercept(nullptr);
        tcp->SetIOHandler(nullptr);
        TObject::Free(tcp);
    }
    FreeAndNil(FHandlerSSL);
    FProxyIOHandler.reset();
    FProxyHTTP.reset();
    FProxySocks.reset();
}

TwynWSSpecifications& TwynWSClient::Specifications() {
    TwynWSSpecifications& specs = TwynWSComponent::Specifications();
    // The client never speaks Hixie-76.
    specs.Drafts().Hixie76 = false;
    return specs;
}

std::string TwynWSClient::Protocol() {
    std::string list;
    GetProtocolsList(list);
    return list;
}

// Takes over target, transport and path for the next connect; a running connection keeps the
// copies it was given. Parsing comes first, so a URL that raises leaves the previous settings as
// they were.
void TwynWSClient::SetURL(const std::string& Value) {
    const detail::TwynWSClientURL url = detail::ParseClientURL(Value);
    std::lock_guard<std::recursive_mutex> hold(FActiveLock);
    FURL = Value;
    Host = url.Host;
    Port = url.Port;
    TLS = url.TLS;
    Specifications().RFC6455 = url.RFC6455;
    Options().SetParameters(url.Parameters);
    // The application names its target: its credentials are meant for it.
    FCredentialsAllowed = true;
}

// Returns a counted reference, which is why callers keep it in a local: another thread may drop
// FWSConnection at any moment, and the local keeps the object alive until the caller is done.
TwynWSConnectionPtr TwynWSClient::Connection() {
    std::lock_guard<std::mutex> hold(FConnectionLock);
    return FWSConnection;
}

// While designing or loading, this is the stored wish; at run time, whether a connection object
// exists. That is already so during the handshake, so true does not yet mean that messages can be
// sent.
bool TwynWSClient::Active() {
    if (IsDesigning() || IsLoading()) return FActive;
    return Connection() != nullptr;
}

void TwynWSClient::Loaded() {
    TwynWSComponent_Client_Indy::Loaded();
    // During loading SetActive only recorded the value, as host, port and options may not have
    // been read yet. With everything in place the recorded wish is carried out.
    if (!IsDesigning() && FActive != Active()) SetActive(FActive);
}

bool TwynWSClient::Connected() {
    // No connect lock here: an event handler on the read thread may ask while a disconnect waits for
    // that thread.
    TwynWSCustomClient* tcp = FTCPClient.load();
    return tcp != nullptr && tcp->Connected();
}

// Creates the TCP client on the first connect and reuses it for later ones; only its handlers are
// replaced then. The callbacks are wired before the pointer is published, since other threads read
// FTCPClient without a lock.
TwynWSCustomClient& TwynWSClient::TCPClientOrNew() {
    if (FTCPClient) return *FTCPClient.load();
    auto* tcp = new TwynWSCustomClient(nullptr);
    tcp->OnConnected = [this](TObject*) { OnClientConnectEvent(); };
    tcp->OnStatus = [this](TObject*, TIdStatus aStatus, const std::string&) {
        if (aStatus == hsDisconnected && !FDestroying.load()) ConnectionGone();
    };
    tcp->OnThread = [this](TObject*) { ReadThreadCycle(); };
    tcp->OnRead = [this](TObject*) { ReadStep(); };
    tcp->OnReadException = [this](const Exception& E) { ReadException(E); };
    FTCPClient = tcp;
    return *tcp;
}

// ---------------------------------------------------------------------------------------------------
// Client: connect

void TwynWSClient::SetActive(bool Value) {
    // At run time this connects or disconnects on the calling thread, except on the read thread,
    // where the work is handed over and the call returns before it is done.
    if (FDestroying.load() || IsDestroying()) return;
    if (IsDesigning() || IsLoading()) {
        FActive = Value;
        return;
    }
    // The read thread must not connect or disconnect itself: that frees what it stands on.
    if (OnReadThread()) {
        if (Value)
            TClientThread::Start(this);
        else
            TClientThread::Stop(this);
        return;
    }
    // The lock is recursive because application events such as OnBeforeConnect run under it and
    // may call SetURL, which takes it again.
    std::lock_guard<std::recursive_mutex> hold(FActiveLock);
    if (Value) {
        TwynWSComponent_WSClient::SetActive(true);
        // A connect requested here starts a new count of redirects. FollowRedirect calls DoConnect
        // directly, so that its count goes on.
        FRedirects = 0;
        DoConnect(false);
    } else {
        DoDisconnect();
    }
}

void TwynWSClient::Start() {
    if (FDestroying.load() || IsDestroying()) return;
    TClientThread::Start(this);
}

void TwynWSClient::Stop() {
    if (FDestroying.load() || IsDestroying()) return;
    TClientThread::Stop(this);
}

// Ends a failed attempt: the flag goes first, so that a waiting Connect gives up and the watchdog
// timer no longer skips its turn; then the error is reported, and the watchdog starts if it still
// may.
void TwynWSClient::ConnectFailed(const std::string& aMessage, const Exception* E) {
    FConnecting = false;
    if (FDestroying.load()) return;
    TwynWSConnectionPtr conn = Connection();
    DoException(conn.get(), aMessage, E);
    if (WatchDogMayRun()) StartWatchDog();
}

// Attempts below 1 means no limit. With Attempts 3, two used attempts still allow another and
// three do not. FWatchDogEnabled is cleared by DoDisconnect, so a disconnect the application asked
// for is not followed by a reconnect.
bool TwynWSClient::WatchDogMayRun() {
    // Once the attempts are used up the watchdog stays released until a connect succeeds.
    const int32_t attempts = WatchDog().Attempts;
    return FWatchDogEnabled.load() && (attempts < 1 || FWatchDogAttempts < attempts);
}

// Prepares the TCP client and opens the connection, or stops halfway to wait for a token. Callers
// hold FActiveLock. A call while a token is awaited, a connection exists or TCP is connected does
// nothing. Errors from the preparation, the lookups or the TCP connect do not reach the caller but
// end in ConnectFailed.
void TwynWSClient::DoConnect(bool /*aRedirect*/) {
    if (FDestroying.load()) return;
    if (FTokenWanted.load() || Connection() != nullptr) return;
    if (FTCPClient && FTCPClient.load()->Connected()) return;
    try {
        StopHeartBeatTimeout();
        StopHeartBeat();
        TwynWSCustomClient& tcp = TCPClientOrNew();
        // The last connection's read thread may still be on its way out (a peer that closed after a
        // redirect): it must be off the handlers before they go.
        tcp.Disconnect(false);
        // A fresh way to the server on every connect: handlers and proxies of the last one go.
        tcp.SetIntercept(nullptr);
        tcp.SetIOHandler(nullptr);
        FreeAndNil(FHandlerSSL);
        FProxyIOHandler.reset();
        FProxyHTTP.reset();
        FProxySocks.reset();

        // Fires before Host, Port, TLS and the proxy settings are used, so a handler can still
        // change them for this connect.
        if (OnBeforeConnect) OnBeforeConnect(this);
        InitializeTLSHandler();
        if (LoadBalancer().Enabled) GetLoadBalancerServer();

        // Set only here, because GetLoadBalancerServer may have just replaced Host and Port.
        tcp.SetHost(Host);
        tcp.SetPort(TIdPort(Port));
        tcp.SetBoundIP(BoundIP);
        tcp.SetBoundPort(BoundPort);
        tcp.SetBoundPortMax(BoundPortMax);
        tcp.SetBoundPortMin(BoundPortMin);
        tcp.SetUseNagle(UseNagle);
        tcp.SetIPVersion(IPVersion);
        tcp.SetConnectTimeout(ConnectTimeout);
        // The 100 ms apply only when all three conditions hold: no RFC 6455, a ReadTimeout left at
        // -1, and TLS 1.3 chosen. A ReadTimeout of 5000 is passed on as 5000.
        const bool plainTLS13 =
            !Specifications().RFC6455 && ReadTimeout == -1 && TLSOptions().Version == tls1_3;
        tcp.SetReadTimeout(plainTLS13 ? 100 : ReadTimeout);
        // The process-wide value is what sockets closed elsewhere use; this client's own socket takes
        // its own value, so two clients do not take each other's.
        GStack().SetLingerState(LingerState);
        tcp.SetLingerState(LingerState);
        if (FHandlerSSL) tcp.SetIOHandler(FHandlerSSL);
        ConfigureProxy();
        if (TLS && FHandlerSSL) FHandlerSSL->SetURIToCheck("http://" + detail::HostForURL(Host));
        ConfigureIntercepts();

        // Taken from the option on each connect, as DoDisconnect clears the flag. ConnectFailed
        // and DoEventDisconnect go by this flag, not by the option.
        FWatchDogEnabled = WatchDog().Enabled;

        TwynWSAuthenticationClient_Options& auth = Authentication();
        // After a redirect to another host no token is requested, no session is opened and no name
        // or password enters the path, since those credentials were meant for the first host.
        if (auth.Enabled && FCredentialsAllowed) {
            TwynWSAuthTokenSource source = TokenSource();
            if (auth.Token().Enabled && source) {
                // The TCP connect follows the token; a disconnect meanwhile cancels it.
                FTokenWanted = true;
                // FTokenWanted is set and the events are bound before Start, because the token may
                // be reported at once from another thread, and OnAuthTokenEvent drops one that is
                // not wanted.
                BindToken(source);
                if (source.Start) source.Start();
                return;
            }
            if (auth.Session().Enabled) {
                if (DoSessionAuthentication())
                    Options().SetParameters(detail::SessionAuthenticationPath(auth.Session().ID));
            } else if (auth.URL().Enabled && !auth.Basic().Enabled) {
                // With Basic the credentials travel in the header and the application's path stays.
                Options().SetParameters(detail::URLAuthenticationPath(auth.User, auth.Password));
            }
        }
        StartTCPConnect();
    } catch (const Exception& E) {
        ConnectFailed(E.Message(), &E);
    } catch (const std::exception& E) {
        ConnectFailed(E.what(), nullptr);
    }
}

// FConnecting tells a waiting Connect to go on waiting, and the watchdog to hold off, while no
// connection object exists yet. If the TCP connect raises, the flag stays set until ConnectFailed
// clears it.
void TwynWSClient::StartTCPConnect() {
    FConnecting = true;
    FTCPClient.load()->Connect();
    FConnecting = false;
}

// OAuth takes precedence when both sources are set. With neither, the result tests false and
// DoConnect goes on without waiting for a token.
TwynWSAuthTokenSource TwynWSClient::TokenSource() {
    const TwynWSAuthenticationClient_Token& token = Authentication().Token();
    if (token.OAuth()) return token.OAuth();
    return token.JWT();
}

// Hooks this client to the token component. The same component bound again only gets its handlers
// renewed; a different one replaces the old, which is unhooked first. The free notification lets
// Notification forget the component when it is destroyed before this client.
void TwynWSClient::BindToken(const TwynWSAuthTokenSource& aSource) {
    aSource.Component->SetAuthTokenEvents(
        [this](TObject* s, const std::string& t, const std::string& k, const std::string& d) {
            OnAuthTokenEvent(s, t, k, d);
        },
        [this](TObject* s, const std::string& e, const std::string& ed, const std::string& d) {
            OnAuthTokenErrorEvent(s, e, ed, d);
        });
    TwynHTTPComponentClientAuthToken_Base* old = FBoundToken.exchange(aSource.Component);
    if (old == aSource.Component) return;
    if (old) {
        old->SetAuthTokenEvents(nullptr, nullptr);
        RemoveFreeNotification(old);
    }
    FreeNotification(aSource.Component);
}

void TwynWSClient::UnbindToken() {
    // The exchange makes a repeated call harmless, since disconnecting and destruction both
    // unbind.
    TwynHTTPComponentClientAuthToken_Base* bound = FBoundToken.exchange(nullptr);
    if (!bound) return;
    // This waits for a report that the component's thread is making right now.
    bound->SetAuthTokenEvents(nullptr, nullptr);
    RemoveFreeNotification(bound);
}

void TwynWSClient::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) {
        TwynHTTPComponentClientAuthToken_Base* bound = FBoundToken.load();
        // Cleared only if it still points to the component being removed, because another thread
        // may have bound a different one since the load. The dying component itself is not called
        // any more.
        if (bound && AComponent == bound) FBoundToken.compare_exchange_strong(bound, nullptr);
        TwynWSAuthenticationClient_Token& token = Authentication().Token();
        if (token.OAuth().Component && AComponent == token.OAuth().Component) token.SetOAuth(nullptr);
        if (token.JWT().Component && AComponent == token.JWT().Component) token.SetJWT(nullptr);
    }
    TwynWSComponent_Client_Indy::Notification(AComponent, Operation);
}

// The second half of a connect that needs a token: DoConnect has set up host, handlers and proxy
// and returned, and this stores the token and opens TCP. OnClientConnectEvent later copies name
// and token into the connection, whose Request() reads them from there. An empty token counts as
// an error.
void TwynWSClient::OnAuthTokenEvent(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                    const std::string& Data) {
    if (Token.empty()) {
        OnAuthTokenErrorEvent(Sender, "OAuth Error", "Token is empty", Data);
        return;
    }
    // A disconnect may hold the lock while it unbinds these events (which waits for this report):
    // give up once the token is no longer wanted.
    std::unique_lock<std::recursive_mutex> hold(FActiveLock, std::defer_lock);
    while (!hold.try_lock()) {
        if (!FTokenWanted.load() || FDestroying.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Tested again under the lock, because a disconnect may have completed between the last failed
    // try and this one.
    if (!FTokenWanted.load() || FDestroying.load()) return;
    // Under way from here on without a gap, so that a caller waiting in Connect keeps waiting.
    FConnecting = true;
    FTokenWanted = false;
    Authentication().Token().AuthName = TokenType;
    Authentication().Token().AuthToken = Token;
    if (FTCPClient && FTCPClient.load()->Connected()) return;
    try {
        StartTCPConnect();
    } catch (const Exception& E) {
        ConnectFailed(E.Message(), &E);
    }
}

void TwynWSClient::OnAuthTokenErrorEvent(TObject*, const std::string& Error,
                                         const std::string& ErrorDescription, const std::string&) {
    // With the flag down a later connect can ask for a token again; DoConnect does nothing while
    // it is up.
    FTokenWanted = false;
    if (FDestroying.load()) return;
    const std::string text = Trim(Error + " " + ErrorDescription);
    DoException(nullptr, text, nullptr);
}

// Returns the IO handler that will carry TLS. One supplied by OnSSLGetHandler is used as it is,
// with none of the TLS options applied; otherwise the options choose between SChannel and OpenSSL.
// Either way it ends in FHandlerSSL and is freed at the next connect, so an application must
// supply a new one each time.
TIdSSLIOHandlerSocketBase* TwynWSClient::DoGetSSLHandler(TwsSSLHandler aType) {
    TIdSSLIOHandlerSocketBase* handler = nullptr;
    if (OnSSLGetHandler) OnSSLGetHandler(this, aType, handler);
    if (handler == nullptr) {
        TwynWSTLS_Options& tls = TLSOptions();
        if (tls.IOHandler == iohSChannel) {
            auto* sch = new TwynIdSSLIOHandlerSocketSChannel(nullptr);
            sch->SetPassThrough(false);
            sch->SetTLSVersion(tls.Version);
            TwynSChannelCertificate& cert = sch->Certificate();
            cert.VerifyCertificate = tls.VerifyCertificate;
            cert.CertHash = tls.SChannel_Options().CertHash;
            cert.CertStorePath = tls.SChannel_Options().CertStorePath;
            cert.CertStoreName = tls.SChannel_Options().CertStoreName;
            cert.CertFile = tls.CertFile;
            cert.CertFilePassword = tls.Password;
            sch->SetCipherList(tls.SChannel_Options().CipherList);
            sch->ALPNProtocols().Assign(&tls.ALPNProtocols());
            handler = sch;
        } else {
            ApplyOpenSSLOptions(tls.OpenSSL_Options());
            auto* ossl = new TwynIdSSLIOHandlerSocketOpenSSL(nullptr);
            ossl->SetPassThrough(false);
            ApplyTLSOptions(tls, ossl->SSLOptions());
            ossl->ALPNProtocols().Assign(&tls.ALPNProtocols());
            // Asked for when the library needs it, so it answers with the password set at that
            // moment.
            ossl->OnGetPassword = [this](std::string& Password) { Password = TLSOptions().Password; };
            if (tls.VerifyCertificate)
                ossl->OnVerifyPeer = [this](TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError) {
                    // Starts from the library's own verdict, which stands when no event is
                    // assigned. An event can overrule it in both directions.
                    bool accept = AOk;
                    if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, Certificate, AOk, ADepth, AError, accept);
                    return accept;
                };
            handler = ossl;
        }
    }
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, handler);
    return handler;
}

// Brings FHandlerSSL in line with TLS: created when wanted and not there, freed when no longer
// wanted, otherwise left alone. That lets GetLoadBalancerServer call it again after a binding has
// switched TLS.
void TwynWSClient::InitializeTLSHandler() {
    if (TLS) {
        if (FHandlerSSL) return;
        if (Specifications().RFC8441) {
            TStringList& alpn = TLSOptions().ALPNProtocols();
            // The ALPN list is part of the lasting options, so the entry is added only when
            // missing; otherwise each reconnect would add another. Without it the server could not
            // choose HTTP/2, and DoInitialize would fall back to the HTTP/1.1 upgrade.
            if (alpn.IndexOf("h2") < 0) alpn.Add("h2");
        }
        FHandlerSSL = DoGetSSLHandler(sslClient);
    } else if (FHandlerSSL) {
        // Detached first, or the TCP client would keep a pointer to a freed handler.
        if (FTCPClient && FTCPClient.load()->IOHandler() == FHandlerSSL)
            FTCPClient.load()->SetIOHandler(nullptr);
        FreeAndNil(FHandlerSSL);
    }
}

// The proxy is attached to the IO handler, not to the TCP client. With TLS that is the TLS handler
// already made; a plain connection gets a stack handler created just for this.
void TwynWSClient::ConfigureProxy() {
    if (!Proxy().Enabled) return;
    TwynWSCustomClient& tcp = *FTCPClient.load();
    TIdIOHandlerSocket* handler = nullptr;
    if (TLS && FHandlerSSL) {
        handler = FHandlerSSL;
    } else {
        FProxyIOHandler = TOwned<TIdIOHandlerStack>(new TIdIOHandlerStack(nullptr));
        handler = FProxyIOHandler.get();
    }
    tcp.SetIOHandler(handler);
    TIdCustomTransparentProxy* proxy = nullptr;
    if (Proxy().ProxyType == pxyHTTP) {
        FProxySocks.reset();
        FProxyHTTP = TOwned<TIdConnectThroughHttpProxy>(new TIdConnectThroughHttpProxy(nullptr));
        FProxyHTTP->SetEnabled(true);
        proxy = FProxyHTTP.get();
    } else {
        FProxyHTTP.reset();
        FProxySocks = TOwned<TIdSocksInfo>(new TIdSocksInfo(nullptr));
        // An empty user name selects SOCKS without authentication.
        FProxySocks->Authentication = Proxy().Username.empty() ? saNoAuthentication : saUsernamePassword;
        // Each type other than HTTP, SOCKS4 and SOCKS4A is treated as SOCKS5.
        FProxySocks->Version = Proxy().ProxyType == pxySocks4    ? svSocks4
                               : Proxy().ProxyType == pxySocks4A ? svSocks4A
                                                                 : svSocks5;
        proxy = FProxySocks.get();
    }
    proxy->Host = Proxy().Host;
    proxy->Port = TIdPort(Proxy().Port);
    proxy->Username = Proxy().Username;
    proxy->Password = Proxy().Password;
    handler->SetTransparentProxy(proxy);
}

// Puts throttler and traffic log in the TCP client's path. Both objects are made on first use and
// kept over reconnects. When both are wanted they form a chain: the TCP client sees the throttler,
// and the throttler passes on to the log.
void TwynWSClient::ConfigureIntercepts() {
    TwynWSCustomClient& tcp = *FTCPClient.load();
    const bool throttle = Throttle().Enabled;
    const bool log = LogFile().Enabled && !LogFile().FileName.empty();
    if (throttle) {
        if (!FInterceptThrottle)
            FInterceptThrottle = TOwned<TIdInterceptThrottler>(new TIdInterceptThrottler(nullptr));
        FInterceptThrottle->SetBitsPerSec(Throttle().BitsPerSec);
        // The throttler outlives a connect and may still point to the log of the last one, which
        // may be switched off by now.
        FInterceptThrottle->SetIntercept(nullptr);
    }
    if (log) {
        if (!FInterceptLogFile) {
            FInterceptLogFile = TOwned<TwynWSIdLogFileClient>(new TwynWSIdLogFileClient(nullptr));
            FInterceptLogFile->SetReplaceCRLF(false);
        }
        // A log that is already running keeps its file; a changed name is taken up only while it
        // is inactive.
        if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(LogFile().FileName);
        FInterceptLogFile->SetActive(LogFile().Enabled);
        FInterceptLogFile->UnMaskFrames = LogFile().UnMaskFrames;
    }
    if (throttle && log) {
        FInterceptThrottle->SetIntercept(FInterceptLogFile.get());
        tcp.SetIntercept(FInterceptThrottle.get());
    } else if (throttle) {
        tcp.SetIntercept(FInterceptThrottle.get());
    } else if (log) {
        tcp.SetIntercept(FInterceptLogFile.get());
    } else {
        tcp.SetIntercept(nullptr);
    }
}

namespace {

// A client for the lookups the connect makes before it connects: the component's proxy and TLS
// settings, 10 s to answer.
std::unique_ptr<TwynIdHTTP> LookupClient(TwynWSClient& aClient) {
    auto http = std::make_unique<TwynIdHTTP>(nullptr);
    if (aClient.Proxy().Enabled) http->SetProxy(aClient.Proxy());
    http->SetTLSOptions(aClient.TLSOptions());
    http->SetReadTimeout(10000);
    http->Request().UserAgent = kwynUserAgent;
    return http;
}

} // namespace

std::string TwynWSClient::GetSessionURL() {
    const TwynWSAuthenticationClient_Options& auth = Authentication();
    return std::string(TLS ? "https://" : "http://") + detail::HostForURL(Host) + ":" + IntToStr(Port) +
           "/wyn/req/auth/session/" + EncodeURLPathComponent(auth.User) + "/" +
           EncodeURLPathComponent(auth.Password);
}

// Expects one value per line: ID, extensions, protocols. Three lines or more fill the session, and
// lines after the third are ignored.
bool TwynWSClient::ReadSessionResponse(const std::string& aResponse) {
    const std::vector<std::string> lines = detail::SplitLines(aResponse);
    TwynWSAuthenticationClient_Session& session = Authentication().Session();
    if (lines.size() > 2) {
        session.ID = lines[0];
        session.Extensions = lines[1];
        session.Protocols = lines[2];
    }
    return !session.ID.empty();
}

// Blocks the connect until the server has answered. A failed request raises through to DoConnect,
// which reports it and ends the attempt.
bool TwynWSClient::DoSessionAuthentication() {
    std::unique_ptr<TwynIdHTTP> http = LookupClient(*this);
    const std::string answer = http->Get(GetSessionURL());
    return ReadSessionResponse(answer);
}

// Chooses the server for this connect and writes it into Host, Port and TLS. The load balancer is
// asked first; if it gives no binding, an entry of the Servers list is drawn. A failing balancer
// is only reported, and when both ways yield nothing the configured host stays.
void TwynWSClient::GetLoadBalancerServer() {
    bool found = false;
    try {
        std::unique_ptr<TwynIdHTTP> http = LookupClient(*this);
        const std::string url = std::string(TLS ? "https" : "http") + "://" +
                                detail::HostForURL(LoadBalancer().Host) + ":" +
                                IntToStr(LoadBalancer().Port) + "/wyn@lb@client@get@binding";
        const std::string answer = http->Get(url);
        if (!answer.empty()) {
            TwynWSLoadBalancerServerBinding binding(nullptr);
            binding.Read(answer);
            Host = binding.Host;
            Port = binding.Port;
            TLS = binding.SSL;
            found = true;
        }
    } catch (const Exception& E) {
        if (OnLoadBalancerError) OnLoadBalancerError(this, E.Message());
    }
    if (found) {
        // The binding may have switched TLS on or off.
        InitializeTLSHandler();
        return;
    }
    TStringList& servers = LoadBalancer().Servers();
    if (servers.Count() == 0) return;
    // One generator per thread, seeded on first use: connects may run on several worker threads,
    // and this needs no lock.
    static thread_local std::mt19937 random{std::random_device{}()};
    // Ten independent draws, which may hit the same entry twice; entries that cannot be split are
    // skipped. With one bad entry in four, all ten draws miss with a chance of about one in a
    // million (4 to the power of 10 is 1,048,576).
    for (int i = 0; i < 10; ++i) {
        std::uniform_int_distribution<int> pick(0, servers.Count() - 1);
        std::string host;
        int port = 0;
        bool tls = false;
        try {
            if (!SplitSchemeHostPort(servers[pick(random)], host, port, tls)) continue;
        } catch (const Exception&) {
            continue;
        }
        Host = host;
        Port = port;
        TLS = tls;
        InitializeTLSHandler();
        return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Client: connected and handlers

void TwynWSClient::OnClientConnectEvent() {
    if (FDestroying.load()) {
        FConnecting = false;
        return;
    }
    // Declared outside the try so that the handlers below can name the connection in their report.
    // It stays null when the failure came before the connection was created.
    TwynWSConnectionPtr keep;
    try {
        TIdIOHandlerSocket* socket = FTCPClient.load()->Socket();
        // Without a bound socket the descriptor is -1, and the send timeout and keep-alive are
        // left out.
        const int fd = socket && socket->Binding() ? int(socket->Binding()->Handle()) : -1;
        if (fd >= 0) {
            if (WriteTimeout > 0) detail::SetSendTimeout(fd, WriteTimeout);
            if (TCPKeepAlive().Enabled)
                detail::SetKeepAlive(fd, TCPKeepAlive().Time, TCPKeepAlive().Interval);
        }
        auto conn = NewWSConnection<TwynWSConnectionClient>();
        keep = conn;
        conn->Specification = spRFC6455;
        // RFC 8441 wins over RFC 6455, and with neither the connection is raw TCP. DoInitialize
        // may still step back from 8441 to 6455.
        conn->SetTransport(Specifications().RFC8441   ? trpRFC8441
                           : Specifications().RFC6455 ? trpRFC6455
                                                      : trpTCP);
        conn->SetExtensions(Extensions());
        conn->Masked = true;
        conn->Protocols = Protocol();
        conn->Host = Host;
        conn->Port = Port;
        // The connection gets its own copies of the options and credentials, so changes made on
        // the client afterwards act from the next connect on.
        conn->Options().Assign(FOptions.get());
        conn->Authentication().Assign(FAuthentication.get());
        conn->SendCredentials = FCredentialsAllowed;
        conn->ValidateUTF8 = Options().ValidateUTF8;
        conn->CleanDisconnect = Options().CleanDisconnect;
        conn->CloseTimeout = Options().CloseTimeout;
        conn->MaxMessageSize = Options().MaxMessageSize;
        conn->RaiseDisconnectExceptions = Options().RaiseDisconnectExceptions;
        conn->FragmentedMessages = Options().FragmentedMessages;
        conn->SetQueueOptions(QueueOptions());
        // OnEnabled takes the bare pointer: a shared pointer inside the connection's own callback
        // would make the connection own itself, and it would never be freed.
        TwynWSConnectionClient* raw = conn.get();
        conn->OnHandshake = [this](TwynWSConnection* c, TStringList& h) { OnClientHandshakeEvent(c, h); };
        conn->OnMessage = [this](TwynWSConnection* c, const std::string& t) { OnClientMessageEvent(c, t); };
        conn->OnBinary = [this](TwynWSConnection* c, TMemoryStream* s) { OnClientBinaryEvent(c, s); };
        conn->OnFragmented = [this](TwynWSConnection* c, TMemoryStream* d, TOpcode o, bool k) {
            OnClientFragmentedEvent(c, d, o, k);
        };
        conn->OnEnabled = [this, raw](TObject*) { OnClientEnabledEvent(raw); };
        conn->OnBeforeDisconnect = [this](TObject*) { OnBeforeDisconnectEvent(); };
        conn->OnRedirect = [this](TObject*, const std::string& aLocation) { OnRedirectEvent(aLocation); };
        {
            std::lock_guard<std::mutex> hold(FConnectionLock);
            // Published after the callbacks are set and before DoInitialize sends anything:
            // ReadStep throws input away when there is no connection, so an early answer would be
            // lost.
            FWSConnection = conn;
        }
        // Only now: with neither the flag nor the connection a waiting Connect would give up.
        FConnecting = false;
        conn->DoInitialize(FTCPClient.load());
        StartHeartBeat();
    } catch (const Exception& E) {
        FConnecting = false;
        DoError(keep.get(), E.Message());
    } catch (const std::exception& E) {
        FConnecting = false;
        DoError(keep.get(), E.what());
    }
}

// As in the event methods below, an Exception from an application's handler is caught here and
// reported through DoError, so that it does not break off the read loop that delivered the
// message.
void TwynWSClient::OnClientMessageEvent(TwynWSConnection* aConnection, const std::string& aText) {
    if (FDestroying.load()) return;
    try {
        // The connection keeps the texts it delivers as MsgReceived already; others are kept here.
        if (aConnection->MsgReceivedShared().get() != &aText) aConnection->SetMsgReceived(aText);
        DoNotifyMessage(aConnection);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSClient::OnClientBinaryEvent(TwynWSConnection* aConnection, TMemoryStream* aStream) {
    if (FDestroying.load()) return;
    try {
        TMemoryStream* received = aConnection->MsgBinaryReceived();
        // Cleared even when no stream comes, so the handler then finds an empty message and not
        // the previous one.
        received->Clear();
        // The reader's stream ends with this event: its bytes move over instead of being copied.
        if (aStream) received->TakeFrom(*aStream);
        DoNotifyBinary(aConnection);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSClient::OnClientFragmentedEvent(TwynWSConnection* aConnection, TMemoryStream* aData,
                                           TOpcode aOpCode, bool aContinuation) {
    if (FDestroying.load()) return;
    try {
        DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSClient::OnClientEnabledEvent(TwynWSConnectionClient* aConnection) {
    if (FDestroying.load()) return;
    try {
        DoNotifyConnect(aConnection);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSClient::OnClientHandshakeEvent(TwynWSConnection* aConnection, TStringList& /*aHeaders*/) {
    if (FDestroying.load()) return;
    try {
        // The list argument can be ignored because it is the connection's own HeadersResponse,
        // which handlers reach through the connection.
        DoNotifyHandshake(aConnection);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSClient::OnRedirectEvent(const std::string& aLocation) {
    // Only noted here: the read step returns first, then a worker follows (the follow frees the TCP
    // connection that the read thread is reading).
    std::lock_guard<std::mutex> hold(FRedirectLock);
    FRedirectLocation = aLocation;
}

void TwynWSClient::OnBeforeDisconnectEvent() {
    StopHeartBeatTimeout();
    StopHeartBeat();
}

// Runs on a worker: ends the connection that was redirected, works out the new target and connects
// to it. FRedirecting is reset on every way out, as ReadStep starts no further redirect while it
// is set.
void TwynWSClient::FollowRedirect() {
    std::lock_guard<std::recursive_mutex> hold(FActiveLock);
    std::string location;
    {
        std::lock_guard<std::mutex> redirect(FRedirectLock);
        // Swapping empties the noted location, so one redirect is followed once.
        location.swap(FRedirectLocation);
    }
    if (location.empty() || FDestroying.load()) {
        FRedirecting = false;
        return;
    }
    if (TwynWSConnectionPtr conn = Connection()) {
        RunTeardownStep([&] { conn->DisconnectHook(); });
    }
    if (FTCPClient) {
        RunTeardownStep([&] { FTCPClient.load()->Disconnect(false); });
    }
    ConnectionGone();
    // The present target has to be gathered before Host, Port and TLS are overwritten, since the
    // new location is resolved against it.
    detail::TwynWSClientURL from;
    from.Host = Host;
    from.Port = Port;
    from.TLS = TLS;
    from.RFC6455 = Specifications().RFC6455;
    from.Parameters = Options().Parameters();
    detail::TwynWSRedirectTarget target;
    try {
        // The count is 1 for the first redirect after a connect through SetActive, 2 for the next,
        // and so on; it is passed along with the location. A target that is refused ends the
        // attempt with a report, and the settings stay unchanged.
        target = detail::ResolveRedirect(from, location, ++FRedirects);
    } catch (const Exception& E) {
        FRedirecting = false;
        DoException(nullptr, E.Message(), &E);
        return;
    }
    // Once off, this stays off, even if a later redirect leads back to the first host; SetURL
    // turns it on again.
    if (!target.SameHost) FCredentialsAllowed = false;
    Host = target.URL.Host;
    Port = target.URL.Port;
    TLS = target.URL.TLS;
    Options().SetParameters(target.URL.Parameters);
    DoConnect(true);
    FRedirecting = false;
}

// ---------------------------------------------------------------------------------------------------
// Client: the read thread

void TwynWSClient::ReadThreadCycle() {
    // This step drops a connection whose close has timed out, and writes queued messages when any
    // of the three queues is in use. The scope makes a SetActive called from a handler go to a
    // worker.
    TReadingScope scope(this);
    if (FDestroying.load()) return;
    // A Close whose answer does not come ends here, on the thread that reads for it.
    if (TwynWSConnectionPtr conn = Connection()) {
        if (auto* framed = dynamic_cast<TwynWSConnection_Base_Indy*>(conn.get())) {
            try {
                if (framed->DropIfCloseTimedOut()) return;
            } catch (...) {
                // The socket goes all the same; its disconnect reports the end.
            }
        }
    }
    const TwynWSQueueOptions& q = QueueOptions();
    if (q.Text().Level == qmNone && q.Binary().Level == qmNone && q.Ping().Level == qmNone) return;
    if (TwynWSConnectionPtr conn = Connection()) {
        try {
            DoWriteQueuedMessages(conn.get());
        } catch (const Exception& E) {
            DoError(conn.get(), E.Message());
        }
    }
}

void TwynWSClient::ReadStep() {
    TReadingScope scope(this);
    if (FDestroying.load()) return;
    TwynWSConnectionPtr conn = Connection();
    if (!conn || conn->Disconnected()) {
        // Nobody reads these bytes any more; left in the buffer they would be offered again at once.
        if (FTCPClient && FTCPClient.load()->IOHandler())
            FTCPClient.load()->IOHandler()->InputBuffer().Clear();
        return;
    }
    try {
        // The cast holds because OnClientConnectEvent stores no other type in FWSConnection. No
        // mask is required, since frames from a server are not masked.
        static_cast<TwynWSConnectionClient*>(conn.get())->DoReadData(false);
    } catch (const Exception& E) {
        DoException(conn.get(), E.Message(), &E);
    } catch (const std::exception& E) {
        DoException(conn.get(), E.what(), nullptr);
    }
    bool redirect = false;
    {
        std::lock_guard<std::mutex> hold(FRedirectLock);
        redirect = !FRedirectLocation.empty();
    }
    // The location stays noted until the worker picks it up, so several read steps may see it; the
    // exchange lets only the first start a worker. It has to be a worker because the follow
    // disconnects the TCP client, and that waits for this very thread.
    if (redirect && !FRedirecting.exchange(true)) TClientThread::Redirect(this);
}

void TwynWSClient::ReadException(const Exception& E) {
    TReadingScope scope(this);
    if (FDestroying.load()) return;
    TwynWSConnectionPtr conn = Connection();
    // Silent exceptions are the network library's way of saying that the peer closed, as opposed
    // to a fault.
    const bool silent = dynamic_cast<const EIdSilentException*>(&E) != nullptr;
    // After a close frame the peer closing TCP is the normal end of the connection, not a fault; so is
    // the end of a connection this side is dropping (a disconnect that woke a stalled writer shut the
    // socket down under the read).
    auto* framed = dynamic_cast<TwynWSConnection_Base_Indy*>(conn.get());
    const bool closeEnded =
        silent && conn && (conn->Disconnected() || (framed != nullptr && framed->CloseSent()));
    // Faults are reported whenever there is a connection. A silent end is reported only with
    // RaiseDisconnectExceptions on, and not when a close frame had been sent or the connection was
    // already being dropped.
    if (conn && !closeEnded && (!silent || Options().RaiseDisconnectExceptions)) {
        // Reported only: the connection ends below, once.
        if (OnException) {
            RunReportStep([&] {
                conn->SetMsgException(E.Message());
                // E lives only as long as this call, while the connection keeps its exception for
                // later reading, so a copy is stored.
                conn->SetRawException(CopyNotifyExceptionPtr(E));
                DoNotifyException(conn.get());
            });
        }
    }
    if (!conn) return;
    if (FTCPClient && FTCPClient.load()->IOHandler()) FTCPClient.load()->IOHandler()->InputBuffer().Clear();
    if (E.ClassName() == "EIdClosedSocket") return;
    RunTeardownStep([&] { conn->DisconnectHook(); });
    ConnectionGone();
}

// Ends the current connection once. TCP status, read errors, redirects and disconnects all come
// here; the pointer is moved out under the lock, so only the first caller gets it and reports. The
// report runs after the lock is released, because handlers call Connection(), which takes the same
// non-recursive lock.
void TwynWSClient::ConnectionGone() {
    TwynWSConnectionPtr conn;
    {
        std::lock_guard<std::mutex> hold(FConnectionLock);
        conn = std::move(FWSConnection);
        FWSConnection.reset();
    }
    if (!conn) return;
    conn->SetDisconnected(true);
    if (auto* client = dynamic_cast<TwynWSConnectionClient*>(conn.get())) client->ReleaseSocket();
    TwynWSComponent_Client_Indy::DoNotifyDisconnect(conn.get());
}

void TwynWSClient::DoNotifyDisconnect(TwynWSConnection* Connection) {
    {
        std::lock_guard<std::mutex> hold(FConnectionLock);
        // Only this connection is forgotten; a newer one may have taken its place. It goes before
        // the notification, so a handler that asks Active() already sees the client without it.
        if (FWSConnection.get() == Connection) FWSConnection.reset();
    }
    TwynWSComponent_Client_Indy::DoNotifyDisconnect(Connection);
}

void TwynWSClient::DoEventDisconnect(TwynWSConnection* Connection, int32_t Code) {
    if (FDestroying.load() || IsDestroying()) return;
    StopHeartBeatTimeout();
    StopHeartBeat();
    TwynWSComponent_Client_Indy::DoEventDisconnect(Connection, Code);
    // Comes after the application's disconnect event, so a handler still sees the client before
    // the watchdog starts. After DoDisconnect the flag is off and nothing is started.
    if (WatchDogMayRun()) StartWatchDog();
}

// ---------------------------------------------------------------------------------------------------
// Client: disconnect

void TwynWSClient::DoDisconnect() {
    // Cleared before anything can report the disconnect; otherwise DoEventDisconnect would start a
    // reconnect for an end the application wanted.
    FWatchDogEnabled = false;
    // The flag has to fall before UnbindToken. Unbinding waits for a report in progress, and that
    // report may be waiting in OnAuthTokenEvent for the lock held here; it gives up only when it
    // sees the flag down. In the other order both would wait for each other.
    if (FTokenWanted.exchange(false)) {
        TwynWSAuthTokenSource source = TokenSource();
        UnbindToken();
        if (source.Stop) source.Stop();
    }
    TwynWSConnectionPtr conn = Connection();
    if (!conn) {
        StopWatchDog();
        return;
    }
    if (Options().CleanDisconnect) {
        // The close handshake needs the socket, so it runs before the connection and the TCP
        // client are disconnected.
        RunTeardownStep([&] { conn->Close(); });
    }
    StopHeartBeatTimeout();
    StopHeartBeat();
    RunTeardownStep([&] { conn->DisconnectHook(); });
    if (FTCPClient) {
        RunTeardownStep([&] { FTCPClient.load()->Disconnect(false); });
    }
    // If the TCP client's status event has already ended the connection, this finds none and does
    // nothing; otherwise the disconnect is reported here.
    ConnectionGone();
    const TwynWSAuthTokenSource& oauth = Authentication().Token().OAuth();
    if (oauth.Stop) oauth.Stop();
}

// Connects and waits until the handshake is done, not just until TCP is open. With aTimeout 0 or
// less the connect is made but the result is false. Waiting stops early when there is neither a
// connection nor an attempt under way.
bool TwynWSClient::Connect(int32_t aTimeout) {
    SetActive(true);
    if (aTimeout <= 0) return false;
    // Counted from the return of SetActive: if that takes 2 s, Connect(5000) may last 7 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeout);
    for (;;) {
        TwynWSConnectionPtr conn = Connection();
        if (conn && conn->Enabled()) return true;
        if (!conn && !Connecting()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The disconnect is carried out whatever aTimeout is; with 0 or less the result is false because
// nothing is checked afterwards.
bool TwynWSClient::Disconnect(int32_t aTimeout) {
    SetActive(false);
    if (aTimeout <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeout);
    for (;;) {
        if (Connection() == nullptr) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---------------------------------------------------------------------------------------------------
// Client: sending

namespace {

std::string PingStamp() {
    // In this format "nn" stands for minutes, as "mm" is the month. The 17 digits go down to
    // milliseconds, so pings of different moments carry different texts, and they fit the 125
    // bytes a ping may hold.
    return FormatDateTime("yyyymmddhhnnsszzz", Now());
}

} // namespace

// Lets errors through to its caller; the public Ping wraps it and turns them into DoError.
void TwynWSClient::DoPing(const std::string& aText) {
    if (TwynWSConnectionPtr conn = Connection()) conn->Ping(aText.empty() ? PingStamp() : aText);
}

bool TwynWSClient::DoPingAndWait(int32_t aTimeout, const std::string& aText) {
    TwynWSConnectionPtr conn = Connection();
    if (!conn) return false;
    return conn->Ping(aText.empty() ? PingStamp() : aText, aTimeout);
}

void TwynWSClient::Ping(const std::string& aText) {
    TwynWSConnectionPtr conn = Connection();
    if (!conn) return;
    try {
        DoPing(aText);
    } catch (const Exception& E) {
        DoError(conn.get(), E.Message());
    }
}

bool TwynWSClient::Ping(int32_t aTimeout, const std::string& aText) {
    TwynWSConnectionPtr conn = Connection();
    if (!conn) return false;
    try {
        return DoPingAndWait(aTimeout, aText);
    } catch (const Exception& E) {
        DoError(conn.get(), E.Message());
        return false;
    }
}

// Without a connection this quietly does nothing, and a failed write goes to DoError. The caller
// learns of neither from the call itself.
void TwynWSClient::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
    TwynWSConnectionPtr conn = Connection();
    if (!conn) return;
    try {
        conn->WriteData(aText, aSize, aStreaming);
    } catch (const Exception& E) {
        DoError(conn.get(), E.Message());
    }
}

void TwynWSClient::WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) {
    TwynWSConnectionPtr conn = Connection();
    if (!conn) return;
    try {
        conn->WriteData(aStream, aSize, aStreaming);
    } catch (const Exception& E) {
        DoError(conn.get(), E.Message());
    }
}

std::string TwynWSClient::WriteAndWaitData(const std::string& aText, int32_t aTimeOut) {
    TwynWSConnectionPtr conn = Connection();
    if (!conn) return {};
    try {
        return conn->WriteAndWaitData(aText, aTimeOut);
    } catch (const Exception& E) {
        DoError(conn.get(), E.Message());
        return {};
    }
}

// ---------------------------------------------------------------------------------------------------
// Client: timers

void TwynWSClient::DoHeartBeatTimer(TObject*) {
    if (FDestroying.load() || IsDestroying()) return;
    TwynWSConnectionPtr conn = Connection();
    if (!conn || conn->Disconnected()) return;
    bool handled = false;
    // A handler that sets handled suppresses the ping and also the arming of the time-out check,
    // so it takes over the whole heartbeat for this round.
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, conn.get(), handled);
    if (handled) return;
    auto* api = dynamic_cast<TwynWSAPI_client*>(API());
    // The ping is left out only when no subprotocol was agreed and the attached API takes the
    // heartbeat on itself; the time-out check is armed either way.
    if (!(conn->Protocol.empty() && api && api->TakesHeartBeat())) Ping({});
    // Arming a running time-out timer restarts its cycle: with equal intervals every ping would put the
    // check off again, and an unanswered run would never be noticed.
    bool running = false;
    {
        // The timer is looked up under the component's lock, as another thread may be stopping it.
        TwynLockHold hold(*this);
        TwynTimer* timer = HeartBeatTimeoutTimer();
        running = timer && timer->Enabled() && !timer->Terminated();
    }
    if (!running) StartHeartBeatTimeout();
}

void TwynWSClient::DoHeartBeatException(TObject*, const Exception& E) {
    DoException(Connection().get(), E.Message(), &E);
}

void TwynWSClient::DoHeartBeatTimeoutTimer(TObject*) {
    if (FDestroying.load() || IsDestroying()) return;
    TwynWSConnectionPtr conn = Connection();
    if (!conn) return;
    // Seconds to milliseconds, widened before multiplying so that a large setting does not
    // overflow 32 bits.
    const int64_t timeoutMs = int64_t(HeartBeat().Timeout) * 1000;
    const int32_t interval = HeartBeat().Interval, timeout = HeartBeat().Timeout;
    if (detail::PingAnswered(conn->LastPingTicks(), conn->LastPongTicks(), timeoutMs)) {
        conn->ResetFirstPing();
        return;
    }
    // The newest ping may still be on its way back while an earlier one of the run was answered (the
    // check and the heartbeat fire together when their intervals are equal): the run of unanswered
    // pings then begins with the newest one, not with the first.
    if (conn->LastPongTicks() != 0 && conn->LastPongTicks() >= conn->FirstPingTicks())
        conn->RestartFirstPing();
    const uint64_t now = GetTicks64();
    bool expired = false;
    // With pings further apart than the time-out the newest one decides: at interval 60 and
    // time-out 20, a ping unanswered after 20 s expires. With closer pings the newest is always
    // young, so the first unanswered one counts: at interval 10 and time-out 30, pings at 0, 10
    // and 20 s expire at 30 s. Equal settings test both. The signed cast turns a ping stamped just
    // after now into a small negative age, not a huge one.
    if (interval >= timeout && int64_t(now - conn->LastPingTicks()) >= timeoutMs) expired = true;
    if (timeout >= interval && conn->FirstPingTicks() != 0 &&
        int64_t(now - conn->FirstPingTicks()) >= timeoutMs)
        expired = true;
    if (!expired) return;
    // Stopped before the report, so the same silence is not reported again on the next tick.
    StopHeartBeatTimeout();
    DoException(conn.get(), "HeartBeat Timeout exceeded.", nullptr);
}

void TwynWSClient::DoHeartBeatTimeoutException(TObject*, const Exception& E) {
    DoException(Connection().get(), E.Message(), &E);
}

void TwynWSClient::DoWatchDogTimer(TObject* Sender) {
    if (FDestroying.load() || IsDestroying() || FConnecting.load()) return;
    const int32_t attempts = WatchDog().Attempts;
    if (attempts >= 1 && FWatchDogAttempts >= attempts) return;
    bool handled = false;
    if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
    if (!handled) {
        // With events synchronised and no earlier Start, the reconnect is queued to the main
        // thread, the way the application itself would connect; otherwise a worker does it.
        if (NotifyEvents() != neNoSync && !FThreadStart.load() && !Active()) {
            QueueMethod(
                [this] {
                    // Caught inside the queued call, because it runs later on the main thread,
                    // where no caller of this client could handle it. Passing this as the last
                    // argument ties the entry to the client, so that BeforeDestruction can remove
                    // it.
                    try {
                        SetActive(true);
                    } catch (const Exception& E) {
                        DoException(nullptr, E.Message(), &E);
                    }
                },
                this);
        } else if (!Connection()) {
            Start();
        }
    }
    TwynWSComponent_Client_Indy::DoWatchDogTimer(Sender);
}

void TwynWSClient::DoWatchDogException(TObject*, const Exception& E) {
    DoException(Connection().get(), E.Message(), &E);
}

} // namespace wyn
