// The server's upkeep without a WebSocket upgrade: the heartbeat check (its rule as a table of ping
// times, and over raw TCP connections that the tests switch to a WebSocket transport and answer by
// hand, with the server's clock moved on), the watchdog and its monitor (whose connects reach the raw
// server and are never answered), and the load-balancer link against the node stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "ServerTestSupport.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/Threads.h"
#include "websocket/wynWebSocket_LoadBalancer_Client.h"

namespace wyn {
namespace {

using test::TClient;
using test::TServerProbe;
using test::WaitFor;

// The raw server with what these tests need: "tag:ws-NAME" and "tag:sse-NAME" switch the connection
// to that transport, the heartbeat clock can be moved on, and the exceptions, peer addresses, request
// lines and monitor threads are recorded.
class TUpkeepServer : public test::TRawServer {
public:
    explicit TUpkeepServer(TServerProbe& aProbe) : TRawServer(aProbe) {
        auto tag = OnBinary;
        OnBinary = [this, tag](TwynWSConnection* c, TMemoryStream* aData) {
            const TBytes bytes = aData->ToBytes();
            const std::string text(bytes.begin(), bytes.end());
            if (text.rfind("tag:ws-", 0) == 0) c->SetTransport(trpRFC6455);
            if (text.rfind("tag:sse-", 0) == 0) c->SetTransport(trpSSE);
            {
                // A request line may come in pieces.
                const std::string guid = c->Guid();
                std::lock_guard<std::mutex> hold(Lock);
                std::string& head = Heads[guid];
                const bool complete = head.find("\r\n") != std::string::npos;
                head += text;
                if (!complete && head.rfind("GET ", 0) == 0 && head.find("\r\n") != std::string::npos)
                    Requests.push_back(head.substr(0, head.find("\r\n")));
            }
            tag(c, aData);
        };
        auto connect = OnConnect;
        OnConnect = [this, connect](TwynWSConnection* c) {
            const std::string ip = c->IP();
            {
                std::lock_guard<std::mutex> hold(Lock);
                PeerIPs.push_back(ip);
            }
            connect(c);
        };
        OnException = [this](TwynWSConnection* c, Exception& E) {
            const std::string entry = (c ? c->Guid() : std::string("-")) + " " + E.Message();
            std::lock_guard<std::mutex> hold(Lock);
            Exceptions.push_back(entry);
        };
    }

    std::atomic<int64_t> ClockOffset{0};
    // The transport every connection starts with (raw TCP: the raw server's, switched by a tag).
    std::atomic<TwsTransport> InitialTransport{trpTCP};
    std::atomic<int> Monitors{0}, MonitorsOnMain{0};
    std::mutex Lock;
    std::vector<std::string> Exceptions, PeerIPs, Requests; // Lock
    std::map<std::string, std::string> Heads;               // what each connection sent first; Lock

    template <class T> std::vector<T> Copy(std::vector<T>& aList) {
        std::lock_guard<std::mutex> hold(Lock);
        return aList;
    }
    void StartWatchDogMonitor() override {
        ++Monitors;
        if (TThread::IsMainThread()) ++MonitorsOnMain;
        TRawServer::StartWatchDogMonitor();
    }

