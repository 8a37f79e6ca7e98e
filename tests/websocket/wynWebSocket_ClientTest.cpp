// The WebSocket client component against independent servers on 127.0.0.1: node's ws (plain and over
// TLS with the test CA) and python3-websockets. Echo, sub-protocol choice, compression, what the
// server sees of Origin and the credentials, redirects (followed off the read thread, bounded, never
// from TLS to plain, no credentials to another host), heartbeat time-out, watchdog reconnects, the
// connect time-out and the token wait.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "OpenSSLTestSupport.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"
#include "support/ProxyPeers.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Client.h"

namespace wyn {
namespace {

using test::ClientProbe;
using test::NodeWSPeer;
using namespace std::chrono_literals;

// --- URL and options (no network)

TEST(WSClientURL, SetsHostPortTLSTransportAndPath) {
    struct Case {
        const char* URL;
        const char* Host;
        int32_t Port;
        bool TLS;
        bool RFC6455;
        const char* Parameters;
    } cases[] = {
        {"wss://h1/path?x=1", "h1", 443, true, true, "/path?x=1"},
        {"tcp://h2:5000", "h2", 5000, false, false, "/"},
        {"WSS://h3/a", "h3", 443, true, true, "/a"},
        {"https://h4:8443/b", "h4", 8443, true, true, "/b"},
        {"http://h5/c", "h5", 80, false, true, "/c"},
        {"tcps://h6", "h6", 443, true, false, "/"},
        {"ws://[::1]:9000/v6", "::1", 9000, false, true, "/v6"},
    };
    for (const auto& c : cases) {
        TOwned<TwynWSClient> client(new TwynWSClient(nullptr));
        client->SetURL(c.URL);
        EXPECT_EQ(client->Host, c.Host) << c.URL;
        EXPECT_EQ(client->Port, c.Port) << c.URL;
        EXPECT_EQ(client->TLS, c.TLS) << c.URL;
        EXPECT_EQ(client->Specifications().RFC6455, c.RFC6455) << c.URL;
        EXPECT_EQ(client->Options().Parameters(), c.Parameters) << c.URL;
    }
}

TEST(WSClientOptions, DefaultsAndParametersPrefix) {
    TOwned<TwynWSClient> client(new TwynWSClient(nullptr));
    EXPECT_EQ(client->Port, 80);
    EXPECT_FALSE(client->TLS);
    EXPECT_EQ(client->ReadTimeout, -1);
    EXPECT_EQ(client->LingerState, -1);
    EXPECT_EQ(client->Proxy().Port, 8080);
    EXPECT_TRUE(client->Authentication().URL().Enabled);
    EXPECT_EQ(client->Authentication().Token().AuthName, "Bearer");
    EXPECT_EQ(client->WatchDog().Interval, 10);
    EXPECT_EQ(client->Extensions().Mode(), appClient);
    client->Specifications().Drafts().Hixie76 = true;
    EXPECT_FALSE(client->Specifications().Drafts().Hixie76);
    client->Options().SetParameters("chat");
    EXPECT_EQ(client->Options().Parameters(), "/chat");
    EXPECT_FALSE(client->Active());
    // Nothing to connect to: false at once, for both time-outs of 0.
    EXPECT_FALSE(client->Disconnect(0));
}

TEST(WSClientOptions, AuthenticationAssignCopiesEverySubGroup) {
    TwynWSAuthenticationClient_Options a, b;
    a.Enabled = true;
    a.User = "u";
    a.Password = "p";
    a.URL().Enabled = false;
    a.Session().Enabled = true;
    a.Session().ID = "sid";
    a.Basic().Enabled = true;
    a.Token().Enabled = true;
    a.Token().AuthName = "Custom";
    a.Token().AuthToken = "tok";
    b.Assign(&a);
    EXPECT_TRUE(b.Enabled);
    EXPECT_EQ(b.User, "u");
    EXPECT_EQ(b.Password, "p");
    EXPECT_FALSE(b.URL().Enabled);
    EXPECT_TRUE(b.Session().Enabled);
    EXPECT_EQ(b.Session().ID, "sid");
    EXPECT_TRUE(b.Basic().Enabled);
    EXPECT_TRUE(b.Token().Enabled);
    EXPECT_EQ(b.Token().AuthName, "Custom");
    EXPECT_EQ(b.Token().AuthToken, "tok");
}

TEST(WSClientConnect, RefusedConnectReportsAndLeavesNothingBehind) {
    test::RefusingLoopbackPort refusing;
    ClientProbe p;
    p.Client->SetURL("ws://127.0.0.1:" + std::to_string(refusing.Port()) + "/");
    EXPECT_FALSE(p.Client->Connect(2000));
    EXPECT_FALSE(p.Client->Active());
    EXPECT_FALSE(p.Client->Connecting());
    EXPECT_EQ(p.Exceptions().size(), 1u) << p.ExceptionText();
}

// --- Echo against independent servers

struct EchoPeer {
    const char* Name;
    bool Node;
    bool TLS;
};

class WSClientEcho : public testing::TestWithParam<EchoPeer> {};

TEST_P(WSClientEcho, TextAndBinaryComeBackAndTheCloseReachesThePeer) {
    const EchoPeer& cfg = GetParam();
    std::unique_ptr<NodeWSPeer> node;
    std::unique_ptr<test::PeerProcess> python;
    std::string url;
    if (cfg.Node) {
        WYN_REQUIRE_NODE_WS();
        std::vector<std::string> args;
        if (cfg.TLS) {
            WYN_REQUIRE_TOOL("openssl");
            ASSERT_EQ(test::CertFixtures().Error, "");
            args = {"--tls", test::CertFixtures().Chain, test::CertFixtures().LeafKey};
        }
        node = std::make_unique<NodeWSPeer>(args);
        ASSERT_GT(node->Port(), 0) << node->Log();
        url = node->URL("/echo", cfg.TLS);
    } else {
        python = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{test::SystemPython(), test::PeersDir() + "/ws_handshake_peer.py", "ws"});
        const int port = python->WaitForPort();
        ASSERT_GT(port, 0) << python->Log();
        url = "ws://127.0.0.1:" + std::to_string(port) + "/echo";
    }
    ClientProbe p;
    p.Client->SetURL(url);
    if (cfg.TLS) {
        p.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        p.Client->TLSOptions().VerifyCertificate = true;
        p.Client->TLSOptions().ALPNProtocols().Add("http/1.1");
    }
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << (node ? node->Log() : python->Log());
    EXPECT_TRUE(p.Client->Connected());
    if (cfg.TLS) {
        auto* conn = dynamic_cast<TwynWSConnectionClient*>(p.Client->Connection().get());
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->ALPNProtocol(), "http/1.1");
    }
    EXPECT_EQ(p.Connects(), 1);
    p.Client->WriteData("hello", 0);
    const std::string big(70000, 'x');
    p.Client->WriteData(big, 0);
    TMemoryStream data;
    const TBytes bytes{0, 1, 2, 0xff, 0x80};
    data.WriteBuffer(bytes.data(), bytes.size());
    p.Client->WriteData(&data, 0);
    ASSERT_TRUE(p.WaitForText(2)) << p.ExceptionText();
    EXPECT_EQ(p.Texts()[0], "hello");
    EXPECT_EQ(p.Texts()[1], big);
    ASSERT_TRUE(test::WaitUntil([&] { return !p.Binaries().empty(); }, 5s));
    EXPECT_EQ(p.Binaries()[0], bytes);
    EXPECT_TRUE(p.Client->Ping(3000, "")) << "the pong of a waiting ping";
    EXPECT_TRUE(p.Client->Disconnect(5000));
    EXPECT_FALSE(p.Client->Active());
    EXPECT_TRUE(test::WaitUntil([&] { return p.Disconnects() == 1; }, 5s));
    if (node) {
        EXPECT_TRUE(node->WaitForLog("CLOSED ")) << node->Log();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, WSClientEcho,
                         testing::Values(EchoPeer{"NodePlain", true, false}, EchoPeer{"NodeTLS", true, true},
                                         EchoPeer{"Python", false, false}),
                         [](const testing::TestParamInfo<EchoPeer>& i) { return std::string(i.param.Name); });

// --- A server that stops reading, and the close handshake (tests/peers/ws_raw_peer.py)

class RawPeer {
public:
    explicit RawPeer(const std::vector<std::string>& aArgs) {
        std::vector<std::string> argv{test::SystemPython(), test::PeersDir() + "/ws_raw_peer.py"};
        argv.insert(argv.end(), aArgs.begin(), aArgs.end());
        Process = std::make_unique<test::PeerProcess>(argv);
        Port = Process->WaitForPort();
    }
    std::string URL() const { return "ws://127.0.0.1:" + std::to_string(Port) + "/"; }
    std::unique_ptr<test::PeerProcess> Process;
    int Port = 0;
};

// True once a writer is inside its send: another thread holds the connection's main lock and the
// socket holds bytes the peer has not taken.
bool WriterInside(TwynWSConnection& aConnection, TwynWSClient& aClient) {
    if (aConnection.DoTryEnterCS(0)) {
        aConnection.DoLeaveCS();
        return false;
    }
    TIdIOHandlerSocket* socket = aClient.TCPClient() ? aClient.TCPClient()->Socket() : nullptr;
    TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
    int unsent = 0;
    return binding != nullptr && ::ioctl(int(binding->Handle()), SIOCOUTQ, &unsent) == 0 && unsent > 0;
}

bool HasPrefix(const std::vector<std::string>& aTexts, const std::string& aPrefix) {
    for (const auto& t : aTexts)
        if (t.rfind(aPrefix, 0) == 0) return true;
    return false;
}

TEST(WSClientStalledPeer, DisconnectEndsWithinItsTimeOutAndTheStalledWriterFails) {
    // The stalled write: the application's own, or the client echoing the server's large message on
    // its read thread; the client is disconnected, or freed while its echo is stalled.
    constexpr size_t kBig = 16 * 1024 * 1024;
    struct Case {
        const char* Name;
        bool Echo;
        bool Free;
    };
    const Case cases[] = {{"application thread", false, false},
                          {"echo on the read thread", true, false},
                          {"freed during the echo", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawPeer peer({"stall", "--send", std::to_string(c.Echo ? kBig : 0)});
        ASSERT_GT(peer.Port, 0) << peer.Process->Log();
        ClientProbe p;
        // The handlers reach the client through a pointer of their own: the probe's may be reset
        // meanwhile.
        TwynWSClient* client = p.Client.get();
        if (c.Echo)
            p.Client->OnBinary = [client](TwynWSConnection*, TMemoryStream* aData) {
                client->WriteData(aData, 0);
            };
        p.Client->SetURL(peer.URL());
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Process->Log();
        TwynWSConnectionPtr conn = p.Client->Connection();
        ASSERT_NE(conn, nullptr);
        std::thread writer;
        if (!c.Echo) writer = std::thread([client] { client->WriteData(std::string(kBig, 'x'), 0); });
        ASSERT_TRUE(test::WaitUntil([&] { return WriterInside(*conn, *client); }, 20s));

        std::atomic<bool> done{false};
        std::atomic<bool> result{false};
        std::thread stopper([&] {
            if (c.Free)
                p.Client.reset();
            else
                result = p.Client->Disconnect(5000);
            done = true;
        });
        const bool ended = test::WaitUntil([&] { return done.load(); }, 15s);
        EXPECT_TRUE(ended) << "still waiting behind the stalled writer";
        // Without the mend only the peer's end frees the writer; the test ends either way.
        if (!ended) peer.Process->Stop();
        stopper.join();
        if (writer.joinable()) writer.join();
        if (!c.Free) {
            EXPECT_TRUE(result.load());
            EXPECT_FALSE(p.Client->Active());
            // A client being freed reports nothing more.
            EXPECT_TRUE(
                test::WaitUntil([&] { return HasPrefix(p.Exceptions(), "Error writing message"); }, 5s))
                << p.ExceptionText();
        }
        conn.reset();
    }
}

TEST(WSClientClose, WaitsForThePeersCloseThenDropsTheSocketWithinItsTimeOut) {
    struct Case {
        const char* Mode;
        int32_t Code;       // OnDisconnect's code
        const char* Reason; // CloseReason then
    };
    const Case cases[] = {{"close-answer", 4001, "done"}, {"close-silent", 1006, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        RawPeer peer({c.Mode, "--code", "4001", "--reason", "done"});
        ASSERT_GT(peer.Port, 0) << peer.Process->Log();
        ClientProbe p;
        std::mutex lock;
        std::vector<std::pair<int32_t, std::string>> ends;
        p.Client->OnDisconnect = [&](TwynWSConnection* aConnection, int32_t aCode) {
            std::lock_guard<std::mutex> hold(lock);
            ends.emplace_back(aCode, aConnection ? aConnection->CloseReason : "?");
        };
        p.Client->Options().CloseTimeout = 500;
        p.Client->SetURL(peer.URL());
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Process->Log();
        p.Client->Connection()->Close(4000);
        EXPECT_TRUE(peer.Process->WaitForLog("CLOSE 4000")) << peer.Process->Log();
        // The peer keeps TCP open: only the client's own drop ends the connection.
        EXPECT_TRUE(peer.Process->WaitForLog("EOF", 15s)) << peer.Process->Log();
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(lock);
                return !ends.empty();
            },
            15s));
        EXPECT_EQ(p.Client->Connection(), nullptr);
        std::lock_guard<std::mutex> hold(lock);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, c.Code);
        EXPECT_EQ(ends[0].second, c.Reason);
        EXPECT_EQ(p.ExceptionText(), "") << "a normal end reported as a fault";
    }
}

