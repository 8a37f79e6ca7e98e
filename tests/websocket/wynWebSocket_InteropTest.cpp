// The connection over a real TCP connection against independent WebSocket servers (the websockets
// package of Python and node's ws), plain and with permessage-deflate in each context mode, and
// server-sent events read by node's eventsource package.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "IndyTestSupport.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

using namespace wyn;
using wyn::test::PeerProcess;
using wyn::test::ReadThread;
using wyn::test::TestIndyConnection;

namespace {

// The values index the name table in ConfigName, so the two must keep the same order:
// ServerNoContext is 2 and picks modes[2]. In SetUp each value other than Off turns compression
// on, and the last two each ask one side to drop its compression context between messages.
enum class Deflate { Off, ContextTakeover, ServerNoContext, ClientNoContext };

struct Config {
    const char* Peer; // "python" or "node"
    Deflate Mode;
};

// Builds the suffix gtest puts on each case, such as "nodePlain". gtest accepts letters, digits
// and underscores here and needs the names to be unique, so a new peer or mode must keep to both.
std::string ConfigName(const testing::TestParamInfo<Config>& aInfo) {
    static const char* modes[] = {"Plain", "Deflate", "ServerNoContext", "ClientNoContext"};
    return std::string(aInfo.param.Peer) + modes[int(aInfo.param.Mode)];
}

// One check serves the WebSocket cases and the server-sent events test, so either package missing
// rules out node for both.
bool NodePeersInstalled() {
    return wyn::test::ToolAvailable("node") &&
           std::filesystem::exists(wyn::test::PeersDir() + "/node_modules/ws/package.json") &&
           std::filesystem::exists(wyn::test::PeersDir() + "/node_modules/eventsource/package.json");
}

// Returns 0 when the peer never reports a port; SetUp asserts on that and prints the peer's log.
// For "LISTENING 40123" the result is 40123.
int PortOf(PeerProcess& aPeer) {
    if (!aPeer.WaitForLog("LISTENING ")) return 0;
    const std::string log = aPeer.Log();
    // 10 is the length of "LISTENING " with its trailing space, so at points to the first digit.
    const size_t at = log.find("LISTENING ") + 10;
    return std::stoi(log.substr(at, log.find('\n', at) - at));
}

bool WaitFor(const std::function<bool()>& aCond) {
    return wyn::test::WaitUntil(aCond, std::chrono::seconds(10));
}

// SetUp starts the peer process, does the HTTP upgrade on the raw socket, and only then hands the
// socket to the connection and starts the reading thread. The tests write from their own threads
// while the reading thread fills Texts and Binaries, so they wait on the counts before looking at
// the contents.
class WebSocketInterop : public testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        const Config& cfg = GetParam();
        std::vector<std::string> argv;
        // Peer is a plain char pointer; without the std::string the comparison would be of
        // addresses, not of text.
        if (std::string(cfg.Peer) == "node") {
            if (!NodePeersInstalled()) {
                // A missing tool must not pass unnoticed under CI, so there it is a failure;
                // elsewhere the case is skipped. Both macros return from SetUp, and gtest then
                // does not run the test body.
                if (wyn::test::RunningUnderCI())
                    FAIL() << "node peers missing under CI (npm ci in tests/peers)";
                GTEST_SKIP() << "node peers missing (npm ci in tests/peers)";
            }
            argv = {"node", wyn::test::PeersDir() + "/ws_echo_peer.js"};
        } else {
            argv = {wyn::test::SystemPython(), wyn::test::PeersDir() + "/ws_echo_peer.py"};
        }
        // ContextTakeover adds this switch alone; the two no-context modes add a second one to it.
        if (cfg.Mode != Deflate::Off) argv.push_back("--deflate");
        if (cfg.Mode == Deflate::ServerNoContext) argv.push_back("--server-nct");
        if (cfg.Mode == Deflate::ClientNoContext) argv.push_back("--client-nct");
        FPeer = std::make_unique<PeerProcess>(argv);
        FPort = PortOf(*FPeer);
        ASSERT_GT(FPort, 0) << FPeer->Log();