    // A connection that was ended from another thread ends here on its own thread too: bytes that
    // arrived while the other thread closed the socket stay in the input buffer, and a connection with
    // buffered input still counts as connected, so the raw read loop would go round for ever.
    void HandleExecute(TIdContext* AContext) override {
        TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
        // Set before the connection is enabled, so other threads that see it enabled see the transport.
        if (conn && !conn->Enabled() && !conn->Disconnected() && InitialTransport.load() != trpTCP) {
            conn->SetTransport(InitialTransport.load());
            conn->EnableConnection();
        }
        if (conn && conn->Enabled() && conn->Disconnected()) {
            TwynConnectionLock hold(*conn);
            if (TIdIOHandler* handler = AContext->Connection()->IOHandler()) handler->InputBuffer().Clear();
            AContext->Connection()->Disconnect(false);
            return;
        }
        // The IO handler closes the socket itself when it reads the end of the stream: under the main
        // lock, so that a ping or broadcast written from another thread meanwhile is not sent on a
        // descriptor that is being closed.
        if (conn) {
            // The wait for bytes is outside the lock: this loop takes the lock again at once, so a ping
            // written from another thread would wait, unfairly, for seconds behind polls that hold it.
            TIdIOHandler* handler = AContext->Connection()->IOHandler();
            if (handler && handler->InputBufferIsEmpty() && !handler->Readable(Options().ReadTimeOut()))
                return;
            TwynConnectionLock hold(*conn);
            TRawServer::HandleExecute(AContext);
            return;
        }
        TRawServer::HandleExecute(AContext);
    }

protected:
    uint64_t HeartBeatTicks() override { return GetTicks64() + uint64_t(ClockOffset.load()); }
};

using TUpkeepServerPtr = TOwned<TUpkeepServer>;

TUpkeepServerPtr NewUpkeepServer(TServerProbe& aProbe, int aPort) {
    TUpkeepServerPtr server(new TUpkeepServer(aProbe));
    server->SetPort(aPort);
    return server;
}

// Reads exactly aCount bytes within aMs.
bool ReadExactly(int aSocket, size_t aCount, std::string& aOut, int aMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (aOut.size() < aCount) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{aSocket, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
        char buf[256];
        const ssize_t n = ::recv(aSocket, buf, std::min(sizeof buf, aCount - aOut.size()), 0);
        if (n <= 0) return false;
        aOut.append(buf, size_t(n));
    }
    return true;
}

// The payload of the next frame, which must be a ping from the server (unmasked, short).
bool ReadPing(TClient& aClient, std::string& aPayload) {
    std::string head;
    if (!ReadExactly(aClient.Socket(), 2, head)) return false;
    if (uint8_t(head[0]) != 0x89 || (uint8_t(head[1]) & 0x80) != 0 || (uint8_t(head[1]) & 0x7F) >= 126)
        return false;
    aPayload.clear();
    return ReadExactly(aClient.Socket(), uint8_t(head[1]) & 0x7F, aPayload);
}

// A masked pong, as a client sends it.
bool SendPong(TClient& aClient, const std::string& aPayload) {
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame{char(0x8A), char(0x80 | aPayload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < aPayload.size(); ++i)
        frame += char(aPayload[i] ^ mask[i % 4]);
    return aClient.Send(frame);
}

bool HasException(TUpkeepServer& aServer, const std::string& aGuid, const std::string& aText) {
    for (const std::string& e : aServer.Copy(aServer.Exceptions))
        if (e == aGuid + " " + aText) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Heartbeat

TEST(ServerHeartBeat, TheCheckJudgesPingTimesOnTheMonotonicClock) {
    const uint64_t T = 1000000;
    struct Case {
        const char* Name;
        int32_t Interval, Timeout;
        uint64_t First, Last, Pong, Now;
        bool Reset, Restart, Expired;
    } cases[] = {
        {"10/5 unanswered, last ping 5 s old", 10, 5, T, T, 0, T + 5000, false, false, true},
        {"10/5 unanswered, last ping 4.999 s old", 10, 5, T, T, 0, T + 4999, false, false, false},
        {"10/5 pong within the time-out", 10, 5, T, T, T + 100, T + 9000, true, false, false},
        {"10/5 pong 5 s late", 10, 5, T, T, T + 5000, T + 5000, false, true, true},
        {"5/20 run of unanswered pings 20 s old", 5, 20, T, T + 15000, 0, T + 20000, false, false, true},
        {"5/20 run 19.999 s old", 5, 20, T, T + 15000, 0, T + 19999, false, false, false},
        {"5/20 a later ping of the run answered", 5, 20, T, T + 15000, T + 10100, T + 20000, false, true,
         false},
        {"a pong older than the ping answers nothing", 10, 5, T, T, T - 500, T + 5000, false, false, true},
        {"never pinged, a pong for nothing", 10, 5, 0, 0, T, T + 60000, false, false, false},
        {"time-out 0 checks nothing", 10, 0, T, T, 0, T + 60000, false, false, false},
        {"a clock behind the ping", 10, 5, T, T, 0, T - 10000, false, false, false},
    };
    for (const Case& c : cases) {
        const detail::THeartBeatVerdict v =
            detail::CheckHeartBeat(c.Interval, c.Timeout, c.First, c.Last, c.Pong, c.Now);
        EXPECT_EQ(v.ResetFirstPing, c.Reset) << c.Name;
        EXPECT_EQ(v.RestartFirstPing, c.Restart) << c.Name;
        EXPECT_EQ(v.Expired, c.Expired) << c.Name;
    }
}

TEST(ServerHeartBeat, ConnectionsWhoseAnswersStopAreDroppedAndOthersStay) {
    struct Case {
        const char* Name;
        const char* Kind; // the transport the tag switches to
        int32_t Interval, Timeout;
        bool Answer, CustomSecondPing;
        int64_t AdvanceMs;
        bool Dropped;
    } cases[] = {
        {"10/5 unanswered for 5 s", "ws", 10, 5, false, false, 5000, true},
        {"10/5 unanswered for 3 s", "ws", 10, 5, false, false, 3000, false},
        {"10/5 answered", "ws", 10, 5, true, false, 5000, false},
        {"5/20 unanswered for 20 s", "ws", 5, 20, false, false, 20000, true},
        {"5/20 unanswered for 17 s", "ws", 5, 20, false, false, 17000, false},
        {"custom heartbeat mark", "ws", 10, 5, false, true, 60000, false},
        {"HTTP/2 is not checked", "h2", 10, 5, false, false, 60000, false},
        {"server-sent events are not checked", "sse", 10, 5, false, false, 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewUpkeepServer(probe, port);
        server->HeartBeat().Interval = c.Interval;
        server->HeartBeat().Timeout = c.Timeout;
        server->SetActive(true);
        TClient client(port);
        ASSERT_TRUE(client.Send(std::string("tag:") + c.Kind + "-r"));
        ASSERT_TRUE(WaitFor([&] { return probe.Tagged(std::string(c.Kind) + "-r") != nullptr; }));
        TwynWSConnectionPtr conn = probe.Tagged(std::string(c.Kind) + "-r");
        server->Ping();
        // The check must have a ping to judge, or a skip would prove nothing.
        ASSERT_NE(conn->LastPingTicks(), 0u);
        if (std::string(c.Kind) == "ws") {
            std::string payload;
            ASSERT_TRUE(ReadPing(client, payload));
            EXPECT_EQ(payload.size(), 17u) << payload; // the local time stamp of an empty ping text
            if (c.Answer) {
                ASSERT_TRUE(SendPong(client, payload));
                ASSERT_TRUE(WaitFor([&] { return conn->LastPongTicks() >= conn->LastPingTicks(); }));
            }
        }
        if (c.CustomSecondPing) {
            server->OnBeforeHeartBeat = [](TObject*, TwynWSConnection*, bool& Handled) { Handled = true; };
            server->Ping();
        }
        server->ClockOffset = c.AdvanceMs;
        server->DoHeartBeatTimeoutTimer(nullptr);
        if (c.Dropped) {
            EXPECT_TRUE(client.ClosedByPeer());
            EXPECT_TRUE(HasException(*server, conn->Guid(), "HeartBeat Timeout exceeded."));
        } else {
            EXPECT_FALSE(conn->Disconnected());
            const auto exceptions = server->Copy(server->Exceptions);
            EXPECT_TRUE(exceptions.empty()) << exceptions.front();
            if (c.Answer) {
                EXPECT_EQ(conn->FirstPingTicks(), 0u);
            }
        }
        server->SetActive(false);
    }
}

TEST(ServerHeartBeat, TicksWhileTwoHundredConnectionsComeAndGo) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewUpkeepServer(probe, port);
    server->HeartBeat().Enabled = true;
    server->HeartBeat().Interval = 1;
    server->HeartBeat().Timeout = 1;
    // Every ping is overdue at once: the checks end connections while they also close by themselves.
    server->ClockOffset = 3600000;
    server->InitialTransport = trpRFC6455;
    server->SetActive(true);
    std::atomic<bool> done{false};
    std::thread ticks([&] {
        while (!done.load()) {
            server->DoHeartBeatTimer(nullptr);
            server->DoHeartBeatTimeoutTimer(nullptr);
        }
    });
    for (int i = 0; i < 200; ++i) {
        TClient c(port);
        ASSERT_TRUE(c.Ok());
        if (i % 2 == 0) c.ReadUntil("\x89", 50);
    }
    done = true;
    ticks.join();
    EXPECT_TRUE(WaitFor([&] { return server->Count() == 0; })) << server->Count();
    EXPECT_TRUE(WaitFor([&] { return probe.Connects.load() == probe.Disconnects.load(); }));
    // And the check still works afterwards.
    TClient last(port);
    ASSERT_TRUE(WaitFor([&] {
        auto c = server->GetConnectionByIndex(0);
        return c && c->Enabled();
    }));
    server->Ping();
    server->DoHeartBeatTimeoutTimer(nullptr);
    EXPECT_TRUE(last.ClosedByPeer());
    server->SetActive(false);
}

// ---------------------------------------------------------------------------------------------------
// Watchdog and monitor

TEST(ServerWatchDog, AServerThatWentDownIsStartedAgain) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewUpkeepServer(probe, port);
    server->WatchDog().Enabled = true;
    server->WatchDog().Interval = 3600;
    server->Start();
    ASSERT_TRUE(WaitFor([&] { return server->Active() && probe.Startups.load() == 1; }));
    // The listener goes away without the application asking: the inner server stops by itself.
    server->GetTCPServer()->SetActive(false);
    ASSERT_FALSE(server->Active());
    server->DoWatchDogTimer(nullptr);
    EXPECT_TRUE(WaitFor([&] { return probe.Startups.load() == 2 && server->Active(); }));
    TClient client(port);
    EXPECT_TRUE(client.Ok());
    server->SetActive(false);
}

TEST(ServerWatchDog, AServerStoppedOnPurposeStaysStopped) {
    for (bool viaStop : {true, false}) {
        SCOPED_TRACE(viaStop ? "Stop" : "Active false");
        TServerProbe probe;
        auto server = NewUpkeepServer(probe, test::FreeLoopbackPort());
        server->WatchDog().Enabled = true;
        server->WatchDog().Interval = 1;
        server->SetActive(true);
        if (viaStop)
            server->Stop();
        else
            server->SetActive(false);
        ASSERT_TRUE(WaitFor([&] { return !server->Active() && server->ServerThreadCount() == 0; }));
        // A tick that was already on its way when the application stopped the server.
        server->DoWatchDogTimer(nullptr);
        ASSERT_TRUE(WaitFor([&] { return server->ServerThreadCount() == 0; }));
        EXPECT_FALSE(server->Active());
        EXPECT_EQ(probe.Startups.load(), 1);
    }
}

TEST(ServerWatchDog, MonitorHostForEachBindingAddress) {
    struct Case {
        const char* IP;
        TIdIPVersion Version;
        const char* Host;
    } cases[] = {
        {"0.0.0.0", Id_IPv4, "127.0.0.1"},
        {"", Id_IPv4, "127.0.0.1"},
        {"", Id_IPv6, "::1"},
        {"::", Id_IPv6, "::1"},
        {"0:0:0:0:0:0:0:0", Id_IPv6, "::1"},
        {"127.0.0.2", Id_IPv4, "127.0.0.2"},
        {"::1", Id_IPv6, "::1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::WatchDogMonitorHost(c.IP, c.Version), c.Host) << c.IP;
}

// The monitor's connect reaches the server (from the loopback of the binding's family, asking for the
// secret's path) but is never upgraded by the raw server, so the monitor fails and restarts it.
TEST(ServerWatchDog, AMonitorThatCannotConnectRestartsTheServer) {
    struct Case {
        const char* BindIP;
        TIdIPVersion Version;
        const char* PeerIP;
        bool TLS;
    } cases[] = {
        {"0.0.0.0", Id_IPv4, "127.0.0.1", false},
        {"::", Id_IPv6, "::1", false},
        {"0.0.0.0", Id_IPv4, "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.BindIP) + (c.TLS ? " TLS" : ""));
        if (c.TLS) {
            ASSERT_TRUE(test::CertFixtures().Error.empty()) << test::CertFixtures().Error;
        }
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewUpkeepServer(probe, port);
        TIdSocketHandle* b = server->Bindings().Add();
        b->SetIP(c.BindIP);
        b->SetIPVersion(c.Version);
        b->SetPort(TIdPort(port));
        if (c.TLS) {
            server->SSL = true;
            server->SSLOptions().CertFile = test::CertFixtures().Chain;
            server->SSLOptions().KeyFile = test::CertFixtures().LeafKey;
            server->SSLOptions().Port = port;
        }
        server->WatchDog().Enabled = true;
        server->WatchDog().Interval = 1;
        server->WatchDog().Monitor().Enabled = true;
        server->WatchDog().Monitor().Timeout = 3;
        server->SetActive(true);
        ASSERT_TRUE(WaitFor([&] { return !server->Copy(server->Requests).empty(); }));
        const std::string line = server->Copy(server->Requests).front();
        const std::string path = line.substr(4, line.find(' ', 4) - 4);
        EXPECT_EQ(line, "GET " + path + " HTTP/1.1");
        EXPECT_TRUE(server->IsWatchDogMonitorPath(path)) << line;
        EXPECT_EQ(server->Copy(server->PeerIPs).front(), c.PeerIP);
        EXPECT_TRUE(WaitFor([&] { return probe.Startups.load() >= 2 && probe.Shutdowns.load() >= 1; }));
        EXPECT_GE(server->Monitors.load(), 1);
        EXPECT_EQ(server->MonitorsOnMain.load(), 0);
        // The secret is that of one start: the path of the first no longer matches.
        EXPECT_TRUE(WaitFor([&] { return !server->IsWatchDogMonitorPath(path); }));
        server->SetActive(false);
    }
}

TEST(ServerWatchDog, TheMonitorPathIsComparedExactly) {
    TServerProbe probe;
    auto server = NewUpkeepServer(probe, test::FreeLoopbackPort());
    server->WatchDog().Enabled = true;
    server->WatchDog().Interval = 3600;
    server->WatchDog().Monitor().Enabled = true;
    EXPECT_FALSE(server->IsWatchDogMonitorPath("/")); // no secret before a start
    server->SetActive(true);
    // The secret reaches the test only through a monitor's request.
    server->DoWatchDogTimer(nullptr);
    ASSERT_TRUE(WaitFor([&] { return !server->Copy(server->Requests).empty(); }));
    const std::string line = server->Copy(server->Requests).front();
    const std::string path = line.substr(4, line.find(' ', 4) - 4);
    ASSERT_TRUE(server->IsWatchDogMonitorPath(path));
    std::string lower = path;
    for (char& ch : lower)
        ch = char(std::tolower(uint8_t(ch)));
    for (const std::string& other : {lower, path + "x", path.substr(0, path.size() - 1), std::string("/*"),
                                     std::string("/"), std::string(), path.substr(1)})
        EXPECT_FALSE(server->IsWatchDogMonitorPath(other)) << other;
    server->SetActive(false);
}

TEST(ServerWatchDog, AsynchronousTicksRunTheMonitorOffTheMainThread) {
    TServerProbe probe;
    auto server = NewUpkeepServer(probe, test::FreeLoopbackPort());
    server->SetNotifyEvents(neAsynchronous);
    server->WatchDog().Enabled = true;
    server->WatchDog().Interval = 1;
    server->WatchDog().Monitor().Enabled = true;
    server->WatchDog().Monitor().Timeout = 1;
    server->SetActive(true);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return probe.Startups.load() >= 2; }, std::chrono::seconds(30)));
    EXPECT_GE(server->Monitors.load(), 1);
    EXPECT_EQ(server->MonitorsOnMain.load(), 0);
    server->SetActive(false);
    PumpMainThreadUntil([&] { return server->ServerThreadCount() == 0; }, std::chrono::seconds(20));
}

// ---------------------------------------------------------------------------------------------------
// Load balancer

// The node stand-in on a port of the test's choosing (so that it can come back on the same one).
class TFakeBalancer {
public:
    explicit TFakeBalancer(int aPort) {
        FPeer = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{"node", test::PeersDir() + "/lb_fake_peer.js", std::to_string(aPort)});
        FListening = FPeer->WaitForPort() == aPort;
    }
    bool Listening() const { return FListening; }
    std::string Log() const { return FPeer->Log(); }
    bool WaitFor(const std::string& aText) { return FPeer->WaitForLog(aText); }
    // The recorded announcements ("CONTROL ..." and "READY" lines), in order.
    std::vector<std::string> Announcements() const {
        std::vector<std::string> out;
        const std::string log = Log();
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            if (line.rfind("CONTROL ", 0) == 0 || line == "READY") out.push_back(line);
            at = end + 1;
        }
        return out;
    }

private:
    std::unique_ptr<test::PeerProcess> FPeer;
    bool FListening = false;
};

// Asks the stand-in to send what its links receive.
std::string AskBalancer(int aPort, const std::string& aQuery) {
    TClient c(aPort);
    c.Send("GET /send?" + aQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.ReadUntil("ok");
}

bool Contains(const std::string& aText, const std::string& aPart) {
    return aText.find(aPart) != std::string::npos;
}

TEST(ServerLoadBalancer, AnnouncesItselfForwardsAndReconnects) {
    if (!test::ToolAvailable("node") ||
        !std::filesystem::exists(test::PeersDir() + "/node_modules/ws/package.json")) {
        if (test::RunningUnderCI()) FAIL() << "node ws missing under CI (npm ci in tests/peers)";
        GTEST_SKIP() << "node ws missing (npm ci in tests/peers)";
    }
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    const int lbPort = test::FreeLoopbackPort();
    auto server = NewUpkeepServer(probe, port);
    TIdSocketHandle* b = server->Bindings().Add();
    b->SetIP("127.0.0.1");
    b->SetPort(TIdPort(port));
    TwynWSLoadBalancerServer_Options& lb = server->LoadBalancer();
    lb.Enabled = true;
    lb.Host = "127.0.0.1";
    lb.Port = lbPort;
    lb.Guid = "server-1";
    lb.AutoRestart = 1;
    lb.AutoRegisterBindings = true;
    lb.Bindings().Add("wss:edge.example:8443");
    lb.Bindings().Add("ws://edge2:80");
    lb.Bindings().Add("no-port-here");
    lb.Bindings().Add("ws:edge3:notaport");
    std::atomic<int> linkConnects{0};
    server->OnLoadBalancerConnect = [&](TObject*) { ++linkConnects; };
    server->SetActive(true);

    // A connection that is already there when the balancer comes.
    TClient a(port);
    a.Send("tag:a");
    ASSERT_TRUE(WaitFor([&] { return probe.Tagged("a") != nullptr; }));
    const std::string guidA = probe.Tagged("a")->Guid();

    auto balancer = std::make_unique<TFakeBalancer>(lbPort);
    ASSERT_TRUE(balancer->Listening()) << balancer->Log();
    ASSERT_TRUE(balancer->WaitFor("READY")) << balancer->Log();
    {
        const std::vector<std::string> seen = balancer->Announcements();
        ASSERT_EQ(seen.size(), 6u) << balancer->Log();
        EXPECT_TRUE(Contains(seen[0], "\"method\":\"wyn@lb@server@data\"") &&
                    Contains(seen[0], "\"server-1\""))
            << seen[0];
        EXPECT_TRUE(Contains(seen[1], "\"wyn@lb@server@binding\"") && Contains(seen[1], "\"127.0.0.1\"") &&
                    Contains(seen[1], ":" + std::to_string(port)) && Contains(seen[1], "\"ssl\":false"))
            << seen[1];
        EXPECT_TRUE(Contains(seen[2], "\"edge.example\"") && Contains(seen[2], "8443") &&
                    Contains(seen[2], "\"ssl\":true"))
            << seen[2];
        EXPECT_TRUE(Contains(seen[3], "\"edge2\"") && Contains(seen[3], ":80") &&
                    Contains(seen[3], "\"ssl\":false"))
            << seen[3];
        EXPECT_TRUE(Contains(seen[4], "\"wyn@lb@client@connection\"") &&
                    Contains(seen[4], "\"active\":true") && Contains(seen[4], guidA) &&
                    Contains(seen[4], "\"127.0.0.1\""))
            << seen[4];
        EXPECT_EQ(seen[5], "READY");
    }

    // A connection that comes and goes.
    {
        TClient b2(port);
        b2.Send("tag:b");
        ASSERT_TRUE(WaitFor([&] { return probe.Tagged("b") != nullptr; }));
        const std::string guidB = probe.Tagged("b")->Guid();
        ASSERT_TRUE(WaitFor([&] { return balancer->Announcements().size() == 7; })) << balancer->Log();
        EXPECT_TRUE(Contains(balancer->Announcements()[6], guidB) &&
                    Contains(balancer->Announcements()[6], "\"active\":true"));
        b2.Close();
        ASSERT_TRUE(WaitFor([&] { return balancer->Announcements().size() == 8; })) << balancer->Log();
        EXPECT_TRUE(Contains(balancer->Announcements()[7], guidB) &&
                    Contains(balancer->Announcements()[7], "\"active\":false"))
            << balancer->Announcements()[7];
    }

    // What the balancer forwards reaches the local connection.
    EXPECT_TRUE(Contains(AskBalancer(lbPort, "kind=text&guid=" + guidA + "&text=via-guid"), "ok"));
    EXPECT_TRUE(Contains(a.ReadUntil("via-guid"), "via-guid"));
    EXPECT_TRUE(Contains(AskBalancer(lbPort, "kind=binary&guid=" + guidA + "&text=via-binary"), "ok"));
    EXPECT_EQ(a.ReadUntil("via-binary"), "via-binary");
    EXPECT_TRUE(Contains(AskBalancer(lbPort, "kind=broadcast&text=to-everyone"), "ok"));
    EXPECT_EQ(a.ReadUntil("to-everyone"), "to-everyone");

    // A Guid that no local connection has goes to the balancer.
    EXPECT_TRUE(server->WriteData("NO-SUCH-GUID", "lost"));
    EXPECT_TRUE(balancer->WaitFor(" NO-SUCH-GUID ")) << balancer->Log();
    server->LoadBalancer().Enabled = false;
    EXPECT_FALSE(server->WriteData("NO-SUCH-GUID", "lost"));
    server->LoadBalancer().Enabled = true;

    // The balancer restarts: the link comes back by itself and announces everything again.
    balancer.reset();
    balancer = std::make_unique<TFakeBalancer>(lbPort);
    ASSERT_TRUE(balancer->Listening()) << balancer->Log();
    ASSERT_TRUE(balancer->WaitFor("READY")) << balancer->Log();
    const std::vector<std::string> again = balancer->Announcements();
    ASSERT_EQ(again.size(), 6u) << balancer->Log();
    EXPECT_TRUE(Contains(again[4], guidA));
    EXPECT_GE(linkConnects.load(), 2);
    server->SetActive(false);
}

} // namespace
} // namespace wyn