TEST(WSClientOptions, MaxMessageSizeIsTheLimitTheConnectionEnforces) {
    struct Case {
        int Size;
        bool Delivered; // else the client drops the connection and reports why
    };
    const Case cases[] = {{1000, true}, {1001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        RawPeer peer({"send", "--send", std::to_string(c.Size), "--text"});
        ASSERT_GT(peer.Port, 0) << peer.Process->Log();
        ClientProbe p;
        p.Client->Options().MaxMessageSize = 1000;
        p.Client->SetURL(peer.URL());
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Process->Log();
        p.Client->WriteData("go", 0);
        EXPECT_TRUE(peer.Process->WaitForLog("SENT")) << peer.Process->Log();
        if (c.Delivered) {
            ASSERT_TRUE(p.WaitForText(1)) << p.ExceptionText();
            EXPECT_EQ(p.Texts()[0], std::string(size_t(c.Size), 'a'));
        } else {
            EXPECT_TRUE(peer.Process->WaitForLog("EOF")) << peer.Process->Log();
            EXPECT_TRUE(test::WaitUntil([&] { return p.Client->Connection() == nullptr; }, 10s));
            // Reported as the read unwinds, just after the connection has gone.
            EXPECT_TRUE(test::WaitUntil([&] { return !p.Exceptions().empty(); }, 10s));
            EXPECT_TRUE(p.Texts().empty());
        }
        p.Client->Disconnect(5000);
    }
}

TEST(WSClientHandshake, SubProtocolOriginAndBasicReachTheServer) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    ClientProbe p;
    p.Client->SetURL(peer.URL("/app"));
    p.Client->RegisterProtocol("x");
    p.Client->RegisterProtocol("chat");
    p.Client->Options().Origin = "https://origin.test";
    auto& auth = p.Client->Authentication();
    auth.Enabled = true;
    auth.Basic().Enabled = true;
    auth.User = "user";
    auth.Password = "pass word";
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
    TwynWSConnectionPtr conn = p.Client->Connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Protocol, "chat");
    EXPECT_TRUE(peer.WaitForLog("CONNECTED chat")) << peer.Log();
    EXPECT_TRUE(peer.WaitForLog("ORIGIN https://origin.test\n")) << peer.Log();
    // With Basic on the application's path stays and the credentials travel in the header.
    EXPECT_TRUE(peer.WaitForLog("REQUEST /app\n")) << peer.Log();
    EXPECT_TRUE(peer.WaitForLog("AUTHORIZATION Basic dXNlcjpwYXNzIHdvcmQ=\n")) << peer.Log();
    EXPECT_TRUE(p.Client->Disconnect(5000));
}

