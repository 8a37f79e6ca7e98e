// The server's upkeep over real WebSocket upgrades: node ws clients that answer pings or stop answering
// them, and a watchdog monitor whose connects are upgraded (so a healthy server is never restarted).
// These need the server handshake of the request dispatch; tests/server/CMakeLists.txt leaves this
// file out of the build until it is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "ServerTestSupport.h"
#include "platform/rtl/Threads.h"

namespace wyn {
namespace {

using test::WaitFor;

#define WYN_REQUIRE_NODE_WS_CLIENT()                                                                         \
    do {                                                                                                     \
        if (!test::ToolAvailable("node") ||                                                                  \
            !std::filesystem::exists(test::PeersDir() + "/node_modules/ws/package.json")) {                  \
            if (test::RunningUnderCI()) FAIL() << "node ws missing under CI (npm ci in tests/peers)";        \
            GTEST_SKIP() << "node ws missing (npm ci in tests/peers)";                                       \
        }                                                                                                    \
    } while (0)

// The server with its own dispatch, counting starts, monitor runs and exceptions.
class TUpgradeServer : public TwynWSHTTPServer {
public:
    TUpgradeServer() : TwynWSHTTPServer(nullptr) {
        SetNotifyEvents(neNoSync);
        OnStartup = [this](TObject*) { ++Startups; };
        OnException = [this](TwynWSConnection*, Exception& E) {
            std::lock_guard<std::mutex> hold(Lock);
            Exceptions.push_back(E.Message());
        };
    }
    void StartWatchDogMonitor() override {
        TwynWSHTTPServer::StartWatchDogMonitor();
        ++Monitors;
    }
    std::vector<std::string> ExceptionsNow() {
        std::lock_guard<std::mutex> hold(Lock);
        return Exceptions;
    }
    std::atomic<int> Startups{0}, Monitors{0};
    std::mutex Lock;
    std::vector<std::string> Exceptions; // Lock
};

std::unique_ptr<test::PeerProcess> NodeClient(int aPort, bool aAutoPong) {
    std::vector<std::string> argv{"node", test::PeersDir() + "/ws_heartbeat_client.js",
                                  "ws://127.0.0.1:" + std::to_string(aPort) + "/"};
    if (!aAutoPong) argv.push_back("--no-autopong");
    return std::make_unique<test::PeerProcess>(argv);
}

int Count(const std::string& aText, const std::string& aPart) {
    int n = 0;
    for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1))
        ++n;
    return n;
}

TEST(ServerHeartBeatUpgrade, AClientThatStopsAnsweringIsDroppedAndOneThatAnswersStays) {
    WYN_REQUIRE_NODE_WS_CLIENT();
    const int port = test::FreeLoopbackPort();
    TOwned<TUpgradeServer> server(new TUpgradeServer);
    server->SetPort(port);
    server->HeartBeat().Enabled = true;
    server->HeartBeat().Interval = 1;
    server->HeartBeat().Timeout = 2;
    server->SetActive(true);
    auto answering = NodeClient(port, true);
    auto silent = NodeClient(port, false);
    ASSERT_TRUE(answering->WaitForLog("OPEN")) << answering->Log();
    ASSERT_TRUE(silent->WaitForLog("OPEN")) << silent->Log();
    ASSERT_TRUE(silent->WaitForLog("CLOSE")) << silent->Log();
    EXPECT_GE(Count(silent->Log(), "PING"), 1) << silent->Log();
    const auto exceptions = server->ExceptionsNow();
    EXPECT_NE(std::find(exceptions.begin(), exceptions.end(), "HeartBeat Timeout exceeded."),
              exceptions.end());
    // The answering one goes on being pinged well past the time-out and stays.
    const int pings = Count(answering->Log(), "PING");
    EXPECT_TRUE(WaitFor([&] { return Count(answering->Log(), "PING") >= pings + 4; })) << answering->Log();
    EXPECT_EQ(Count(answering->Log(), "CLOSE"), 0) << answering->Log();
    server->SetActive(false);
}

TEST(ServerWatchDogUpgrade, TheMonitorReachesAHealthyServerWhereverItListens) {
    struct Case {
        const char* IP;
        TIdIPVersion Version;
        bool TLS;
    } cases[] = {{"0.0.0.0", Id_IPv4, false}, {"::", Id_IPv6, false}, {"0.0.0.0", Id_IPv4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.IP) + (c.TLS ? " TLS" : ""));
        const int port = test::FreeLoopbackPort();
        TOwned<TUpgradeServer> server(new TUpgradeServer);
        server->SetPort(port);
        TIdSocketHandle* b = server->Bindings().Add();
        b->SetIP(c.IP);
        b->SetIPVersion(c.Version);
        b->SetPort(TIdPort(port));
        if (c.TLS) {
            ASSERT_TRUE(test::CertFixtures().Error.empty()) << test::CertFixtures().Error;
            server->SSL = true;
            server->SSLOptions().CertFile = test::CertFixtures().Chain;
            server->SSLOptions().KeyFile = test::CertFixtures().LeafKey;
            server->SSLOptions().Port = port;
        }
        server->WatchDog().Enabled = true;
        server->WatchDog().Interval = 1;
        server->WatchDog().Monitor().Enabled = true;
        server->WatchDog().Monitor().Timeout = 5;
        server->SetActive(true);
        EXPECT_TRUE(WaitFor([&] { return server->Monitors.load() >= 3; }, 30000));
        EXPECT_EQ(server->Startups.load(), 1);
        server->SetActive(false);
    }
}

TEST(ServerWatchDogUpgrade, AsynchronousTicksLeaveAHealthyServerAlone) {
    const int port = test::FreeLoopbackPort();
    TOwned<TUpgradeServer> server(new TUpgradeServer);
    server->SetPort(port);
    server->SetNotifyEvents(neAsynchronous);
    server->WatchDog().Enabled = true;
    server->WatchDog().Interval = 1;
    server->WatchDog().Monitor().Enabled = true;
    server->WatchDog().Monitor().Timeout = 5;
    server->SetActive(true);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return server->Monitors.load() >= 20; }, std::chrono::seconds(90)));
    EXPECT_EQ(server->Startups.load(), 1);
    server->SetActive(false);
    PumpMainThreadUntil([&] { return server->ServerThreadCount() == 0; }, std::chrono::seconds(20));
}

} // namespace
} // namespace wyn
