// The server's upkeep: the heartbeat that pings every connection and drops those whose answers stop,
// the watchdog that starts a server that went down and checks a running one by connecting to itself,
// and the link through which the server reports itself and its connections to a load balancer and
// takes the writes and broadcasts that the balancer forwards.
//
// Durations come from the monotonic ping times of the connections, never from local date-times: a
// clock change must not drop every connection at once. The monitor never runs on the main thread: it
// waits in a connect while the server's own handshake notification may need that thread.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdContext.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/rtl/DateUtils.h"
#include "server/wynWebSocket_Server.h"
#include "websocket/wynWebSocket_Client_Rules.h"
#include "websocket/wynWebSocket_LoadBalancer_Client.h"
#include "websocket/wynWebSocket_LoadBalancer_Message.h"

namespace wyn {

namespace detail {

THeartBeatVerdict CheckHeartBeat(int32_t aInterval, int32_t aTimeout, uint64_t aFirstPing, uint64_t aLastPing,
                                 uint64_t aLastPong, uint64_t aNow) {
    THeartBeatVerdict out;
    // Nothing was asked yet, so nothing can be late (a pong for nothing is no answer either).
    if (aLastPing == 0 || aTimeout < 1) return out;
    const int64_t timeoutMs = int64_t(aTimeout) * 1000;
    if (PingAnswered(aLastPing, aLastPong, timeoutMs)) {
        out.ResetFirstPing = true;
        return out;
    }
    uint64_t first = aFirstPing;
    // An earlier ping of the run was answered: the unanswered run begins with the last ping.
    if (aLastPong != 0 && aLastPong >= aFirstPing) {
        out.RestartFirstPing = true;
        first = aLastPing;
    }
    auto age = [&](uint64_t aSince) { return int64_t(aNow) - int64_t(aSince); };
    if (aInterval >= aTimeout && age(aLastPing) >= timeoutMs) out.Expired = true;
    if (aTimeout >= aInterval && first != 0 && age(first) >= timeoutMs) out.Expired = true;
    return out;
}

std::string WatchDogMonitorHost(const std::string& aBindingIP, TIdIPVersion aIPVersion) {
    if (aBindingIP.empty()) return aIPVersion == Id_IPv6 ? "::1" : "127.0.0.1";
    in_addr v4{};
    if (inet_pton(AF_INET, aBindingIP.c_str(), &v4) == 1)
        return v4.s_addr == htonl(INADDR_ANY) ? "127.0.0.1" : aBindingIP;
    in6_addr v6{};
    if (inet_pton(AF_INET6, aBindingIP.c_str(), &v6) == 1)
        return IN6_IS_ADDR_UNSPECIFIED(&v6) ? "::1" : aBindingIP;
    return aBindingIP;
}

} // namespace detail

namespace {

bool HeartBeatChecked(TwsTransport aTransport) {
    return aTransport == trpRFC6455 || aTransport == trpHixie76 || aTransport == trpFlash ||
           aTransport == trpRFC8441;
}

// The monitor's own thread: the server joins it before it goes.
class TWatchDogMonitorThread : public TThread {
public:
    explicit TWatchDogMonitorThread(TwynWSServer_Indy_Base* aServer) : TThread(true), FServer(aServer) {
        SetThreadName("WatchDogMonitor");
    }

protected:
    void Execute() override {
        try {
            FServer->StartWatchDogMonitor();
        } catch (const Exception& E) {
            FServer->DoException(nullptr, E.Message(), &E);
        } catch (const std::exception& E) {
            FServer->DoException(nullptr, E.what(), nullptr);
        }
    }

private:
    TwynWSServer_Indy_Base* FServer;
};

// Reports a failure of a connection and ends it, as DoException does, but from a thread that is not
// the connection's own: the report runs outside the list's lock; then, under it (a listed context
// keeps its socket alive), the socket is only shut down. Its own thread then reads the end of the
// stream and closes it: a socket closed here while that thread reads could be reused by the next one
// opened.
void ReportAndEnd(TwynWSServer_Indy_Base& aServer, const TwynWSConnectionServerPtr& aConnection,
                  const std::string& aText, const Exception* E) {
    // Reported once: a connection that is already ending has been.
    if (aServer.IsDestroying() || aConnection->Disconnected()) return;
    if (aServer.OnException) {
        try {
            aConnection->SetMsgException(aText);
            aConnection->SetRawException(E ? CopyNotifyExceptionPtr(*E) : nullptr);
            aServer.DoNotifyException(aConnection.get());
        } catch (...) {
        }
    }
    // A connection on an HTTP/2 stream: its stream is reset, the HTTP/2 connection goes on.
    if (aConnection->StreamBound()) {
        try {
            aConnection->DisconnectPeer(false);
        } catch (...) {
        }
        return;
    }
    TwynWSServer_Indy_Base::TContextsHold hold(aServer);
    for (TIdContext* ctx : hold.List()) {
        if (TwynWSServer_Indy_Base::ConnectionOf(ctx) != aConnection) continue;
        try {
            aConnection->SetDisconnected(true);
            if (TIdSocketHandle* socket = ctx->Binding())
                socket->ShutdownSocket();
            else
                aConnection->DisconnectHook();
        } catch (...) {
        }
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Heartbeat

void TwynWSServer_Indy_Base::DoPing(const std::string& aText) {
    const std::string text = aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
    DoBroadcast(&text, nullptr, {}, {}, {}, {}, bkPing);
}

uint64_t TwynWSServer_Indy_Base::HeartBeatTicks() {
    return GetTicks64();
}

void TwynWSServer_Indy_Base::DoHeartBeatTimer(TObject*) {
    if (IsDestroyingServer() || IsDestroying()) return;
    DoPing({});
    // Arming a running check would restart its cycle: with a Timeout above the Interval every ping
    // would put the check off again, and an unanswered run would never be noticed.
    bool running = false;
    {
        TwynLockHold hold(*this);
        TwynTimer* timer = HeartBeatTimeoutTimer();
        running = timer && timer->Enabled() && !timer->Terminated();
    }
    if (!running) StartHeartBeatTimeout();
}

void TwynWSServer_Indy_Base::DoHeartBeatException(TObject*, const Exception& E) {
    DoException(nullptr, E.Message(), &E);
}

void TwynWSServer_Indy_Base::DoHeartBeatTimeoutTimer(TObject*) {
    if (IsDestroyingServer() || IsDestroying()) return;
    // One check at a time (the timer's and a direct call): each failure is judged and reported once.
    std::lock_guard<std::mutex> once(FHeartBeatCheckLock);
    const int32_t interval = HeartBeat().Interval, timeout = HeartBeat().Timeout;
    if (timeout < 1) return;
    // Taken under the list's lock, judged and reported outside it: a report ends a connection, which
    // takes that lock itself.
    std::vector<TwynWSConnectionServerPtr> targets = ConnectionsSnapshot();
    // Newest first, as the list is walked from its end.
    std::reverse(targets.begin(), targets.end());
    const uint64_t now = HeartBeatTicks();
    for (const TwynWSConnectionServerPtr& c : targets) {
        if (!c->Enabled() || c->Disconnected() || c->CustomHeartBeat() || !HeartBeatChecked(c->Transport()))
            continue;
        const detail::THeartBeatVerdict verdict = detail::CheckHeartBeat(
            interval, timeout, c->FirstPingTicks(), c->LastPingTicks(), c->LastPongTicks(), now);
        if (verdict.ResetFirstPing) c->ResetFirstPing();
        if (verdict.RestartFirstPing) c->RestartFirstPing();
        if (verdict.Expired) ReportAndEnd(*this, c, "HeartBeat Timeout exceeded.", nullptr);
    }
}

void TwynWSServer_Indy_Base::DoHeartBeatTimeoutException(TObject*, const Exception& E) {
    DoException(nullptr, E.Message(), &E);
}

// ---------------------------------------------------------------------------------------------------
// Watchdog

void TwynWSServer_Indy_Base::DoWatchDogTimer(TObject* Sender) {
    if (IsDestroyingServer() || IsDestroying()) return;
    if (!Active()) {
        if (FActiveWanted.load()) RequestWatchDogThread("watchdog start");
    } else if (WatchDog().Monitor().Enabled) {
        RunWatchDogMonitor();
    }
    TwynWSComponent_Server::DoWatchDogTimer(Sender);
}

void TwynWSServer_Indy_Base::DoWatchDogException(TObject*, const Exception& E) {
    DoException(nullptr, E.Message(), &E);
}

void TwynWSServer_Indy_Base::RequestWatchDogThread(const std::string& aMethod) {
    if (IsDestroyingServer()) return;
    if (NotifyEvents() == neNoSync) {
        StartServerThread(aMethod);
        return;
    }
    // Only the hand-over goes to the main thread: the start or restart itself runs on its own thread.
    QueueMethod(
        [this, aMethod] {
            if (!IsDestroyingServer()) StartServerThread(aMethod);
        },
        &FWatchDogMonitorLock);
}

void TwynWSServer_Indy_Base::WatchDogActivate(bool aRestart) {
    // Under the activation lock, so an application's stop either comes first (and is seen here) or
    // comes after this start (and stops it again).
    std::lock_guard<std::recursive_mutex> hold(FActiveLock);
    if (IsDestroyingServer() || !FActiveWanted.load()) return;
    if (aRestart && Active()) SetActive(false);
    if (!IsDestroyingServer()) SetActive(true);
}

void TwynWSServer_Indy_Base::RunWatchDogMonitor() {
    std::lock_guard<std::mutex> hold(FWatchDogMonitorLock);
    if (IsDestroyingServer()) return;
    if (FWatchDogMonitorThread) {
        // One check at a time: a tick while the last one still waits for its connect adds nothing.
        if (!FWatchDogMonitorThread->Finished()) return;
        TObject::Free(FWatchDogMonitorThread);
        FWatchDogMonitorThread = nullptr;
    }
    FWatchDogMonitorThread = new TWatchDogMonitorThread(this);
    FWatchDogMonitorThread->Start();
}

bool TwynWSServer_Indy_Base::IsWatchDogMonitorPath(const std::string& aPath) {
    std::lock_guard<std::mutex> hold(FWatchDogMonitorLock);
    return !FWatchDogMonitorSecret.empty() && aPath == "/" + FWatchDogMonitorSecret;
}

void TwynWSServer_Indy_Base::StartWatchDogMonitor() {
    if (IsDestroyingServer() || IsDestroying()) return;
    std::string secret;
    {
        std::lock_guard<std::mutex> hold(FWatchDogMonitorLock);
        secret = FWatchDogMonitorSecret;
    }
    if (secret.empty()) return;
    std::string ip;
    TIdIPVersion version = Id_IPv4;
    int32_t port = 0;
    {
        // The bindings are read while no activation changes them.
        std::lock_guard<std::recursive_mutex> hold(FActiveLock);
        if (!Active()) return;
        const TIdSocketHandles& bindings = GetTCPServer()->Bindings();
        const TIdSocketHandle* chosen = nullptr;
        // With one TLS port among plain ones, the monitor goes where TLS is spoken.
        if (SSL && FSSLOptions->Port != 0)
            for (const auto& b : bindings)
                if (int32_t(b->Port()) == FSSLOptions->Port) {
                    chosen = b.get();
                    break;
                }
        if (!chosen && bindings.Count() > 0) chosen = bindings.Items(0);
        if (chosen) {
            ip = chosen->IP();
            version = chosen->IPVersion();
        }
        if (SSL && FSSLOptions->Port != 0)
            port = FSSLOptions->Port;
        else
            port = chosen && chosen->Port() != 0 ? int32_t(chosen->Port()) : Port();
    }
    const std::string host = detail::WatchDogMonitorHost(ip, version);
    in6_addr v6{};
    const bool hostIPv6 = inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    // A time-out below a second would restart a healthy server at every tick.
    const int32_t timeoutMs = std::max<int32_t>(WatchDog().Monitor().Timeout, 1) * 1000;

    bool connected = false;
    {
        TOwned<TwynWSClient> client(new TwynWSClient(nullptr));
        client->SetNotifyEvents(neNoSync);
        client->Host = host;
        client->Port = port;
        client->IPVersion = hostIPv6 ? Id_IPv6 : version;
        client->ConnectTimeout = timeoutMs;
        client->TLS = SSL;
        TwynWSTLS_Options& tls = client->TLSOptions();
        // It connects to this server itself, whose certificate need not name the loopback address.
        tls.VerifyCertificate = false;
        tls.Version = FSSLOptions->Version;
        tls.OpenSSL_Options().APIVersion = FSSLOptions->OpenSSL_Options().APIVersion;
        tls.OpenSSL_Options().LibPath = FSSLOptions->OpenSSL_Options().LibPath;
        tls.OpenSSL_Options().LibPathCustom = FSSLOptions->OpenSSL_Options().LibPathCustom;
        client->Options().SetParameters("/" + secret);
        connected = client->Connect(timeoutMs);
    }
    if (!connected && !IsDestroyingServer()) RequestWatchDogThread("watchdog restart");
}

// ---------------------------------------------------------------------------------------------------
// Load-balancer link

void TwynWSServer_Indy_Base::BindLoadBalancerClient(TwynWSLoadBalancerClient& aLink) {
    aLink.OnConnect = [this](TwynWSConnection*) { DoLoadBalancerConnect(); };
    aLink.OnDisconnect = [this](TwynWSConnection*, int32_t) { DoLoadBalancerDisconnect(); };
    aLink.OnError = [this](TwynWSConnection*, const std::string& aError) { DoLoadBalancerError(aError); };
    aLink.OnException = [this](TwynWSConnection*, Exception& E) { DoLoadBalancerException(E); };
    aLink.OnWriteDataText = [this](const std::string& aGuid, const std::string& aText) {
        DoLoadBalancerWriteText(aGuid, aText);
    };
    aLink.OnWriteDataBinary = [this](const std::string& aGuid, TStream* aStream) {
        DoLoadBalancerWriteBinary(aGuid, aStream);
    };
    aLink.OnBroadCastText = [this](const std::string& aText, const std::string& aChannel,
                                   const std::string& aProtocol, const std::string& aExclude,
                                   const std::string& aInclude) {
        DoLoadBalancerBroadcastText(aText, aChannel, aProtocol, aExclude, aInclude);
    };
    aLink.OnBroadCastBinary = [this](TStream* aStream, const std::string& aChannel,
                                     const std::string& aProtocol, const std::string& aExclude,
                                     const std::string& aInclude, int32_t aSize, TwsStreaming aStreaming) {
        DoLoadBalancerBroadcastBinary(aStream, aChannel, aProtocol, aExclude, aInclude, aSize, aStreaming);
    };
}

void TwynWSServer_Indy_Base::StartLoadBalancerLink() {
    if (IsDestroyingServer()) return;
    TwynWSLoadBalancerClient& link = ClientLoadBalancer();
    link.Host = FLoadBalancer->Host;
    link.Port = FLoadBalancer->Port;
    if (FLoadBalancer->AutoRestart > 0) {
        link.WatchDog().Interval = FLoadBalancer->AutoRestart;
        link.WatchDog().Enabled = true;
    }
    // Off the activation's thread: a balancer that is slow to answer holds up no start.
    link.Start();
}

void TwynWSServer_Indy_Base::StopLoadBalancerLink() {
    TwynWSLoadBalancerClient* link;
    {
        std::lock_guard<std::mutex> hold(FLazyLock);
        link = FClientLoadBalancer;
    }
    if (link) link->SetActive(false);
}

void TwynWSServer_Indy_Base::StopUpkeep() {
    TThread* monitor;
    {
        std::lock_guard<std::mutex> hold(FWatchDogMonitorLock);
        monitor = FWatchDogMonitorThread;
        FWatchDogMonitorThread = nullptr;
    }
    TObject::Free(monitor); // waits for a check under way
    TThread::RemoveQueued(&FWatchDogMonitorLock);
    // The link's events reach this server: it goes, with its threads, while the server is whole.
    TwynWSLoadBalancerClient* link;
    {
        std::lock_guard<std::mutex> hold(FLazyLock);
        link = FClientLoadBalancer;
        FClientLoadBalancer = nullptr;
    }
    TObject::Free(link);
}

void TwynWSServer_Indy_Base::SendLoadBalancerText(const std::string& aText) {
    TwynWSLoadBalancerClient& link = ClientLoadBalancer();
    // The control messages go as plain texts, without the data framing.
    link.TwynWSClient::WriteData(aText, 0, stmNone);
}

void TwynWSServer_Indy_Base::DoLoadBalancerConnect() {
    if (IsDestroyingServer() || IsDestroying()) return;
    if (OnLoadBalancerConnect) OnLoadBalancerConnect(this);
    SendLoadBalancerServerData();
    SendLoadBalancerBindings();
    SendLoadBalancerConnections();
    SendLoadBalancerReady();
}

void TwynWSServer_Indy_Base::DoLoadBalancerDisconnect() {
    if (IsDestroyingServer() || IsDestroying()) return;
    if (OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(this);
}

void TwynWSServer_Indy_Base::DoLoadBalancerError(const std::string& aError) {
    if (IsDestroyingServer() || IsDestroying()) return;
    if (OnLoadBalancerError) OnLoadBalancerError(this, aError);
}

void TwynWSServer_Indy_Base::DoLoadBalancerException(const Exception& E) {
    DoLoadBalancerError(E.Message());
}

std::string TwynWSServer_Indy_Base::BuildLoadBalancerConnection(TwynWSConnection* aConnection, bool aActive) {
    TwynWSLoadBalancerClientConnection message;
    message.Active = aActive;
    message.Guid = aConnection->Guid();
    message.IP = aConnection->IP();
    message.Protocol = aConnection->Protocol;
    TStringList& channels = aConnection->Subscriptions();
    {
        TwynLockHold hold(*aConnection, TwynConnectionLockIndex::Subscriptions);
        message.Channel = channels.Text();
    }
    return message.Write();
}

void TwynWSServer_Indy_Base::SendLoadBalancerServerData() {
    TwynWSLoadBalancerServerData message;
    message.Guid = FLoadBalancer->Guid;
    SendLoadBalancerText(message.Write());
}

void TwynWSServer_Indy_Base::SendLoadBalancerBindings() {
    std::vector<std::string> messages;
    if (FLoadBalancer->AutoRegisterBindings) {
        std::lock_guard<std::recursive_mutex> hold(FActiveLock);
        for (const auto& b : GetTCPServer()->Bindings()) {
            TwynWSLoadBalancerServerBinding message;
            message.Host = b->IP();
            message.Port = int32_t(b->Port());
            // TLS exactly where this server speaks it.
            bool ssl = false;
            QuerySSLPort(message.Port, ssl);
            message.SSL = ssl;
            messages.push_back(message.Write());
        }
    }
    const TStringList& entries = FLoadBalancer->Bindings();
    for (int i = 0; i < entries.Count(); ++i) {
        TwynWSLoadBalancerServerBinding message;
        int port = 0;
        bool tls = false;
        try {
            if (!SplitSchemeHostPort(entries[i], message.Host, port, tls)) continue;
        } catch (const EConvertError&) {
            continue; // a port that is no number: the entry does not split either
        }
        message.Port = port;
        message.SSL = tls;
        messages.push_back(message.Write());
    }
    for (const std::string& m : messages)
        SendLoadBalancerText(m);
}

void TwynWSServer_Indy_Base::SendLoadBalancerConnections() {
    for (const TwynWSConnectionServerPtr& c : ConnectionsSnapshot()) {
        if (!c->Enabled() || c->Disconnected() || c->IsInternal()) continue;
        try {
            SendLoadBalancerText(BuildLoadBalancerConnection(c.get(), true));
        } catch (const Exception& E) {
            ReportAndEnd(*this, c, E.Message(), &E);
        }
    }
}

void TwynWSServer_Indy_Base::SendLoadBalancerReady() {
    SendLoadBalancerText(wynLoadBalancerServerReady);
}

void TwynWSServer_Indy_Base::DoNotifyConnect(TwynWSConnection* Connection) {
    TwynWSComponent_Server::DoNotifyConnect(Connection);
    if (!Connection || Connection->IsInternal() || !FLoadBalancer->Enabled) return;
    if (IsDestroyingServer() || IsDestroying()) return;
    try {
        SendLoadBalancerText(BuildLoadBalancerConnection(Connection, true));
    } catch (const Exception& E) {
        DoLoadBalancerError(E.Message());
    }
}

void TwynWSServer_Indy_Base::DoNotifyDisconnect(TwynWSConnection* Connection) {
    if (Connection && !Connection->IsInternal() && FLoadBalancer->Enabled && !IsDestroyingServer() &&
        !IsDestroying()) {
        try {
            SendLoadBalancerText(BuildLoadBalancerConnection(Connection, false));
        } catch (const Exception& E) {
            DoLoadBalancerError(E.Message());
        }
    }
    TwynWSComponent_Server::DoNotifyDisconnect(Connection);
}

void TwynWSServer_Indy_Base::DoLoadBalancerWriteText(const std::string& aGuid, const std::string& aText) {
    if (IsDestroyingServer() || IsDestroying()) return;
    TwynWSConnectionServerPtr c = GetConnectionByGuid(aGuid);
    if (!c || !c->Enabled() || c->Disconnected()) return;
    try {
        c->WriteData(aText);
    } catch (const Exception& E) {
        ReportAndEnd(*this, c, E.Message(), &E);
    }
}

void TwynWSServer_Indy_Base::DoLoadBalancerWriteBinary(const std::string& aGuid, TStream* aStream) {
    if (IsDestroyingServer() || IsDestroying()) return;
    TwynWSConnectionServerPtr c = GetConnectionByGuid(aGuid);
    if (!c || !c->Enabled() || c->Disconnected()) return;
    try {
        c->WriteData(aStream, 0, stmNone);
    } catch (const Exception& E) {
        ReportAndEnd(*this, c, E.Message(), &E);
    }
}

void TwynWSServer_Indy_Base::DoLoadBalancerBroadcastText(const std::string& aText,
                                                         const std::string& aChannel,
                                                         const std::string& aProtocol,
                                                         const std::string& aExclude,
                                                         const std::string& aInclude) {
    if (IsDestroyingServer() || IsDestroying()) return;
    DoBroadcast(&aText, nullptr, aInclude, aExclude, aProtocol, aChannel, bkText);
}

void TwynWSServer_Indy_Base::DoLoadBalancerBroadcastBinary(TStream* aStream, const std::string& aChannel,
                                                           const std::string& aProtocol,
                                                           const std::string& aExclude,
                                                           const std::string& aInclude, int32_t aSize,
                                                           TwsStreaming aStreaming) {
    if (IsDestroyingServer() || IsDestroying()) return;
    DoBroadcast(nullptr, aStream, aInclude, aExclude, aProtocol, aChannel, bkStream, aSize, aStreaming);
}

} // namespace wyn
