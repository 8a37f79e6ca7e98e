// The server component against loopback clients: activation, the I/O models, the per-connection
// set-up and the connection's lifetime, broadcasts with their filters, and many connections at once.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "ServerTestSupport.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdSchedulerOfThread.h"
#include "support/ExceptionMessage.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {
namespace {

using test::NewRawServer;
using test::TClient;
using test::TServerProbe;
using test::WaitFor;

// A client that is connected, has said who it is, and is known to the server by that name.
std::unique_ptr<TClient> Tagged(TServerProbe& aProbe, int aPort, const std::string& aTag,
                                bool aIPv6 = false) {
    auto client = std::make_unique<TClient>(aPort, aIPv6);
    EXPECT_TRUE(client->Ok());
    client->Send("tag:" + aTag);
    EXPECT_TRUE(WaitFor([&] { return aProbe.Tagged(aTag) != nullptr; })) << aTag;
    return client;
}

TEST(ServerActivation, StartStopAndRestartRunOffTheCallersThread) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    // On an inactive server a restart only starts it.
    server->ReStart();
    ASSERT_TRUE(WaitFor([&] { return server->Active(); }));
    EXPECT_TRUE(WaitFor([&] { return server->ServerThreadCount() == 0; }));
    EXPECT_EQ(probe.Startups.load(), 1);
    EXPECT_EQ(probe.Shutdowns.load(), 0);
    { auto c = Tagged(probe, port, "first"); }

    server->ReStart();
    ASSERT_TRUE(WaitFor([&] { return probe.Startups.load() == 2 && server->Active(); }));
    EXPECT_EQ(probe.Shutdowns.load(), 1);
    { auto c = Tagged(probe, port, "after-restart"); }

    server->Stop();
    // The inner server reads inactive as soon as its stop begins: the stop thread's end is the mark.
    ASSERT_TRUE(WaitFor([&] { return server->ServerThreadCount() == 0; }));
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(probe.Shutdowns.load(), 2);
    TClient refused(port);
    EXPECT_FALSE(refused.Ok());
}

TEST(ServerActivation, StartStopStartOnOnePortAtOnce) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    for (int round = 0; round < 3; ++round) {
        server->SetActive(true);
        ASSERT_TRUE(server->Active());
        auto c = Tagged(probe, port, "round" + std::to_string(round));
        server->SetActive(false);
        EXPECT_FALSE(server->Active());
        EXPECT_TRUE(c->ClosedByPeer()) << round;
    }
}

TEST(ServerActivation, ThreadPoolWithTheDefaultHandlerKeepsThePool) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->ThreadPoolOptions().PoolSize = 4;
    server->SetThreadPool(true);
    server->SetActive(true);
    EXPECT_TRUE(server->ThreadPool());
    auto* pool = dynamic_cast<TIdSchedulerOfThreadPool*>(server->GetTCPServer()->Scheduler());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->PoolSize(), 4);
    { auto c = Tagged(probe, port, "pooled"); }
    // The thread that served it went back to the pool.
    EXPECT_TRUE(WaitFor([&] { return pool->IdleThreadCount() == 1; }));
    server->SetActive(false);
    EXPECT_TRUE(server->ThreadPool());
}

TEST(ServerActivation, CompletionPortWithoutBindingsListensOnIPv4AndIPv6) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->IOHandlerOptions().IOHandlerType = iohIOCP;
    server->SetActive(true);
    EXPECT_NE(dynamic_cast<TwynIdSchedulerOfIO*>(server->GetTCPServer()->Scheduler()), nullptr);
    ASSERT_EQ(server->Bindings().Count(), 2);
    auto v4 = Tagged(probe, port, "v4");
    auto v6 = Tagged(probe, port, "v6", true);
    EXPECT_EQ(server->Count(), 2);
    // The stop ends the connections still open as a close of their own would: disconnect reported,
    // connection let go.
    std::weak_ptr<TwynWSConnection> weak = probe.Tagged("v6");
    server->SetActive(false);
    EXPECT_EQ(probe.Disconnects.load(), 2);
    EXPECT_EQ(server->Count(), 0);
    EXPECT_TRUE(v4->ClosedByPeer());
    EXPECT_TRUE(WaitFor([&] { return weak.expired() || server->PendingFrees() > 0; }));
}