TEST(WSClientHandshake, PermessageDeflateIsNegotiatedAndCarriesEveryMessage) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer({"--deflate"});
    ClientProbe p;
    p.Client->SetURL(peer.URL("/"));
    p.Client->Extensions().PerMessage_Deflate().Enabled = true;
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
    EXPECT_TRUE(peer.WaitForLog("permessage-deflate")) << peer.Log();
    EXPECT_TRUE(p.Client->Connection()->Extensions().Compression());
    // With threshold 0 the server compresses even the one-byte message.
    for (const std::string& t : {std::string("a"), std::string(5000, 'z'), std::string("end")})
        p.Client->WriteData(t, 0);
    ASSERT_TRUE(p.WaitForText(3)) << p.ExceptionText();
    EXPECT_EQ(p.Texts()[0], "a");
    EXPECT_EQ(p.Texts()[1], std::string(5000, 'z'));
    EXPECT_EQ(p.Texts()[2], "end");
}

TEST(WSClientHandshake, FrameInTheSameSegmentAsThe101IsDelivered) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    ClientProbe p;
    p.Client->SetURL(peer.URL("/first"));
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
    ASSERT_TRUE(p.WaitForText(1)) << p.ExceptionText();
    EXPECT_EQ(p.Texts()[0], "first");
}

