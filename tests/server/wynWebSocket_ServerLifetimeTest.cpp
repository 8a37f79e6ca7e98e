// The server component's connections at their ends: closed from another thread than their own, on
// each I/O model; the end of the component itself while connections are open; and pings through a
// registered API object.
#include <gtest/gtest.h>

#include <thread>

#include "ServerTestSupport.h"
#include "transport/wynIndy_IOHandler_IO.h"

namespace wyn {
namespace {

using test::NewRawServer;
using test::TClient;
using test::TServerProbe;
using test::WaitFor;

std::unique_ptr<TClient> Tagged(TServerProbe& aProbe, int aPort, const std::string& aTag) {
    auto client = std::make_unique<TClient>(aPort);
    EXPECT_TRUE(client->Ok());
    client->Send("tag:" + aTag);
    EXPECT_TRUE(WaitFor([&] { return aProbe.Tagged(aTag) != nullptr; })) << aTag;
    return client;
}

// An API object that keeps the connections alive its own way: it records each ping it is handed.
class TPingAPI : public TwynWSAPI_server {
public:
    using TwynWSAPI_server::TwynWSAPI_server;
    void DoPing(TwynWSConnection* Connection, const std::string& aText) override {
        std::lock_guard<std::mutex> hold(Lock);
        Pings.emplace_back(Connection, aText);
    }
    std::vector<std::pair<TwynWSConnection*, std::string>> Taken() {
        std::lock_guard<std::mutex> hold(Lock);
        return std::exchange(Pings, {});
    }

private:
    std::mutex Lock;
    std::vector<std::pair<TwynWSConnection*, std::string>> Pings;
};

TEST(ServerPing, TheRegisteredAPIObjectPingsInsteadOfTheConnection) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->SetActive(true);
    auto client = Tagged(probe, port, "a");
    const TwynWSConnectionPtr conn = probe.Tagged("a");
    TPingAPI api(nullptr);
    struct Case {
        const char* Name;
        bool API;
        bool Handled; // the application's heartbeat handler takes the ping
        std::string PeerGets;
        size_t APIPings;
    } cases[] = {
        {"no API object", false, false, "M", 0},
        {"an API object", true, false, "", 1},
        {"an API object, the handler took it", true, true, "", 0},
        {"no API object, the handler took it", false, true, "", 0},
    };
    for (const Case& c : cases) {
        if (c.API)
            server->RegisterAPI(&api);
        else
            server->UnRegisterAPI(&api);
        server->OnBeforeHeartBeat = [&](TObject*, TwynWSConnection*, bool& aHandled) {
            aHandled = c.Handled;
        };
        server->Ping("M");
        // An end mark of its own: what comes before it is the ping's.
        conn->WriteData(std::string("."));
        EXPECT_EQ(client->ReadUntil("."), c.PeerGets + ".") << c.Name;
        const auto pings = api.Taken();
        ASSERT_EQ(pings.size(), c.APIPings) << c.Name;
        if (!pings.empty()) {
            EXPECT_EQ(pings[0].first, conn.get()) << c.Name;
            EXPECT_EQ(pings[0].second, "M") << c.Name;
        }
    }
    server->UnRegisterAPI(&api);
    server->SetActive(false);
}

// --- A connection closed by another thread than its own

test::TRawServerPtr NewServerOn(TServerProbe& aProbe, int aPort, TwsIOHandler aKind) {
    auto server = NewRawServer(aProbe, aPort);
    server->IOHandlerOptions().IOHandlerType = aKind;
    server->SetActive(true);
    return server;
}

const char* NameOf(TwsIOHandler aKind) {
    return aKind == iohIOCP ? "completion port" : "thread per connection";
}

// The application ends a connection from a thread of its own while the peer is idle: the server lets
// go of it as after any close (on the completion port no thread waits on its socket to notice).
TEST(ServerConnectionEnd, ClosedFromAnotherThreadTheContextEnds) {
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewServerOn(probe, port, kind);
        auto client = Tagged(probe, port, "a");
        std::weak_ptr<TwynWSConnection> weak = probe.Tagged("a");
        std::thread([&] { probe.Tagged("a")->Disconnect(); }).join();
        EXPECT_TRUE(client->ClosedByPeer()) << NameOf(kind);
        EXPECT_TRUE(WaitFor([&] { return probe.Disconnects.load() == 1 && server->Count() == 0; }))
            << NameOf(kind) << ": " << probe.Disconnects.load() << " disconnects, " << server->Count()
            << " contexts";
        EXPECT_TRUE(WaitFor([&] { return weak.expired() || server->PendingFrees() > 0; })) << NameOf(kind);
        server->SetActive(false);
    }
}

