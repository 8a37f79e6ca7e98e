// The WebSocket client component over an HTTP/2 stream (extended CONNECT) against independent servers on
// 127.0.0.1 over TLS with the test CA: node's http2 server echoing the stream, with and without the
// setting that offers extended CONNECT, and answering the CONNECT with other statuses; nghttpx in
// front of node's ws; and the HTTP/1.1 upgrade when ALPN does not choose h2.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "OpenSSLTestSupport.h"
#include "platform/rtl/Streams.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Client.h"

namespace wyn {
namespace {

using test::ClientProbe;
using namespace std::chrono_literals;

#define WYN_REQUIRE_NODE_H2()                                                                                \
    do {                                                                                                     \
        WYN_REQUIRE_TOOL("node");                                                                            \
        WYN_REQUIRE_TOOL("openssl");                                                                         \
        ASSERT_EQ(test::CertFixtures().Error, "");                                                           \
    } while (0)

// node h2_ws_peer.js with the test leaf certificate; arguments as the script takes them.
std::unique_ptr<test::PeerProcess> StartH2Peer(const std::vector<std::string>& aArgs, int& aPort) {
    std::vector<std::string> argv{"node", test::PeersDir() + "/h2_ws_peer.js", test::CertFixtures().Chain,
                                  test::CertFixtures().LeafKey};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    auto p = std::make_unique<test::PeerProcess>(argv);
    aPort = p->WaitForPort();
    return p;
}

// A client that asks for WebSocket over HTTP/2 and trusts the test CA.
void SetUpH2Client(ClientProbe& p, int aPort, const std::string& aPath) {
    p.Client->SetURL("wss://127.0.0.1:" + std::to_string(aPort) + aPath);
    p.Client->Specifications().RFC8441 = true;
    p.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
    p.Client->TLSOptions().VerifyCertificate = true;
}

TEST(WSClientHTTP2, EchoesTextAndBinaryOverTheStreamWithTheRequestHeadersTheServerSaw) {
    WYN_REQUIRE_NODE_H2();
    int port = 0;
    auto peer = StartH2Peer({}, port);
    ASSERT_GT(port, 0) << peer->Log();
    ClientProbe p;
    SetUpH2Client(p, port, "/echo?room=1");
    p.Client->RegisterProtocol("chat");
    p.Client->Options().Origin = "https://origin.test";
    // The close frame then travels on the stream before the socket goes.
    p.Client->Options().CleanDisconnect = true;
    auto& auth = p.Client->Authentication();
    auth.Enabled = true;
    auth.Basic().Enabled = true;
    auth.User = "user";
    auth.Password = "pass word";
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer->Log();
    auto* conn = dynamic_cast<TwynWSConnectionClient*>(p.Client->Connection().get());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ALPNProtocol(), "h2");
    EXPECT_EQ(conn->Transport(), trpRFC8441);
    EXPECT_EQ(conn->RFC8441StreamIdentifier(), 1);
    EXPECT_EQ(conn->Protocol, "chat");
    EXPECT_EQ(p.Connects(), 1);
    // What the server decoded from our HEADERS: every name in lower case, as HTTP/2 demands.
    for (const std::string& line : std::vector<std::string>{
             ":method CONNECT", ":protocol websocket", ":scheme https", ":path /echo?room=1",
             ":authority 127.0.0.1:" + std::to_string(port), "origin https://origin.test",
             "sec-websocket-protocol chat",
             "authorization Basic dXNlcjpwYXNzIHdvcmQ=", "sec-websocket-version 13", "STREAM 1"})
        EXPECT_TRUE(peer->WaitForLog(line + "\n", 5s)) << line << "\n" << peer->Log();