TEST(WSClientHandshake, RedirectWithoutLocationEndsInTheAcceptKeyError) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    ClientProbe p;
    p.Client->SetURL(peer.URL("/noloc"));
    EXPECT_FALSE(p.Client->Connect(5000));
    EXPECT_TRUE(test::WaitUntil([&] { return p.HasException("Handshake Error: Invalid Accept Key"); }, 5s))
        << p.ExceptionText();
    EXPECT_FALSE(p.Client->Active());
}

TEST(WSClientHandshake, AnswersFromARawUpgradeHandler) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    struct Case {
        const char* Answer;
        const char* Error; // "" when the connection is to be enabled
        const char* Protocol;
    } cases[] = {
        {"200", "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]", ""},
        {"badaccept", "Handshake Error: Invalid Accept Key", ""},
        {"h2c", "Error Decoding Header: Upgrade", ""},
        {"protoB", "", "B"},
        {"protoNone", "Protocol not supported .", ""},
    };
    for (const auto& c : cases) {
        ClientProbe p;
        p.Client->SetURL(peer.URL(std::string("/answer/") + c.Answer));
        p.Client->RegisterProtocol("a");
        p.Client->RegisterProtocol("b");
        const bool enabled = p.Client->Connect(5000);
        EXPECT_EQ(enabled, *c.Error == 0) << c.Answer << ": " << p.ExceptionText();
        if (*c.Error) {
            EXPECT_TRUE(test::WaitUntil([&] { return p.HasException(c.Error); }, 5s))
                << c.Answer << ": " << p.ExceptionText();
            EXPECT_TRUE(test::WaitUntil([&] { return !p.Client->Active(); }, 5s)) << c.Answer;
        } else {
            ASSERT_TRUE(p.Client->Connection()) << c.Answer;
            EXPECT_EQ(p.Client->Connection()->Protocol, c.Protocol);
        }
    }
}

TEST(WSClientConnect, WaitsForADelayedSwitchAndGivesUpAtItsTimeOut) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    {
        ClientProbe p;
        p.Client->SetURL(peer.URL("/delay"));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
        EXPECT_TRUE(p.Client->Connection()->Enabled());
    }
    {
        ClientProbe p;
        p.Client->SetURL(peer.URL("/delay"));
        EXPECT_FALSE(p.Client->Connect(300));
        // Still under way: the handshake is not done yet.
        EXPECT_TRUE(p.Client->Active());
        EXPECT_TRUE(p.Client->Disconnect(5000));
    }
}