TEST(ServerActivation, EPOLLIsRefusedAndTheServerStaysInactive) {
    for (bool ssl : {false, true}) {
        TServerProbe probe;
        auto server = NewRawServer(probe, test::FreeLoopbackPort());
        server->SSL = ssl;
        server->IOHandlerOptions().IOHandlerType = iohEPOLL;
        EXPECT_EQ(test::MessageOf<Exception>([&] { server->SetActive(true); }),
                  "The IOHandler EPOLL is not available.")
            << "ssl " << ssl;
        EXPECT_FALSE(server->Active());
    }
}

TEST(ServerActivation, AStartThatFailsIsReportedWithoutAConnection) {
    TServerProbe probe;
    auto server = NewRawServer(probe, test::FreeLoopbackPort());
    std::mutex lock;
    std::string reported;
    server->OnException = [&](TwynWSConnection* c, Exception& E) {
        std::lock_guard<std::mutex> hold(lock);
        reported = (c ? "with connection: " : "") + E.Message();
    };
    server->IOHandlerOptions().IOHandlerType = iohEPOLL;
    server->Start();
    ASSERT_TRUE(WaitFor([&] { return server->ServerThreadCount() == 0; }));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(reported, "The IOHandler EPOLL is not available.");
}

TEST(ServerActivation, DestroyedRightAfterStartOrDuringARestart) {
    const int port = test::FreeLoopbackPort();
    for (int round = 0; round < 20; ++round) {
        TServerProbe probe;
        auto server = NewRawServer(probe, port);
        if (round % 2) {
            server->SetActive(true);
            server->ReStart();
        } else {
            server->Start();
        }
        server.reset();
        // Whatever the threads had reached, nothing listens any more.
        TClient late(port);
        EXPECT_FALSE(late.Ok()) << round;
    }
}

TEST(ServerConnections, RefusedByOnTCPConnectTheConnectionIsClosedReportedAndFreed) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    std::mutex lock;
    std::weak_ptr<TwynWSConnection> refused;
    server->OnTCPConnect = [&](TwynWSConnection* c, bool& Accept) {
        // A member of a group before it ever became enabled.
        server->Groups().Add("lobby", c);
        std::lock_guard<std::mutex> hold(lock);
        refused = c->weak_from_this();
        Accept = false;
    };
    server->SetActive(true);
    TClient client(port);
    ASSERT_TRUE(client.Ok());
    EXPECT_TRUE(client.ClosedByPeer());
    ASSERT_TRUE(WaitFor([&] { return !probe.ErrorsNow().empty(); }));
    EXPECT_EQ(probe.ErrorsNow().front(), "Connection rejected by server.");
    // It leaves the group and goes with the last reference, though it never became enabled.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(lock);
        return refused.expired();
    }));
    EXPECT_EQ(server->Groups().GetGroupByName("lobby")->Clients().Count(), 0);
    EXPECT_EQ(probe.Connects.load(), 0);
    server->SetActive(false);
}

TEST(ServerConnections, AClosedConnectionDiesWithItsLastReference) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->Optimizations().ConnectionsFree().Enabled = false;
    server->SetActive(true);
    auto client = Tagged(probe, port, "a");
    std::weak_ptr<TwynWSConnection> weak = probe.Tagged("a");
    server->Groups().Add("room", weak.lock().get());
    weak.lock()->DoSubscribe("news");
    EXPECT_NE(server->GetConnectionByGuid(weak.lock()->Guid()), nullptr);
    client->Close();
    ASSERT_TRUE(WaitFor([&] { return probe.Disconnects.load() == 1; }));
    // The cache, the channel and the group let go; so does the context.
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
    EXPECT_EQ(server->Groups().GetGroupByName("room")->Clients().Count(), 0);
    server->SetActive(false);
}

TEST(ServerConnections, AConnectionOfAProtocolRevisionSwitchedOffIsDisconnectedWhenEnabled) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->Specifications().RFC6455 = false;
    server->SetActive(true);
    TClient client(port);
    ASSERT_TRUE(client.Ok());
    client.Send("tag:refused");
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(probe.Connects.load(), 0);
    server->SetActive(false);
}

TEST(ServerConnections, LookUpsByIndexAndGuid) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->SetActive(true);
    auto a = Tagged(probe, port, "a");
    const TwynWSConnectionPtr conn = probe.Tagged("a");
    EXPECT_EQ(server->GetConnectionByIndex(0), conn);
    EXPECT_EQ(server->GetConnectionByIndex(1), nullptr);
    EXPECT_EQ(server->GetConnectionByIndex(-1), nullptr);
    for (bool cache : {true, false}) {
        server->Optimizations().Connections().Enabled = cache;
        EXPECT_EQ(server->GetConnectionByGuid(conn->Guid()), conn) << cache;
        EXPECT_EQ(server->GetConnectionByGuid("unknown"), nullptr) << cache;
    }
    server->SetActive(false);
}

