// The WebSocket client component against a server of the test's own making (tests/peers/
// ws_hostile_server.py) on 127.0.0.1: each case's 101 answer and first frames are written by hand, so
// the client meets answers and frames that well-behaved servers never send. What the client reports
// and the close code it sends back are checked.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Client.h"

namespace wyn {
namespace {

using test::ClientProbe;
using namespace std::chrono_literals;

std::string Hex(const std::string& aBytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : aBytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class HostileServer {
public:
    HostileServer() : FProcess({test::SystemPython(), test::PeersDir() + "/ws_hostile_server.py"}) {
        FPort = FProcess.WaitForPort();
    }
    int Port() const { return FPort; }
    // The URL that makes the server answer with aAnswer ("{accept}" standing for the accept value) and
    // send aFrames behind it.
    std::string URL(const std::string& aTag, const std::string& aAnswer, const std::string& aFrames) const {
        return "ws://127.0.0.1:" + std::to_string(FPort) + "/" + aTag + "/" + Hex(aAnswer) + "/" +
               Hex(aFrames);
    }
    bool WaitForLog(const std::string& aText) { return FProcess.WaitForLog(aText, 10s); }
    std::string Log() const { return FProcess.Log(); }

private:
    test::PeerProcess FProcess;
    int FPort = 0;
};

const std::string kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
const std::string kAccept = "Sec-WebSocket-Accept: {accept}\r\n";

TEST(WSClientHostileServer, AnswersAcceptedOrRefusedWithTheirMessage) {
    HostileServer server;
    ASSERT_GT(server.Port(), 0) << server.Log();
    const struct {
        const char* Tag;
        std::string Answer;
        bool Deflate;      // the client offers permessage-deflate
        const char* Error; // empty: the connection is enabled
        bool Compression;  // when enabled
    } cases[] = {
        {"plain", kSwitch + kAccept + "\r\n", false, "", false},
        {"tight",
         "HTTP/1.1 101 "
         "OK\r\nUpgrade:websocket\r\nConnection:Upgrade\r\nSec-WebSocket-Accept:{accept}\r\n\r\n",
         false, "", false},
        {"blanks",
         "HTTP/1.1 101 OK\r\nUpgrade: \twebsocket \r\nConnection: keep-alive,\tUpgrade \r\n"
         "Sec-WebSocket-Accept:  {accept} \r\n\r\n",
         false, "", false},
        {"deflate", kSwitch + kAccept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", true, "",
         true},
        {"noupgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + kAccept + "\r\n", false,
         "Error Decoding Header: Upgrade", false},
        {"noconnection", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n" + kAccept + "\r\n", false,
         "Error Decoding Header: Upgrade", false},
        {"unoffered", kSwitch + kAccept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", false,
         "Extension not supported permessage-deflate.", false},
        {"lookalike", kSwitch + kAccept + "Sec-WebSocket-Extensions: x-permessage-deflate-v2\r\n\r\n", true,
         "Extension not supported x-permessage-deflate-v2.", false},
        {"unknownparam", kSwitch + kAccept + "Sec-WebSocket-Extensions: permessage-deflate; foo\r\n\r\n",
         true, "Invalid extension parameter foo.", false},
        {"badaccept", kSwitch + "Sec-WebSocket-Accept: AAAA\r\n\r\n", false,
         "Handshake Error: Invalid Accept Key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tag);
        ClientProbe p;
        p.Client->SetURL(server.URL(c.Tag, c.Answer, ""));
        p.Client->Extensions().PerMessage_Deflate().Enabled = c.Deflate;
        const bool enabled = p.Client->Connect(5000);
        EXPECT_EQ(enabled, *c.Error == 0) << p.ExceptionText() << server.Log();
        if (*c.Error) {
            EXPECT_TRUE(test::WaitUntil([&] { return p.HasException(c.Error); }, 5s)) << p.ExceptionText();
            EXPECT_TRUE(test::WaitUntil([&] { return !p.Client->Active(); }, 5s));
        } else {
            ASSERT_TRUE(p.Client->Connection());
            EXPECT_EQ(p.Client->Connection()->Extensions().Compression(), c.Compression);
            EXPECT_TRUE(p.Client->Disconnect(5000));
        }
    }
}

TEST(WSClientHostileServer, BadFramesAreAnsweredWithTheirCloseCode) {
    HostileServer server;
    ASSERT_GT(server.Port(), 0) << server.Log();
    const std::string deflate = kSwitch + kAccept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
    const std::string plain = kSwitch + kAccept + "\r\n";
    const struct {
        const char* Tag;
        std::string Answer;
        std::string Frames;
        const char* Error;
        int Code;
    } cases[] = {
        {"rsv1plain", plain, std::string("\xc1\x01x", 3),
         "Invalid value of RSV while no Extension Negotiated", 1002},
        {"rsv2", deflate, std::string("\xa1\x01x", 3), "Invalid value of RSV for the negotiated Extension",
         1002},
        {"rsv1ping", deflate, std::string("\xc9\x00", 2), "Invalid value of RSV for the negotiated Extension",
         1002},
        {"rsv1cont", deflate, std::string("\x41\x03\xf2\x48\xcd\xc0\x04\xc9\xc9\x07\x00", 11),
         "Invalid value of RSV for the negotiated Extension", 1002},
        {"masked", plain, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11),
         "Message from the server is masked", 1002},
        {"baddeflate", deflate, std::string("\xc1\x01\xff", 3), "Error Inflating Frame: invalid block type",
         1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tag);
        ClientProbe p;
        p.Client->SetURL(server.URL(c.Tag, c.Answer, c.Frames));
        p.Client->Extensions().PerMessage_Deflate().Enabled = true;
        p.Client->Connect(5000);
        EXPECT_TRUE(server.WaitForLog("CLOSE " + std::string(c.Tag) + " " + std::to_string(c.Code) + "\n"))
            << server.Log();
        EXPECT_TRUE(test::WaitUntil([&] { return p.HasException(c.Error); }, 5s)) << p.ExceptionText();
        EXPECT_TRUE(test::WaitUntil([&] { return !p.Client->Active(); }, 5s));
        EXPECT_TRUE(p.Texts().empty());
    }
}

TEST(WSClientHostileServer, UnsolicitedPongsKeepTheConnection) {
    HostileServer server;
    ASSERT_GT(server.Port(), 0) << server.Log();
    ClientProbe p;
    // Two pongs nobody asked for, then a text: the text arrives and the connection stays.
    p.Client->SetURL(server.URL("pong", kSwitch + kAccept + "\r\n",
                                std::string("\x8a\x04", 2) + "beat" + std::string("\x8a\x00", 2) +
                                    std::string("\x81\x02", 2) + "hi"));
    ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText();
    ASSERT_TRUE(p.WaitForText(1)) << p.ExceptionText();
    EXPECT_EQ(p.Texts()[0], "hi");
    EXPECT_TRUE(p.Client->Active());
    // A ping in flight: the stray pong before its answer is passed over, the answer clears it.
    EXPECT_TRUE(p.Client->Ping(5000, "mine")) << p.ExceptionText() << server.Log();
    ASSERT_TRUE(p.WaitForText(2)) << p.ExceptionText() << server.Log();
    EXPECT_EQ(p.Texts()[1], "again");
    ASSERT_TRUE(p.Client->Connection());
    EXPECT_EQ(p.Client->Connection()->Pong(), "mine");
    EXPECT_TRUE(p.Client->Active());
    // The client's own text still reaches the server, masked.
    p.Client->WriteData(std::string("after"), 0);
    EXPECT_TRUE(server.WaitForLog("FRAME pong 81 " + Hex("after") + "\n")) << server.Log();
    EXPECT_TRUE(p.Exceptions().empty()) << p.ExceptionText();
    EXPECT_TRUE(p.Client->Disconnect(5000));
    EXPECT_TRUE(server.WaitForLog("EOF pong\n")) << server.Log();
    EXPECT_EQ(server.Log().find("UNMASKED"), std::string::npos) << server.Log();
}

} // namespace
} // namespace wyn