TEST(WSClientEvents, QueuedToTheMainThreadArriveWhenItDrains) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    ClientProbe p;
    p.Client->SetNotifyEvents(neAsynchronous);
    p.Client->SetURL(peer.URL("/"));
    auto drainUntil = [](const std::function<bool()>& aDone) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!aDone() && std::chrono::steady_clock::now() < deadline)
            CheckSynchronize(10);
        return aDone();
    };
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
    // Nothing is delivered before the main thread drains.
    EXPECT_EQ(p.Connects(), 0);
    EXPECT_TRUE(drainUntil([&] { return p.Connects() == 1; }));
    p.Client->WriteData("queued", 0);
    EXPECT_TRUE(drainUntil([&] { return p.Texts().size() == 1; }));
    EXPECT_EQ(p.Texts()[0], "queued");
    EXPECT_TRUE(p.Client->Disconnect(5000));
    EXPECT_TRUE(drainUntil([&] { return p.Disconnects() == 1; }));
}

// A client whose stored settings are being read, as a form loader would drive it.
class LoadingClient : public TwynWSClient {
public:
    using TwynWSClient::TwynWSClient;
    void FinishLoading() { Loaded(); }
};

TEST(WSClientConnect, StoredAsActiveConnectsOnceLoaded) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    TOwned<LoadingClient> client(new LoadingClient(nullptr));
    client->SetNotifyEvents(neNoSync);
    client->SetLoading(true);
    client->SetURL(peer.URL("/loaded"));
    client->SetActive(true);
    EXPECT_TRUE(client->Active()) << "the stored value";
    EXPECT_EQ(client->Connection(), nullptr);
    client->FinishLoading();
    EXPECT_TRUE(test::WaitUntil([&] { return client->Connection() && client->Connection()->Enabled(); }, 5s));
    EXPECT_TRUE(peer.WaitForLog("REQUEST /loaded")) << peer.Log();
    EXPECT_EQ(peer.Count("REQUEST"), 1u);
}

// --- Redirects

TEST(WSClientRedirect, FollowsToAnotherServerWithoutTheCredentials) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer a, b;
    ClientProbe p;
    p.Client->SetURL(a.URL("/redirect?to=" + b.URL("/there")));
    auto& auth = p.Client->Authentication();
    auth.Enabled = true;
    auth.Basic().Enabled = true;
    auth.User = "user";
    auth.Password = "secret";
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << a.Log() << b.Log();
    EXPECT_EQ(p.Client->Port, b.Port());
    EXPECT_TRUE(b.WaitForLog("REQUEST /there")) << b.Log();
    EXPECT_TRUE(a.WaitForLog("AUTHORIZATION Basic")) << a.Log();
    EXPECT_EQ(b.Count("AUTHORIZATION"), 0u) << b.Log();
    EXPECT_EQ(p.Connects(), 1);
    p.Client->WriteData("after redirect", 0);
    ASSERT_TRUE(p.WaitForText(1)) << p.ExceptionText();
    EXPECT_EQ(p.Texts()[0], "after redirect");
    EXPECT_TRUE(p.Client->Disconnect(5000));
    // The redirected-from connection was never connected: one disconnect, the real one.
    EXPECT_TRUE(test::WaitUntil([&] { return p.Disconnects() == 1; }, 5s));
    // Once the client is gone its threads have ended, so every report it would make is in.
    p.Client.reset();
    EXPECT_EQ(p.Disconnects(), 1);
}

TEST(WSClientRedirect, SelfRedirectStopsAfterFive) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer a;
    ClientProbe p;
    p.Client->SetURL(a.URL("/self"));
    EXPECT_FALSE(p.Client->Connect(5000));
    EXPECT_TRUE(test::WaitUntil([&] { return p.HasException("Too many redirects."); }, 5s))
        << p.ExceptionText();
    EXPECT_FALSE(p.Client->Active());
    // The first request and five follows.
    EXPECT_EQ(a.Count("REQUEST /self"), 6u) << a.Log();
}

TEST(WSClientRedirect, FromTLSToPlainIsRefused) {
    WYN_REQUIRE_NODE_WS();
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    NodeWSPeer tls({"--tls", test::CertFixtures().Chain, test::CertFixtures().LeafKey});
    NodeWSPeer plain;
    ClientProbe p;
    p.Client->SetURL(tls.URL("/redirect?to=" + plain.URL("/"), true));
    p.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
    p.Client->TLSOptions().VerifyCertificate = true;
    EXPECT_FALSE(p.Client->Connect(5000));
    EXPECT_TRUE(test::WaitUntil([&] { return p.HasException("Redirect from wss to ws refused."); }, 5s))
        << p.ExceptionText();
    EXPECT_EQ(plain.Count("REQUEST"), 0u) << plain.Log();
}

TEST(WSClientRedirect, ManyConnectCyclesThroughARedirect) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer a, b;
    ClientProbe p;
    const std::string from = a.URL("/redirect?to=" + b.URL("/b"));
    for (int i = 0; i < 200; ++i) {
        p.Client->SetURL(from);
        ASSERT_TRUE(p.Client->Connect(5000)) << "cycle " << i << ": " << p.ExceptionText();
        ASSERT_TRUE(p.Client->Disconnect(5000)) << "cycle " << i;
    }
    EXPECT_EQ(p.Connects(), 200);
    EXPECT_TRUE(test::WaitUntil([&] { return p.Disconnects() == 200; }, 5s)) << p.Disconnects();
    EXPECT_EQ(b.Count("REQUEST /b"), 200u);
}

// --- Heartbeat and watchdog