TEST(ServerConnections, AThrowUnderTheContextListLockLeavesTheListFree) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->SetActive(true);
    auto a = Tagged(probe, port, "a");
    try {
        TwynWSServer_Indy_Base::TContextsHold hold(*server);
        for (TIdContext* ctx : hold.List())
            if (TwynWSServer_Indy_Base::ConnectionOf(ctx)) throw std::runtime_error("in the loop");
    } catch (const std::runtime_error&) {
    }
    // A new connection takes the list's lock on its own thread: it would wait for ever on a lock left
    // held by this one.
    auto b = Tagged(probe, port, "b");
    const auto all = server->ConnectionsSnapshot();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_NE(std::find(all.begin(), all.end(), probe.Tagged("b")), all.end());
    server->SetActive(false);
}

// --- Broadcasts

struct TBroadcastCase {
    const char* Name;
    std::function<void(TwynWSHTTPServer&, TServerProbe&)> Send;
    std::string Reached; // the tags that get "M", in order a, b, c, d
};

// Five connections: a (no sub-protocol), b (sub-protocol "chat", subscribed to "news"), c (subscribed
// to "news"), d (plain) and h2-e (on the HTTP/2 transport, so it has no end mark: whatever is written
// to it shows in the bytes it sent).
void RunBroadcastCases(bool aChannelOptimisation) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->Optimizations().Channels().Enabled = aChannelOptimisation;
    server->SetActive(true);
    std::map<std::string, std::unique_ptr<TClient>> clients;
    for (const char* tag : {"a", "b", "c", "d", "h2-e"})
        clients[tag] = Tagged(probe, port, tag);
    auto conn = [&](const char* tag) { return probe.Tagged(tag); };
    conn("b")->Protocol = "chat";
    conn("b")->DoSubscribe("news");
    conn("c")->DoSubscribe("news");
    auto guid = [&](const char* tag) { return conn(tag)->Guid(); };

    const TBroadcastCase cases[] = {
        {"empty protocol", [](TwynWSHTTPServer& s, TServerProbe&) { s.Broadcast("M", ""); }, "acd"},
        {"protocol in other case", [](TwynWSHTTPServer& s, TServerProbe&) { s.Broadcast("M", "", "CHAT"); },
         "b"},
        {"channel", [](TwynWSHTTPServer& s, TServerProbe&) { s.Broadcast("M", "news"); }, "c"},
        {"channel and protocol", [](TwynWSHTTPServer& s, TServerProbe&) { s.Broadcast("M", "news", "chat"); },
         "b"},
        {"include a,b exclude b",
         [&](TwynWSHTTPServer& s, TServerProbe&) {
             s.Broadcast("M", "", "", guid("b"), guid("a") + "," + guid("b"));
         },
         "a"},
        {"include with blanks",
         [&](TwynWSHTTPServer& s, TServerProbe&) {
             s.Broadcast("M", "", "", "", guid("c") + " , " + guid("d"));
         },
         "cd"},
        {"text skips a disconnected connection",
         [&](TwynWSHTTPServer& s, TServerProbe& p) {
             p.Tagged("c")->SetDisconnected(true);
             s.Broadcast("M", "");
         },
         "ad"},
        {"a ping reaches a disconnected connection", [&](TwynWSHTTPServer& s, TServerProbe&) { s.Ping("M"); },
         "abcde"},
        {"a binary broadcast",
         [&](TwynWSHTTPServer& s, TServerProbe&) {
             TMemoryStream m;
             m.WriteRawString("M");
             s.Broadcast(&m, "", "", "", "");
         },
         "ad"},
    };
    for (const TBroadcastCase& c : cases) {
        const int64_t h2Sent = conn("h2-e")->SendBytes();
        c.Send(*server, probe);
        std::string reached;
        for (const char* tag : {"a", "b", "c", "d"}) {
            // Each connection then gets an end mark of its own: what came before it is the broadcast's.
            const TwynWSConnectionPtr target = conn(tag);
            target->WriteData(std::string("."));
            const std::string got = clients[tag]->ReadUntil(".");
            if (got == "M.")
                reached += tag;
            else
                EXPECT_EQ(got, ".") << c.Name << " " << tag;
        }
        // Texts and binaries skip the HTTP/2 connection; a ping goes to it as an HTTP/2 PING.
        if (conn("h2-e")->SendBytes() != h2Sent) reached += "e";
        EXPECT_EQ(reached, c.Reached)
            << c.Name << (aChannelOptimisation ? " (channel list)" : " (subscriptions)");
    }
    server->SetActive(false);
}