        FTCP.SetReadTimeout(5000);
        FTCP.Connect("127.0.0.1", TIdPort(FPort));
        TwynWSExtensions& ext = C.Extensions();
        ext.SetMode(appClient);
        if (cfg.Mode != Deflate::Off) {
            ext.PerMessage_Deflate().Enabled = true;
            // At most one of the two flags is true. For ContextTakeover both are false, so both
            // sides may keep their context.
            ext.PerMessage_Deflate().ServerNoContextTakeOver = cfg.Mode == Deflate::ServerNoContext;
            ext.PerMessage_Deflate().ClientNoContextTakeOver = cfg.Mode == Deflate::ClientNoContext;
        }
        TStringList offer;
        ext.WriteHeader(offer);
        std::vector<std::string> lines;
        for (int i = 0; i < offer.Count(); ++i)
            lines.push_back(offer[i]);
        const std::string head = wyn::test::UpgradeForTest(FTCP, FPort, lines);
        // rfind with position 0 matches only at the start, so this checks that the response begins
        // with the 101 status.
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        // The server's answer, not the offer, settles what is in force. The check on Compression
        // below catches a server that declined deflate, which would otherwise leave the case
        // testing plain frames.
        ext.DecodeExtensions(wyn::test::HeaderValue(head, "Sec-WebSocket-Extensions"));
        ASSERT_EQ(ext.Compression(), cfg.Mode != Deflate::Off) << head;
        if (cfg.Mode == Deflate::ServerNoContext) {
            EXPECT_TRUE(ext.PerMessage_Deflate().ServerNoContextTakeOver);
        }
        if (cfg.Mode == Deflate::ClientNoContext) {
            EXPECT_TRUE(ext.PerMessage_Deflate().ClientNoContextTakeOver);
        }
        // The WebSocket protocol requires client frames to be masked, and a server must drop a
        // connection that sends unmasked ones, so this is set before anything is written.
        C.Masked = true;
        // Bound after the upgrade, so the HTTP head is already consumed and the reading thread,
        // started last, meets only frames.
        BindWSConnectionTCP(&C, &FTCP);
        FReader = std::make_unique<ReadThread>(C, false);
    }

    // Runs after a skipped or failed SetUp too, when FReader may still be null. The explicit stop
    // matters because members are destroyed in reverse order: FTCP would go before FReader.
    void TearDown() override {
        if (FReader) FReader->Stop();
    }

    TestIndyConnection C;
    std::unique_ptr<PeerProcess> FPeer;
    std::unique_ptr<ReadThread> FReader;
    TIdTCPClient FTCP;
    int FPort = 0;
};

TEST_P(WebSocketInterop, EchoesTextBinaryAndFragmentedMessages) {
    std::string longText;
    // Each piece has 31 characters, so the text is 12400 bytes: 124 frames of 100 bytes when sent
    // plain.
    for (int i = 0; i < 400; ++i)
        longText += "line " + std::to_string(i % 7) + " of a text that repeats; ";
    TBytes binary(3000);
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = uint8_t(i * 7 % 251);

    C.WriteData("hello");
    TBytesStream bin(binary);
    C.WriteData(&bin);
    // Repeats lean on the compression context; the fragmented ones go out in 100-byte frames.
    for (int i = 0; i < 3; ++i)
        C.WriteData(longText, i == 2 ? 0 : 100);
    // A command word for the peer: the answer is "abc", not an echo, which makes it the fifth text
    // after "hello" and the three long ones.
    C.WriteData("fragments");
    ASSERT_TRUE(WaitFor([&] { return C.TextCount() == 5 && C.BinaryCount() == 1; }))
        << C.TextCount() << " " << FReader->Error() << FPeer->Log();
    EXPECT_EQ(C.Texts, (std::vector<std::string>{"hello", longText, longText, longText, "abc"}));
    EXPECT_EQ(C.Binaries[0], binary);
    EXPECT_EQ(FReader->Error(), "");
}

TEST_P(WebSocketInterop, PingIsAnsweredAndCloseGoesBothWays) {
    EXPECT_TRUE(C.Ping("are you there", 5000));
    EXPECT_EQ(C.Pong(), "are you there");

    // The peer closes: its code and reason are kept and the close is answered.
    C.WriteData("close");
    // Another command word starts this close. The CLOSED line in the peer's log then shows that
    // the answering close arrived there.
    ASSERT_TRUE(WaitFor([&] { return C.Disconnected(); })) << FReader->Error();
    EXPECT_EQ(C.CloseCode(), 1000);
    EXPECT_EQ(C.CloseReason, "bye");
    EXPECT_TRUE(FPeer->WaitForLog("CLOSED 1000")) << FPeer->Log();
}

TEST_P(WebSocketInterop, OwnCloseReachesThePeer) {
    C.WriteData("x");
    // The echo proves the link works both ways before the close is sent.
    ASSERT_TRUE(WaitFor([&] { return C.TextCount() == 1; }));
    C.Close(1000);
    // The read loop ends on the disconnected mark; the reading thread's owner then drops the socket.
    FReader->Stop();
    C.DisconnectPeer(false);
    EXPECT_TRUE(FPeer->WaitForLog("CLOSED 1000", std::chrono::seconds(5))) << FPeer->Log();
}