TEST(WSClientHeartBeat, UnansweredPingsEndTheConnection) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer({"--no-autopong"});
    ClientProbe p;
    p.Client->SetURL(peer.URL("/"));
    p.Client->HeartBeat().Enabled = true;
    p.Client->HeartBeat().Interval = 1;
    p.Client->HeartBeat().Timeout = 1;
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
    EXPECT_TRUE(test::WaitUntil([&] { return p.HasException("HeartBeat Timeout exceeded."); }, 6s))
        << p.ExceptionText();
    EXPECT_TRUE(peer.WaitForLog("PING")) << peer.Log();
    EXPECT_TRUE(test::WaitUntil([&] { return !p.Client->Active(); }, 5s));
    // Reported once; the report may still be on its way when Active turns false.
    EXPECT_TRUE(test::WaitUntil([&] { return p.Disconnects() == 1; }, 5s));
    // Once the client is gone its threads have ended, so every report it would make is in.
    p.Client.reset();
    EXPECT_EQ(p.Disconnects(), 1);
}

TEST(WSClientHeartBeat, AnsweredPingsKeepTheConnection) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    ClientProbe p;
    p.Client->SetURL(peer.URL("/"));
    p.Client->HeartBeat().Enabled = true;
    p.Client->HeartBeat().Interval = 1;
    p.Client->HeartBeat().Timeout = 1;
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
    ASSERT_TRUE(test::WaitUntil([&] { return peer.Count("PING") >= 3; }, 6s)) << peer.Log();
    EXPECT_TRUE(p.Client->Active());
    EXPECT_GT(p.Client->Connection()->LastPongTicks(), 0u);
    EXPECT_TRUE(p.Exceptions().empty()) << p.ExceptionText();
}

TEST(WSClientWatchDog, ReconnectsToARestartedServer) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    ClientProbe p;
    p.Client->SetURL(peer.URL("/"));
    p.Client->WatchDog().Enabled = true;
    p.Client->WatchDog().Interval = 1;
    p.Client->WatchDog().Attempts = 3;
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
    p.Client->WriteData("restart", 0);
    ASSERT_TRUE(test::WaitUntil([&] { return p.Disconnects() == 1; }, 5s));
    ASSERT_TRUE(peer.WaitForLog("RELISTENING")) << peer.Log();
    EXPECT_TRUE(test::WaitUntil([&] { return p.Connects() == 2 && p.Client->Active(); }, 8s))
        << p.ExceptionText() << peer.Log();
    EXPECT_EQ(p.Client->WatchDogAttempts(), 0);
    p.Client->WriteData("back", 0);
    EXPECT_TRUE(p.WaitForText(1));
}

TEST(WSClientWatchDog, GivesUpAfterItsAttemptsEvenWhenHandled) {
    test::RefusingLoopbackPort refusing;
    for (bool handle : {false, true}) {
        std::atomic<int> ticks{0};
        ClientProbe p;
        p.Client->OnBeforeWatchDog = [&](TObject*, bool& Handled) {
            ++ticks;
            Handled = handle;
        };
        p.Client->SetURL("ws://127.0.0.1:" + std::to_string(refusing.Port()) + "/");
        p.Client->WatchDog().Enabled = true;
        p.Client->WatchDog().Interval = 1;
        p.Client->WatchDog().Attempts = 3;
        p.Client->SetActive(true);
        ASSERT_TRUE(test::WaitUntil([&] { return ticks.load() == 3; }, 8s)) << ticks.load();
        // No tick after the third: the timer is released, so none can come.
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                TwynLockHold hold(*p.Client);
                return p.Client->WatchDogTimer() == nullptr;
            },
            8s))
            << "handled " << handle;
        EXPECT_EQ(ticks.load(), 3) << "handled " << handle;
        // The refused first connect, and one per tick the watchdog itself reconnected.
        const size_t refused = handle ? 1u : 4u;
        EXPECT_TRUE(test::WaitUntil([&] { return p.Exceptions().size() >= refused; }, 8s));
        EXPECT_EQ(p.Exceptions().size(), refused) << p.ExceptionText();
    }
}

// --- Authentication

// A token provider that reports its token from a thread of its own once the test releases it (at once
// after Start when released before).
class DelayedTokenProvider : public TwynHTTPComponentClientAuthToken_Base {
public:
    DelayedTokenProvider() : TwynHTTPComponentClientAuthToken_Base(nullptr) {}
    ~DelayedTokenProvider() override {
        Release();
        if (FThread.joinable()) FThread.join();
    }
    void Start() {
        ++Starts;
        if (FThread.joinable()) FThread.join();
        FThread = std::thread([this] {
            {
                std::unique_lock<std::mutex> hold(FLock);
                FReleasedChanged.wait(hold, [this] { return FReleased; });
            }
            DoAuthToken("Bearer", Token, "");
            ++Reports;
        });
    }
    void Stop() { ++Stops; }
    void Release() {
        std::lock_guard<std::mutex> hold(FLock);
        FReleased = true;
        FReleasedChanged.notify_all();
    }
    std::string Token = "tok123";
    std::atomic<int> Starts{0}, Stops{0}, Reports{0};

private:
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FReleasedChanged;
    bool FReleased = false; // FLock
};