TEST(ServerBroadcast, FiltersWithTheChannelList) {
    RunBroadcastCases(true);
}

TEST(ServerBroadcast, FiltersWithTheConnectionsSubscriptions) {
    RunBroadcastCases(false);
}

TEST(ServerBroadcast, WriteDataReachesOneConnectionByGuid) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->SetActive(true);
    auto a = Tagged(probe, port, "a");
    auto b = Tagged(probe, port, "b");
    for (bool cache : {true, false}) {
        server->Optimizations().Connections().Enabled = cache;
        EXPECT_TRUE(server->WriteData(probe.Tagged("b")->Guid(), std::string("to-b")));
        EXPECT_EQ(b->ReadUntil("to-b"), "to-b");
        EXPECT_FALSE(server->WriteData("0123456789ABCDEF0123456789ABCDEF", std::string("nobody")));
    }
    server->SetActive(false);
}

TEST(ServerBroadcast, APeerThatStopsReadingDoesNotHoldUpANewConnect) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->SetActive(true);
    auto stuck = Tagged(probe, port, "stuck");
    int small = 4096;
    setsockopt(stuck->Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::atomic<bool> done{false};
    std::thread broadcaster([&] {
        const std::string big(1 << 20, 'x');
        // Far more than the socket buffers hold: the write to the stuck peer blocks.
        for (int i = 0; i < 64 && !done.load(); ++i)
            server->Broadcast(big, "");
        done = true;
    });
    // The broadcast is under way once the stuck peer has bytes waiting.
    pollfd waiting{stuck->Socket(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20000), 1);
    // A newcomer is accepted and announced while the stuck peer still has the broadcast unread.
    auto newcomer = Tagged(probe, port, "newcomer");
    EXPECT_TRUE(WaitFor([&] { return probe.Connects.load() == 2; }));
    done = true;
    stuck->Close();
    broadcaster.join();
    server->SetActive(false);
}

TEST(ServerBroadcast, AStopEndsABroadcastBlockedOnAPeerThatStopsReading) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->SetActive(true);
    auto stuck = Tagged(probe, port, "stuck");
    int small = 4096;
    setsockopt(stuck->Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::atomic<bool> broadcasting{true};
    std::thread broadcaster([&] {
        const std::string big(1 << 20, 'x');
        for (int i = 0; i < 64; ++i)
            server->Broadcast(big, "");
        broadcasting = false;
    });
    pollfd waiting{stuck->Socket(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20000), 1);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server->SetActive(false);
        stopped = true;
    });
    const bool stoppedInTime = WaitFor([&] { return stopped.load(); });
    EXPECT_TRUE(stoppedInTime);
    // Whatever happened, the peer goes, so that both threads end.
    stuck->Close();
    stopper.join();
    broadcaster.join();
    EXPECT_FALSE(broadcasting.load());
}