// On the completion port a close of the server's own (here from a message handler, in the connection's
// pass) tells the engine at once that the connection ends: no read of an end of stream comes to say so.
TEST(ServerConnectionEnd, OnTheCompletionPortTheDisconnectNoticeMarksTheEnd) {
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    server->IOHandlerOptions().IOHandlerType = iohIOCP;
    std::atomic<int> noticed{0}, marked{0};
    server->OnTCPConnect = [&](TwynWSConnection* c, bool&) {
        TIdTCPConnection* tcp = static_cast<TwynWSConnection_Indy*>(c)->GetTCPConnection();
        auto* io = dynamic_cast<TwynIndy_IOHandler_IO*>(tcp->IOHandler());
        ASSERT_NE(io, nullptr);
        // Behind the server's own handler: what the engine knows once the notice has been handled.
        tcp->OnDisconnected = [inner = tcp->OnDisconnected, io, &noticed, &marked](TObject* aSender) {
            if (inner) inner(aSender);
            ++noticed;
            marked += io->Pending()->Shutdown();
        };
    };
    server->OnBinary = [](TwynWSConnection* c, TMemoryStream*) { c->Disconnect(); };
    server->SetActive(true);
    TClient client(port);
    ASSERT_TRUE(client.Ok());
    client.Send("bye");
    EXPECT_TRUE(client.ClosedByPeer());
    ASSERT_TRUE(WaitFor([&] { return probe.Disconnects.load() == 1 && server->Count() == 0; }));
    EXPECT_EQ(noticed.load(), 1);
    EXPECT_EQ(marked.load(), 1);
    server->SetActive(false);
}

// The application's close and the connection's own close (its peer went) at once, many times over.
TEST(ServerConnectionEnd, ACloseFromAnotherThreadRacesTheConnectionsOwnClose) {
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewServerOn(probe, port, kind);
        constexpr int kRounds = 30;
        for (int round = 0; round < kRounds; ++round) {
            const std::string tag = "r" + std::to_string(round);
            auto client = Tagged(probe, port, tag);
            TwynWSConnectionPtr conn = probe.Tagged(tag);
            std::atomic<bool> go{false};
            std::thread closer([&] {
                while (!go.load())
                    std::this_thread::yield();
                conn->Disconnect();
            });
            go = true;
            client->Close();
            closer.join();
            conn.reset();
            ASSERT_TRUE(WaitFor([&] { return probe.Disconnects.load() == round + 1; }))
                << NameOf(kind) << " round " << round;
        }
        EXPECT_TRUE(WaitFor([&] { return server->Count() == 0; })) << NameOf(kind);
        EXPECT_TRUE(probe.ErrorsNow().empty()) << NameOf(kind) << ": " << probe.ErrorsNow().front();
        server->SetActive(false);
    }
}

// The component freed while connections are open: they end as in a stop, each reported once.
TEST(ServerConnectionEnd, FreeingTheServerEndsItsConnectionsThroughTheirDisconnect) {
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewServerOn(probe, port, kind);
        auto a = Tagged(probe, port, "a");
        auto b = Tagged(probe, port, "b");
        std::weak_ptr<TwynWSConnection> weak = probe.Tagged("a");
        server.reset();
        EXPECT_EQ(probe.Disconnects.load(), 2) << NameOf(kind);
        EXPECT_TRUE(a->ClosedByPeer()) << NameOf(kind);
        EXPECT_TRUE(b->ClosedByPeer()) << NameOf(kind);
        EXPECT_TRUE(weak.expired()) << NameOf(kind);
    }
}

} // namespace
} // namespace wyn
