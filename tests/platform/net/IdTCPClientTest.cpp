/*
 * Checks TIdTCPClient against echoing, silent, closing and non-accepting peers on the loopback
 * interface. A test usually starts a peer, points a client at its port, connects, then inspects
 * the client, its IO handler, the binding below that and the peer's log. Settings made on the
 * client flow down that same chain. The linger value also ends up in the process-wide GStack(), so
 * tests that change it must put it back before they finish.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/IdStack.h"
#include "platform/net/IdTCPConnection.h"
#include "support/LoopbackPeer.h"

using namespace wyn;
using wyn::test::LoopbackPeer;

namespace {

// The five-second read timeout turns a reply that never comes into a failed test instead of a
// hang.
void Aim(TIdTCPClient& AClient, TIdPort APort, const std::string& AHost = "127.0.0.1") {
    AClient.SetHost(AHost);
    AClient.SetPort(APort);
    AClient.SetReadTimeout(5000);
}

TEST(IdTCPClient, MakesAndOwnsAnImplicitHandlerUntilAnotherIsAssigned) {
    LoopbackPeer peer("echo");
    TIdTCPClient client;
    Aim(client, peer.Port());
    // Nothing is created up front: the handler stays null until Connect needs one.
    EXPECT_EQ(client.IOHandler(), nullptr);
    client.Connect();
    ASSERT_NE(client.IOHandler(), nullptr);
    EXPECT_TRUE(client.ManagedIOHandler());
    EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(client.IOHandler()), nullptr);
    EXPECT_EQ(client.Socket(), client.IOHandler());
    client.IOHandler()->WriteLn("hi");
    EXPECT_EQ(client.IOHandler()->ReadLn(), "hi");
    client.Disconnect();

    // An assigned handler replaces (and frees) the implicit one and is not owned.
    TIdIOHandlerStack own;
    // Since own is declared after client, it is destroyed first, so the client must neither delete
    // it nor keep its address.
    client.SetIOHandler(&own);
    EXPECT_FALSE(client.ManagedIOHandler());
    client.Connect();
    own.WriteLn("again");
    EXPECT_EQ(own.ReadLn(), "again");
    client.Disconnect();
}

TEST(IdTCPClient, ForgetsAnAssignedHandlerThatIsFreed) {
    TIdTCPClient client;
    {
        // The inner block ends the handler's life while the client still points at it. The client
        // has to drop the pointer by itself, as no call here clears it.
        TIdIOHandlerStack handler;
        client.SetIOHandler(&handler);
        EXPECT_EQ(client.IOHandler(), &handler);
    }
    EXPECT_EQ(client.IOHandler(), nullptr);
    EXPECT_EQ(client.Socket(), nullptr);
}

TEST(IdTCPClient, ReportsStatusAndConnectionEventsInOrder) {
    LoopbackPeer peer("echo");
    TIdTCPClient client;
    Aim(client, peer.Port());
    std::vector<std::string> seen;
    // An entry is the status number, a space and the text, so a wrong code fails as surely as a
    // wrong message.
    client.OnStatus = [&](TObject* sender, TIdStatus status, const std::string& text) {
        EXPECT_EQ(sender, &client);
        seen.push_back(std::to_string(int(status)) + " " + text);
    };
    client.OnConnected = [&](TObject*) { seen.push_back("connected"); };
    client.OnDisconnected = [&](TObject*) { seen.push_back("disconnected"); };
    client.Connect();
    client.Disconnect();
    client.Disconnect(); // a second one has nothing to report
    // OnConnected fires after the hsConnected status, while OnDisconnected fires between the two
    // closing statuses. The whole vector is compared, so any extra entry from the second
    // Disconnect would fail the test.
    std::vector<std::string> expected{
        std::to_string(int(hsResolving)) + " Resolving hostname 127.0.0.1.",
        std::to_string(int(hsConnecting)) + " Connecting to 127.0.0.1.",
        std::to_string(int(hsConnected)) + " Connected.",
        "connected",
        std::to_string(int(hsDisconnecting)) + " Disconnecting.",
        "disconnected",
        std::to_string(int(hsDisconnected)) + " Disconnected.",
    };
    EXPECT_EQ(seen, expected);
}

TEST(IdTCPClient, RefusesWithoutHostOrWhileConnected) {
    TIdTCPClient client;
    EXPECT_THROW(client.Connect(), EIdHostRequired);
    LoopbackPeer peer("echo");
    Aim(client, peer.Port());
    client.Connect();
    EXPECT_THROW(client.Connect(), EIdAlreadyConnected);
    client.Disconnect();
    client.Connect(); // a fresh connection on the same client
    client.IOHandler()->WriteLn("x");
    EXPECT_EQ(client.IOHandler()->ReadLn(), "x");
}

TEST(IdTCPClient, ConnectToAFullBacklogTimesOut) {
    LoopbackPeer peer("noaccept", {"--backlog", "0"});
    // Fill the backlog with connections that are never accepted; then one waits for its handshake.
    std::vector<std::unique_ptr<TIdTCPClient>> held;
    bool timedOut = false;
    // How many connections the system queues for a backlog of 0 is its own choice, so the loop
    // tries up to 16 times and stops at the first timeout.
    for (int i = 0; i < 16 && !timedOut; ++i) {
        auto client = std::make_unique<TIdTCPClient>();
        Aim(*client, peer.Port());
        client->SetConnectTimeout(300);
        try {
            client->Connect();
            // Holding the client keeps its connection open and its place in the queue taken. The
            // move comes after Connect, so the catch block still has a valid client.
            held.push_back(std::move(client));
        } catch (const EIdConnectTimeout& e) {
            timedOut = true;
            EXPECT_EQ(e.Message(), "Connect timed out.");
            EXPECT_FALSE(client->Connected());
            EXPECT_FALSE(client->Socket()->BindingAllocated());
        }
    }
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(held.empty()); // the first ones got in
}

TEST(IdTCPClient, ConnectsToIPv6Loopback) {
    WYN_REQUIRE_TOOL("socat");
    // Port 0 lets the system choose, the two -d options make socat log its choice, and PIPE sends
    // back what it receives.
    wyn::test::PeerProcess socat({"socat", "-d", "-d", "TCP6-LISTEN:0,bind=[::1],fork", "PIPE"});
    // "listening on AF=10 [0000:...:0001]:<port>"
    int port = socat.WaitForPort("0001]:");
    ASSERT_NE(port, 0) << socat.Log();
    TIdTCPClient client;
    Aim(client, TIdPort(port), "::1");
    client.SetIPVersion(Id_IPv6);
    client.Connect();
    EXPECT_EQ(client.Socket()->Binding()->PeerIP(), "::1");
    EXPECT_EQ(client.Socket()->Binding()->IP(), "::1");
    EXPECT_EQ(client.Socket()->Binding()->IPVersion(), Id_IPv6);
    client.IOHandler()->WriteLn("over six");
    EXPECT_EQ(client.IOHandler()->ReadLn(), "over six");
    client.Disconnect();
}

// Linger is the value set on the client, and PeerSees is the word expected in the peer's log after
// the close.
struct LingerCase {
    int32_t Linger;
    const char* PeerSees;
};

class IdTCPClientLinger : public ::testing::TestWithParam<LingerCase> {};

TEST_P(IdTCPClientLinger, DecidesHowThePeerSeesTheClose) {
    LoopbackPeer peer("silent");
    TIdTCPClient client;
    Aim(client, peer.Port());
    client.SetLingerState(GetParam().Linger);
    client.Connect();
    EXPECT_EQ(GStack().LingerState(), GetParam().Linger); // the connect set the process-wide value
    client.IOHandler()->Write("bye");
    // Wait until the three bytes of "bye" have been received before closing, because a reset may
    // discard data still on its way.
    ASSERT_TRUE(peer.WaitFor("RECV 3"));
    client.Disconnect();
    EXPECT_TRUE(peer.WaitFor(GetParam().PeerSees)) << peer.Log();
    EXPECT_EQ(peer.ReceivedData(), "bye");
    GStack().SetLingerState(IdLingerOff);
}

// With 0 the close drops the connection with a reset. With 2 it may wait up to two seconds for
// delivery but still ends the stream normally, as -1 does.
INSTANTIATE_TEST_SUITE_P(Values, IdTCPClientLinger,
                         ::testing::Values(LingerCase{-1, "EOF"}, LingerCase{0, "RESET"},
                                           LingerCase{2, "EOF"}));

TEST(IdTCPClient, LingerStateTravelsDownToHandlerBindingAndStack) {
    LoopbackPeer peer("echo");
    // Declared before the client, so it outlives it.
    TIdIOHandlerStack handler;
    // Before it has a binding, a handler's value is its own and the stack keeps its value.
    GStack().SetLingerState(IdLingerOff);
    handler.SetLingerState(7);
    EXPECT_EQ(handler.LingerState(), 7);
    EXPECT_EQ(GStack().LingerState(), IdLingerOff);

    TIdTCPClient client;
    Aim(client, peer.Port());
    client.SetLingerState(5);
    client.SetIOHandler(&handler); // assigning copies the client's settings
    EXPECT_EQ(handler.LingerState(), 5);
    client.Connect();
    EXPECT_EQ(handler.Binding()->LingerState(), 5);
    EXPECT_EQ(GStack().LingerState(), 5);
    client.SetLingerState(9); // written on at once, through the binding
    EXPECT_EQ(handler.LingerState(), 9);
    EXPECT_EQ(GStack().LingerState(), 9);
    // Clears the process-wide value too, while the binding still passes it on, so later tests do
    // not inherit 9.
    client.SetLingerState(IdLingerOff);
    client.Disconnect();
}

TEST(IdTCPClient, BindsToTheBoundIPAndPort) {
    LoopbackPeer peer("echo");
    TIdTCPClient client;
    Aim(client, peer.Port());
    int local = wyn::test::FreeLoopbackPort();
    client.SetBoundIP("127.0.0.1");
    client.SetBoundPort(TIdPort(local));
    client.Connect();
    // Port() and IP() on the binding describe the local end, not the peer's.
    EXPECT_EQ(client.Socket()->Binding()->Port(), TIdPort(local));
    EXPECT_EQ(client.Socket()->Binding()->IP(), "127.0.0.1");
    client.IOHandler()->WriteLn("bound");
    EXPECT_EQ(client.IOHandler()->ReadLn(), "bound");
}

TEST(IdTCPClient, ConnectedNoticesThePeerClosing) {
    // The peer closes after four bytes, which is exactly the length of "done" below.
    LoopbackPeer peer("close", {"--count", "4"});
    TIdTCPClient client;
    Aim(client, peer.Port());
    client.Connect();
    EXPECT_TRUE(client.Connected());
    client.IOHandler()->Write("done");
    // The close arrives some time after the write, so Connected() is polled rather than checked
    // once.
    EXPECT_TRUE(wyn::test::WaitUntil([&] { return !client.Connected(); }, std::chrono::seconds(10)));
    EXPECT_THROW(client.CheckForGracefulDisconnect(), EIdConnClosedGracefully);
}

TEST(IdTCPClient, ReadTimeoutAndConnectTimeoutReachTheHandler) {
    TIdTCPClient client;
    client.SetReadTimeout(1234);
    client.SetConnectTimeout(4321);
    TIdIOHandlerStack handler;
    // Assigning the handler copies both timeouts set earlier. The later change to 10 shows that an
    // attached handler is updated at once, without being assigned again.
    client.SetIOHandler(&handler);
    EXPECT_EQ(handler.ReadTimeout(), 1234);
    EXPECT_EQ(handler.ConnectTimeout(), 4321);
    client.SetReadTimeout(10);
    EXPECT_EQ(handler.ReadTimeout(), 10);
}

} // namespace