// A room of three: a sender whose texts the server relays to everyone else, a reader, and a peer with a
// small receive buffer that never reads. The reader gets everything while the stuck peer is still
// there (its own queue fills and is refused), on both I/O models; once the write time-out is short the
// stuck peer is dropped.
TEST(ServerBroadcast, APeerThatStopsReadingHoldsUpNoOtherPeersDelivery) {
    constexpr size_t kChunk = 64 * 1024;
    constexpr size_t kTotal = 16 * 1024 * 1024;
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        const char* model = kind == iohIOCP ? "completion port" : "thread per connection";
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewRawServer(probe, port);
        server->IOHandlerOptions().IOHandlerType = kind;
        // Far longer than the wait below: without a queue of its own the stuck peer's send would hold
        // every broadcast for that long.
        server->Options().WriteTimeOut = 60000;
        server->Options().SendQueueSize = 1024 * 1024;
        auto inner = server->OnBinary;
        TwynWSHTTPServer* s = server.get();
        server->OnBinary = [inner, s](TwynWSConnection* c, TMemoryStream* aData) {
            const TBytes bytes = aData->ToBytes();
            const std::string text(bytes.begin(), bytes.end());
            if (text.rfind("tag:", 0) == 0)
                inner(c, aData);
            else
                s->Broadcast(text, "", "", c->Guid());
        };
        server->SetActive(true);
        auto stuck = Tagged(probe, port, "stuck");
        int small = 4096;
        setsockopt(stuck->Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        auto reader = Tagged(probe, port, "reader");
        auto sender = Tagged(probe, port, "sender");
        const std::weak_ptr<TwynWSConnection> stuckConn = probe.Tagged("stuck");

        // The sender keeps at most eight chunks ahead of the reader, as a paced room would.
        std::atomic<size_t> received{0};
        std::atomic<bool> ending{false};
        std::thread sending([&] {
            const std::string chunk(kChunk, 'x');
            for (size_t sent = 0; sent < kTotal && !ending.load(); sent += kChunk) {
                while (!ending.load() && sent > received.load() + 8 * kChunk)
                    std::this_thread::yield();
                if (!sender->Send(chunk)) break;
            }
        });
        std::thread reading([&] {
            char buf[65536];
            while (!ending.load()) {
                pollfd p{reader->Socket(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::recv(reader->Socket(), buf, sizeof buf, 0);
                if (n <= 0) break;
                received += size_t(n);
            }
        });
        EXPECT_TRUE(WaitFor([&] { return received.load() >= kTotal; })) << model << ": " << received.load();
        EXPECT_FALSE(stuckConn.expired()) << model;

        // A short time-out: the next broadcast that finds the stuck peer still full drops it.
        server->Options().WriteTimeOut = 50;
        EXPECT_TRUE(WaitFor([&] {
            sender->Send("y");
            auto c = stuckConn.lock();
            return !c || c->Disconnected();
        })) << model;
        // Its context ends (the peer, whose window is shut, would take long to read up to the end).
        EXPECT_TRUE(WaitFor([&] { return probe.Disconnects.load() == 1 && server->Count() == 2; })) << model;
        ending = true;
        shutdown(sender->Socket(), SHUT_RDWR);
        sending.join();
        reading.join();
        server->SetActive(false);
    }
}

// Process CPU time (user and system), in seconds.
double ProcessCPUSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A thousand open WebSockets that say nothing, each on a thread of its own, cost next to nothing: their
// threads sleep until their peers speak. A resource bound over a window, not a timing of speed.
TEST(ServerMany, AThousandIdleWebSocketsOnThreadsOfTheirOwnCostUnderATenthOfACore) {
    constexpr int kClients = 1000;
    std::atomic<int> connects{0};
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    const int port = test::FreeLoopbackPort();
    server->SetPort(port);
    server->SetNotifyEvents(neNoSync);
    server->GetTCPServer()->ListenQueue = kClients;
    server->OnConnect = [&](TwynWSConnection*) { ++connects; };
    server->SetActive(true);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TClient>(port));
        ASSERT_TRUE(clients.back()->Ok()) << i;
        ASSERT_TRUE(clients.back()->Send(upgrade)) << i;
    }
    for (auto& c : clients)
        ASSERT_NE(c->ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return connects.load() == kClients; }, 60000)) << connects.load();
    // The window: what the idle server costs over it, against the wall time it took.
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCPUSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpu = ProcessCPUSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    EXPECT_LT(cpu / wall, 0.1) << cpu << " s of CPU in " << wall << " s";
    // They still answer: a ping reaches one and its pong comes back.
    std::string ping{char(0x89), char(0x80), 1, 2, 3, 4};
    ASSERT_TRUE(clients.front()->Send(ping));
    EXPECT_EQ(clients.front()->ReadUntil(std::string{char(0x8A), char(0x00)}),
              std::string({char(0x8A), char(0x00)}));
    clients.clear();
    EXPECT_TRUE(WaitFor([&] { return server->Count() == 0; }, 60000)) << server->Count();
    server->SetActive(false);
}