// Each thread sends one kind of message, so order holds within a kind while the two kinds may
// interleave freely. Frames mixed between writers, or a compression context used out of order,
// would damage the contents.
TEST_P(WebSocketInterop, TwoThreadsAlternatingBinariesAndTextsArriveIntact) {
    constexpr int kEach = 60;
    // Content and length depend on i alone, so the check can rebuild what was sent. Sizes run from
    // 200 to 2383 bytes.
    auto payload = [](int i) {
        TBytes b(size_t(200 + i * 37));
        for (size_t k = 0; k < b.size(); ++k)
            b[k] = uint8_t((k * 13 + size_t(i)) % 256);
        return b;
    };
    auto text = [](int i) {
        return "text message " + std::to_string(i) + std::string(size_t(i % 5) * 40, 'z');
    };
    std::thread binaries([&] {
        for (int i = 0; i < kEach; ++i) {
            TBytesStream s(payload(i));
            C.WriteData(&s);
        }
    });
    std::thread texts([&] {
        for (int i = 0; i < kEach; ++i)
            C.WriteData(text(i));
    });
    binaries.join();
    texts.join();
    ASSERT_TRUE(WaitFor([&] { return C.TextCount() == kEach && C.BinaryCount() == kEach; }))
        << C.TextCount() << " " << C.BinaryCount() << " " << FReader->Error();
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(C.Texts[size_t(i)], text(i));
        EXPECT_EQ(C.Binaries[size_t(i)], payload(i));
    }
}

TEST_P(WebSocketInterop, WriteAfterThePeersResetRaises) {
    C.WriteData("reset");
    bool raised = false;
    // A write can still succeed after the peer's reset, because the local system accepts the bytes
    // before it learns of it. Up to 200 tries with 5 ms pauses give it about a second; an
    // exception of another type is not caught and fails the test.
    for (int i = 0; i < 200 && !raised; ++i) {
        try {
            C.WriteData(std::string(1000, 'r'));
        } catch (const TwynWSException& e) {
            raised = true;
            EXPECT_NE(e.Message().find("Error writing message"), std::string::npos) << e.Message();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(raised);
    // The process is still here and the connection knows the peer is gone.
    EXPECT_TRUE(WaitFor([&] { return C.Disconnected() || !C.Active(); }));
}

// Every peer runs in every mode, eight cases for each test above. Node's availability is checked
// in SetUp, so the python cases run without it.
INSTANTIATE_TEST_SUITE_P(
    Peers, WebSocketInterop,
    testing::Values(Config{"python", Deflate::Off}, Config{"python", Deflate::ContextTakeover},
                    Config{"python", Deflate::ServerNoContext}, Config{"python", Deflate::ClientNoContext},
                    Config{"node", Deflate::Off}, Config{"node", Deflate::ContextTakeover},
                    Config{"node", Deflate::ServerNoContext}, Config{"node", Deflate::ClientNoContext}),
    ConfigName);

// The roles are turned round: the test accepts the socket as the server, and the node process is
// the client.
TEST(ServerSentEventsInterop, EventSourceReceivesEveryEventInOrder) {
    if (!NodePeersInstalled()) {
        if (wyn::test::RunningUnderCI()) FAIL() << "node peers missing under CI (npm ci in tests/peers)";
        GTEST_SKIP() << "node peers missing (npm ci in tests/peers)";
    }
    wyn::test::LoopbackListener listener;
    // The listener must exist first because its port goes into the address. The "9" matches the
    // nine EVENT lines expected below, so adding a write means changing both.
    PeerProcess reader({"node", wyn::test::PeersDir() + "/sse_reader.js",
                        "http://127.0.0.1:" + std::to_string(listener.Port()) + "/events", "9"});
    TIdIOHandlerStack handler;
    TIdTCPConnection server;
    listener.Accept(server, handler);
    // The request head, up to its empty line.
    while (!handler.ReadLn().empty()) {
    }
    TestIndyConnection c(trpSSE);
    BindWSConnectionTCP(&c, &server);
    c.WriteData("hello");
    // In an event stream a line break ends a field, so a text of two lines needs a data field for
    // each; the reader joins them with a line feed.
    c.WriteData("two\nlines");
    // A text that reads like fields is a text: it sets no event type, id or retry.
    c.WriteData("event: update\ndata: x");
    c.Ping("p");
    c.WriteData("id: 7\n\ndata: last");
    c.WriteData("retry: 10");
    // The last line break of a text stays; a CR LF comes with its mark (the browser library's to undo).
    c.WriteData("end\n");
    // A bare CR also ends a line in this format and would be lost. It arrives as the character
    // U+0010 followed by R, with the line feed kept.
    c.WriteData("a\r\nb");
    // The stream carries text only, so the bytes 68 69 00 arrive as base64, "aGkA", under the
    // event type "binary".
    TBytesStream binary(TBytes{'h', 'i', 0x00});
    c.WriteData(&binary);
    ASSERT_TRUE(reader.WaitForLog("DONE", std::chrono::seconds(10))) << reader.Log();
    // Comparing the whole log checks order and content and also that no extra event came.
    EXPECT_EQ(reader.Log(), "EVENT message \"hello\"\n"
                            "EVENT message \"two\\nlines\"\n"
                            "EVENT message \"event: update\\ndata: x\"\n"
                            "EVENT Ping \"p\"\n"
                            "EVENT message \"id: 7\\n\\ndata: last\"\n"
                            "EVENT message \"retry: 10\"\n"
                            "EVENT message \"end\\n\"\n"
                            "EVENT message \"a\\u0010R\\nb\"\n"
                            "EVENT binary \"aGkA\"\n"
                            "DONE\n");
}

} // namespace