    p.Client->WriteData("hello", 0);
    // Past the stream's first window (64 KiB less one) both ways: each side waits for the other's credit.
    std::string big(150000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    p.Client->WriteData(big, 0);
    TMemoryStream data;
    const TBytes bytes{0, 1, 2, 0xff, 0x80};
    data.WriteBuffer(bytes.data(), bytes.size());
    p.Client->WriteData(&data, 0);
    ASSERT_TRUE(p.WaitForText(2)) << p.ExceptionText() << peer->Log();
    EXPECT_EQ(p.Texts()[0], "hello");
    EXPECT_EQ(p.Texts()[1], big);
    ASSERT_TRUE(test::WaitUntil([&] { return !p.Binaries().empty(); }, 5s)) << p.ExceptionText();
    EXPECT_EQ(p.Binaries()[0], bytes);
    EXPECT_TRUE(p.Client->Ping(3000, "")) << "the pong of a waiting ping";
    EXPECT_TRUE(p.Client->Disconnect(5000));
    EXPECT_TRUE(peer->WaitForLog("CLOSED 1000", 5s)) << peer->Log();
    EXPECT_EQ(peer->Log().find("UNMASKED"), std::string::npos) << peer->Log();
    EXPECT_TRUE(p.Exceptions().empty()) << p.ExceptionText();
}

TEST(WSClientHTTP2, MessageArrivingWithTheAnswerIsDeliveredWithoutFurtherTraffic) {
    WYN_REQUIRE_NODE_H2();
    int port = 0;
    auto peer = StartH2Peer({"--greet"}, port);
    ASSERT_GT(port, 0) << peer->Log();
    ClientProbe p;
    SetUpH2Client(p, port, "/greet");
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer->Log();
    ASSERT_TRUE(p.WaitForText(1, 3s)) << p.ExceptionText() << peer->Log();
    EXPECT_EQ(p.Texts()[0], "greeting");
}

TEST(WSClientHTTP2, WithoutH2FromALPNTheUpgradeOfHTTP1IsTheWayIn) {
    WYN_REQUIRE_NODE_H2();
    WYN_REQUIRE_NODE_WS();
    // This server offers http/1.1 alone.
    test::NodeWSPeer peer({"--tls", test::CertFixtures().Chain, test::CertFixtures().LeafKey});
    ASSERT_GT(peer.Port(), 0) << peer.Log();
    ClientProbe p;
    SetUpH2Client(p, peer.Port(), "/echo");
    p.Client->TLSOptions().ALPNProtocols().Add("http/1.1");
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
    // "h2" was offered beside it, once.
    const TStrings& alpn = p.Client->TLSOptions().ALPNProtocols();
    EXPECT_EQ(alpn.Count(), 2);
    EXPECT_NE(alpn.IndexOf("h2"), -1);
    auto* conn = dynamic_cast<TwynWSConnectionClient*>(p.Client->Connection().get());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ALPNProtocol(), "http/1.1");
    EXPECT_EQ(conn->Transport(), trpRFC6455);
    p.Client->WriteData("over HTTP/1.1", 0);
    ASSERT_TRUE(p.WaitForText(1)) << p.ExceptionText();
    EXPECT_EQ(p.Texts()[0], "over HTTP/1.1");
    EXPECT_TRUE(peer.WaitForLog("REQUEST /echo\n")) << peer.Log();
}

// nghttpx with a TLS frontend (ALPN h2, the test leaf certificate) in front of a plain backend. Its
// frontend cannot bind port 0: a port free a moment ago is given, and a second one when that was taken
// meanwhile.
std::unique_ptr<test::PeerProcess> StartNghttpx(int aBackendPort, int& aPort) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        aPort = test::FreeLoopbackPort();
        auto p = std::make_unique<test::PeerProcess>(std::vector<std::string>{
            "nghttpx", "--conf=/dev/null", "--single-process", "--workers=1", "--no-ocsp",
            "--frontend=127.0.0.1," + std::to_string(aPort),
            "--backend=127.0.0.1," + std::to_string(aBackendPort), "--errorlog-file=/dev/stderr",
            test::CertFixtures().LeafKey, test::CertFixtures().Chain});
        if (p->WaitForListeningSocket(10s) == aPort) return p;
    }
    aPort = 0;
    return nullptr;
}