// A close this side begins while the connection's thread waits for its peer's next message ends at
// CloseTimeout on a thread per connection, however long ReadTimeOut is: after a message the thread
// waits for bytes, a close or a wake-up, and the close frame's wake-up brings it to its deadline.
TEST(ServerClose, ACloseBegunAfterAMessageEndsAtCloseTimeoutWhateverReadTimeOut) {
    std::atomic<TwynWSConnection*> echoed{nullptr};
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    const int port = test::FreeLoopbackPort();
    server->SetPort(port);
    server->SetNotifyEvents(neNoSync);
    server->Options().SetReadTimeOut(120000);
    server->Options().CloseTimeout = 300;
    server->OnMessage = [&](TwynWSConnection* c, const std::string& aText) {
        c->WriteData(aText);
        echoed = c;
    };
    server->SetActive(true);
    TClient client(port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(
        client.Send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_NE(client.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
    // "hi", masked.
    ASSERT_TRUE(client.Send(std::string{char(0x81), char(0x82), 1, 2, 3, 4, char('h' ^ 1), char('i' ^ 2)}));
    EXPECT_EQ(client.ReadUntil("hi"), std::string({char(0x81), 2, 'h', 'i'}));
    ASSERT_TRUE(WaitFor([&] { return echoed.load() != nullptr; }));
    echoed.load()->Close(wscNormalClosure);
    // The close frame comes; it is never answered, so the server drops the connection at its time-out
    // (well within the bound, and two minutes before ReadTimeOut would end the wait).
    EXPECT_TRUE(client.ClosedByPeer(20000));
    EXPECT_TRUE(WaitFor([&] { return server->Count() == 0; }));
    server->SetActive(false);
}

// --- Many connections

enum TModel { mThreadPerConnection, mThreadPool, mCompletionPort };

void RunManyConnections(TModel aModel) {
    constexpr int kClients = 500;
    constexpr int kPoolSize = 8;
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->GetTCPServer()->ListenQueue = kClients;
    if (aModel == mThreadPool) {
        server->ThreadPoolOptions().PoolSize = kPoolSize;
        server->SetThreadPool(true);
    }
    if (aModel == mCompletionPort) server->IOHandlerOptions().IOHandlerType = iohIOCP;
    server->SetActive(true);
    const int threads = test::ThreadsNow();
    const int descriptors = test::DescriptorsNow();

    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TClient>(port));
        ASSERT_TRUE(clients.back()->Ok()) << i;
        clients.back()->Send("hello");
    }
    ASSERT_TRUE(WaitFor([&] { return probe.Connects.load() == kClients; }, 60000)) << probe.Connects.load();
    const std::string message = "broadcast-to-all";
    server->Broadcast(message, "");
    int intact = 0;
    for (auto& c : clients)
        intact += c->ReadUntil(message) == message;
    EXPECT_EQ(intact, kClients);
    clients.clear();
    ASSERT_TRUE(WaitFor([&] { return probe.Disconnects.load() == kClients && server->Count() == 0; }, 60000))
        << probe.Disconnects.load();
    // Every connection's thread and descriptor is gone (a pool keeps at most its size of threads).
    const int keep = aModel == mThreadPool ? kPoolSize : 0;
    EXPECT_TRUE(WaitFor([&] { return test::ThreadsNow() <= threads + keep; }))
        << test::ThreadsNow() << " vs " << threads;
    EXPECT_TRUE(WaitFor([&] { return test::DescriptorsNow() <= descriptors; }))
        << test::DescriptorsNow() << " vs " << descriptors;
    server->SetActive(false);
}

TEST(ServerMany, FiveHundredConnectionsThreadPerConnection) {
    RunManyConnections(mThreadPerConnection);
}

TEST(ServerMany, FiveHundredConnectionsThreadPool) {
    RunManyConnections(mThreadPool);
}

TEST(ServerMany, FiveHundredConnectionsCompletionPort) {
    RunManyConnections(mCompletionPort);
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

TEST(ServerActivation, TheLogFileRecordsTheTrafficOfEachConnection) {
    test::TempDir dir;
    const std::string log = dir.File("traffic.log");
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->LogFile().Enabled = true;
    server->LogFile().FileName = log;
    server->SetActive(true);
    EXPECT_NE(server->GetTCPServer()->Intercept(), nullptr);
    {
        auto c = Tagged(probe, port, "logged");
        server->Broadcast(std::string("answer-in-the-log"), "");
        EXPECT_EQ(c->ReadUntil("answer-in-the-log"), "answer-in-the-log");
    }
    server->SetActive(false);
    const std::string text = test::ReadFileBytes(log);
    EXPECT_NE(text.find("tag:logged"), std::string::npos) << text;
    EXPECT_NE(text.find("answer-in-the-log"), std::string::npos) << text;
    // Off again: the next activation leaves the inner server without a log.
    server->LogFile().Enabled = false;
    server->SetActive(true);
    EXPECT_EQ(server->GetTCPServer()->Intercept(), nullptr);
    server->SetActive(false);
}

} // namespace
} // namespace wyn