TEST(WSClientToken, DisconnectWhileWaitingForTheTokenCancelsTheConnect) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    DelayedTokenProvider provider;
    {
        ClientProbe p;
        p.Client->SetURL(peer.URL("/"));
        auto& auth = p.Client->Authentication();
        auth.Enabled = true;
        auth.Token().Enabled = true;
        auth.Token().SetOAuth(&provider);
        p.Client->SetActive(true);
        EXPECT_TRUE(p.Client->Connecting());
        EXPECT_EQ(provider.Starts.load(), 1);
        p.Client->SetActive(false);
        EXPECT_FALSE(p.Client->Connecting());
        EXPECT_GE(provider.Stops.load(), 1);
        // The token comes after the cancel; once its report has returned the client has decided.
        provider.Release();
        ASSERT_TRUE(test::WaitUntil([&] { return provider.Reports.load() == 1; }, 3s));
        EXPECT_FALSE(p.Client->Active());
        EXPECT_EQ(peer.Count("REQUEST"), 0u) << peer.Log();
    }
    {
        // Left waiting, the token arrives and the connect goes on with it.
        ClientProbe p;
        p.Client->SetURL(peer.URL("/t"));
        auto& auth = p.Client->Authentication();
        auth.Enabled = true;
        auth.Token().Enabled = true;
        auth.Token().SetOAuth(&provider);
        EXPECT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
        EXPECT_TRUE(peer.WaitForLog("AUTHORIZATION Bearer tok123")) << peer.Log();
    }
}

TEST(WSClientToken, EmptyTokenIsReportedAndNothingConnects) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    DelayedTokenProvider provider;
    provider.Token = "";
    provider.Release();
    ClientProbe p;
    p.Client->SetURL(peer.URL("/"));
    auto& auth = p.Client->Authentication();
    auth.Enabled = true;
    auth.Token().Enabled = true;
    auth.Token().SetJWT(&provider);
    EXPECT_FALSE(p.Client->Connect(3000));
    // The connect ends as the empty token comes; its report may reach the application just after.
    EXPECT_TRUE(test::WaitUntil([&] { return p.HasException("OAuth Error Token is empty"); }, 5s))
        << p.ExceptionText();
    EXPECT_EQ(peer.Count("REQUEST"), 0u) << peer.Log();
}

TEST(WSClientURLAuthentication, ReservedCharactersArriveIntactAndTheLogMasksThem) {
    test::TempDir dir;
    test::PeerProcess python({test::SystemPython(), test::PeersDir() + "/ws_handshake_peer.py", "ws"});
    const int port = python.WaitForPort();
    ASSERT_GT(port, 0) << python.Log();
    ClientProbe p;
    p.Client->SetURL("ws://127.0.0.1:" + std::to_string(port) + "/ignored");
    auto& auth = p.Client->Authentication();
    auth.Enabled = true;
    auth.User = "us/er";
    auth.Password = "p/a?s s";
    p.Client->LogFile().Enabled = true;
    p.Client->LogFile().FileName = dir.File("client.log");
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << python.Log();
    EXPECT_TRUE(python.WaitForLog("SEGMENTS |wyn|auth|url|us/er|p/a?s s\n")) << python.Log();
    EXPECT_TRUE(p.Client->Disconnect(5000));
    const std::string log = test::ReadFileBytes(dir.File("client.log"));
    EXPECT_NE(log.find("GET /wyn/auth/url/***/*** HTTP/1.1"), std::string::npos) << log;
    EXPECT_EQ(log.find("p%2Fa"), std::string::npos) << log;
    EXPECT_EQ(log.find("us%2Fer"), std::string::npos) << log;
}

TEST(WSClientSessionAuthentication, AsksForASessionAndConnectsWithItsId) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    test::TempDir dir;
    ClientProbe p;
    p.Client->SetURL(peer.URL("/app"));
    auto& auth = p.Client->Authentication();
    auth.Enabled = true;
    auth.Session().Enabled = true;
    auth.User = "user";
    auth.Password = "p/w ?";
    p.Client->LogFile().Enabled = true;
    p.Client->LogFile().FileName = dir.File("client.log");
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
    EXPECT_TRUE(peer.WaitForLog("SESSION user p/w ?\n")) << peer.Log();
    EXPECT_TRUE(peer.WaitForLog("REQUEST /wyn/auth/session/sid-42\n")) << peer.Log();
    EXPECT_EQ(auth.Session().ID, "sid-42");
    EXPECT_EQ(auth.Session().Extensions, "permessage-deflate");
    EXPECT_EQ(auth.Session().Protocols, "chat");
    EXPECT_TRUE(p.Client->Disconnect(5000));
    const std::string log = test::ReadFileBytes(dir.File("client.log"));
    EXPECT_NE(log.find("GET /wyn/auth/session/*** HTTP/1.1"), std::string::npos) << log;
    EXPECT_EQ(log.find("sid-42"), std::string::npos) << log;
}

// --- Load-balancer lookup and TLS hooks