TEST(WSClientHTTP2, EchoesThroughAnHTTP2ProxyInFrontOfAnHTTP1Server) {
    WYN_REQUIRE_NODE_H2();
    WYN_REQUIRE_NODE_WS();
    WYN_REQUIRE_TOOL("nghttpx");
    test::NodeWSPeer backend;
    ASSERT_GT(backend.Port(), 0) << backend.Log();
    int port = 0;
    auto proxy = StartNghttpx(backend.Port(), port);
    ASSERT_TRUE(proxy) << "nghttpx did not listen";
    ClientProbe p;
    SetUpH2Client(p, port, "/through");
    p.Client->RegisterProtocol("chat");
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << proxy->Log() << backend.Log();
    auto* conn = dynamic_cast<TwynWSConnectionClient*>(p.Client->Connection().get());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ALPNProtocol(), "h2");
    EXPECT_EQ(conn->RFC8441StreamIdentifier(), 1);
    EXPECT_EQ(conn->Protocol, "chat");
    p.Client->WriteData("via the proxy", 0);
    const std::string big(100000, 'p');
    p.Client->WriteData(big, 0);
    ASSERT_TRUE(p.WaitForText(2)) << p.ExceptionText() << proxy->Log();
    EXPECT_EQ(p.Texts()[0], "via the proxy");
    EXPECT_EQ(p.Texts()[1], big);
    // The backend took an ordinary upgrade for the path.
    EXPECT_TRUE(backend.WaitForLog("REQUEST /through\n")) << backend.Log();
    EXPECT_TRUE(backend.WaitForLog("CONNECTED chat")) << backend.Log();
    EXPECT_TRUE(p.Client->Disconnect(5000));
}

// A disconnect while echoes are still coming in: the read thread is inside the stream's reader, which
// takes the connection's lock, and the disconnect waits for that thread to end. It returns every time.
TEST(WSClientHTTP2, ADisconnectWhileEchoesArriveReturns) {
    WYN_REQUIRE_NODE_H2();
    int port = 0;
    auto peer = StartH2Peer({}, port);
    ASSERT_GT(port, 0) << peer->Log();
    // A wait on each other never ends by itself: say which step it was rather than hang the run. The
    // watchdog ends with the test, also when an assertion returns early.
    struct TWatchdog {
        std::mutex M;
        std::condition_variable CV;
        bool Done = false;
        std::thread Thread{[this] {
            std::unique_lock<std::mutex> lock(M);
            if (!CV.wait_for(lock, 120s, [this] { return Done; })) {
                std::fprintf(stderr, "a disconnect with echoes arriving did not return\n");
                std::abort();
            }
        }};
        ~TWatchdog() {
            {
                std::lock_guard<std::mutex> lock(M);
                Done = true;
            }
            CV.notify_all();
            Thread.join();
        }
    } watchdog;
    for (int round = 0; round < 30; ++round) {
        ClientProbe p;
        SetUpH2Client(p, port, "/echo");
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer->Log();
        for (int i = 0; i < 50; ++i)
            p.Client->WriteData("message " + std::to_string(i), 0);
        ASSERT_TRUE(p.WaitForText(1)) << p.ExceptionText();
        p.Client->Disconnect(5000);
    }
}

struct RefusingPeer {
    const char* Name;
    std::vector<std::string> Args;
    const char* Message;
};

class WSClientHTTP2Refused : public testing::TestWithParam<RefusingPeer> {};

TEST_P(WSClientHTTP2Refused, ConnectFailsWithTheMessage) {
    WYN_REQUIRE_NODE_H2();
    int port = 0;
    auto peer = StartH2Peer(GetParam().Args, port);
    ASSERT_GT(port, 0) << peer->Log();
    ClientProbe p;
    SetUpH2Client(p, port, "/echo");
    EXPECT_FALSE(p.Client->Connect(3000));
    ASSERT_TRUE(test::WaitUntil([&] { return p.HasException(GetParam().Message); }, 5s))
        << p.ExceptionText() << peer->Log();
    EXPECT_EQ(p.Connects(), 0);
    EXPECT_FALSE(p.Client->Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WSClientHTTP2Refused,
    testing::Values(
        RefusingPeer{
            "NoExtendedConnect", {"--no-connect"}, "Error reading Frame Settings: connect is not enabled."},
        RefusingPeer{"Status404", {"--status", "404"}, "Error reading Frame Headers: status <> 200"},
        RefusingPeer{"Status200EndingTheStream",
                     {"--status", "200-end"},
                     "Error reading Frame Headers: status <> 200"},
        RefusingPeer{"StreamResetUnanswered", {"--reset"}, "Invalid Frame Type."},
        RefusingPeer{"GoAwayInsteadOfAnAnswer", {"--goaway"}, "Invalid Frame Type."}),
    [](const testing::TestParamInfo<RefusingPeer>& i) { return std::string(i.param.Name); });

} // namespace
} // namespace wyn