TEST(WSClientLoadBalancer, UnreachableBalancerFallsBackToTheServersList) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    test::RefusingLoopbackPort balancer;
    std::vector<std::string> errors;
    ClientProbe p;
    p.Client->OnLoadBalancerError = [&](TObject*, const std::string& aError) { errors.push_back(aError); };
    p.Client->Host = "127.0.0.1";
    p.Client->Port = balancer.Port();
    p.Client->LoadBalancer().Enabled = true;
    p.Client->LoadBalancer().Host = "127.0.0.1";
    p.Client->LoadBalancer().Port = balancer.Port();
    p.Client->LoadBalancer().Servers().Add("ws:127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(p.Client->Port, peer.Port());
    EXPECT_FALSE(p.Client->TLS);
}

TEST(WSClientTLS, VerifyPeerEventDecides) {
    WYN_REQUIRE_NODE_WS();
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    NodeWSPeer peer({"--tls", test::CertFixtures().Chain, test::CertFixtures().LeafKey});
    for (bool accept : {true, false}) {
        std::atomic<int> asked{0}, created{0};
        ClientProbe p;
        p.Client->SetURL(peer.URL("/", true));
        p.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        p.Client->TLSOptions().VerifyCertificate = true;
        p.Client->OnSSLAfterCreateHandler = [&](TObject*, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase* h) {
            EXPECT_EQ(aType, sslClient);
            EXPECT_NE(h, nullptr);
            ++created;
        };
        p.Client->OnSSLVerifyPeer = [&](TObject*, TIdX509*, bool AOk, int32_t, int32_t, bool& Accept) {
            EXPECT_TRUE(AOk);
            ++asked;
            Accept = accept;
        };
        EXPECT_EQ(p.Client->Connect(5000), accept) << p.ExceptionText();
        EXPECT_EQ(created.load(), 1);
        EXPECT_GE(asked.load(), 1);
        if (!accept) {
            EXPECT_EQ(p.Exceptions().size(), 1u) << p.ExceptionText();
        }
    }
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

// --- Proxies and throttling

struct ProxyCase {
    const char* Name;
    test::ProxyPeer::Kind Kind;
    TwsProxy Type;
    const char* User;
    const char* Password;
};

class WSClientProxies : public testing::TestWithParam<ProxyCase> {};

TEST_P(WSClientProxies, CarryTheConnection) {
    const ProxyCase& c = GetParam();
    WYN_REQUIRE_NODE_WS();
    WYN_REQUIRE_TOOL(test::ProxyPeer::Tool(c.Kind));
    test::ProxyPeer proxy(c.Kind, c.User, c.Password);
    test::NodeWSPeer peer;
    test::ClientProbe p;
    p.Client->SetURL(peer.URL("/via-proxy"));
    p.Client->Proxy().Enabled = true;
    p.Client->Proxy().Host = "127.0.0.1";
    p.Client->Proxy().Port = proxy.Port();
    p.Client->Proxy().ProxyType = c.Type;
    p.Client->Proxy().Username = c.User;
    p.Client->Proxy().Password = c.Password;
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << proxy.Log() << peer.Log();
    p.Client->WriteData("through", 0);
    ASSERT_TRUE(p.WaitForText(1)) << p.ExceptionText();
    EXPECT_EQ(p.Texts()[0], "through");
    // The server's peer is the proxy's own socket, not the client's.
    ASSERT_TRUE(peer.WaitForLog("PEER ")) << peer.Log();
    const int32_t local = p.Client->Connection()->LocalPort();
    EXPECT_GT(local, 0);
    EXPECT_EQ(peer.Log().find("PEER " + std::to_string(local) + "\n"), std::string::npos) << peer.Log();
    EXPECT_TRUE(p.Client->Disconnect(5000));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WSClientProxies,
    testing::Values(ProxyCase{"HttpConnect", test::ProxyPeer::Tinyproxy, pxyHTTP, "", ""},
                    ProxyCase{"Socks5WithPassword", test::ProxyPeer::Microsocks, pxySocks5, "sockuser",
                              "sock-pass"},
                    ProxyCase{"Socks4Dante", test::ProxyPeer::Dante, pxySocks4, "", ""},
                    ProxyCase{"Socks4A", test::ProxyPeer::Socks4A, pxySocks4A, "", ""}),
    [](const testing::TestParamInfo<ProxyCase>& i) { return std::string(i.param.Name); });

TEST(WSClientThrottle, HoldsTheConnectionToItsRate) {
    WYN_REQUIRE_NODE_WS();
    NodeWSPeer peer;
    ClientProbe p;
    p.Client->SetURL(peer.URL("/"));
    p.Client->Throttle().Enabled = true;
    p.Client->Throttle().BitsPerSec = 8000;
    ASSERT_TRUE(p.Client->Connect(10000)) << p.ExceptionText();
    // 1000 bytes are 8000 bits: at least about a second on the way out alone. Only the lower bound is
    // looked at; a slow machine cannot make it shorter.
    const auto start = std::chrono::steady_clock::now();
    p.Client->WriteData(std::string(1000, 't'), 0);
    ASSERT_TRUE(p.WaitForText(1, 20s)) << p.ExceptionText();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(p.Texts()[0], std::string(1000, 't'));
}

} // namespace
} // namespace wyn
