// The test page in a real browser: headless Chromium loads it from the server, the browser client
// connects back and its message comes back as an echo, over WebSocket (with the compression offer the
// browser makes) and over the browser's own EventSource with XHR posts, plain and over TLS with the test
// certificate trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

struct TFree {
    void operator()(TwynWSHTTPServer* s) const {
        s->SetActive(false);
        TObject::Free(s);
    }
};

// The SPKI pin of a certificate, the form Chromium takes to trust one certificate without a store.
std::string SPKIPin(const std::string& aCert) {
    auto r = test::RunCommand({"bash", "-c",
                               "openssl x509 -in '" + aCert +
                                   "' -pubkey -noout | openssl pkey -pubin -outform der |"
                                   " openssl dgst -sha256 -binary | base64"});
    std::string pin = r.Output;
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r'))
        pin.pop_back();
    return pin;
}

struct TBrowserCase {
    const char* Name;
    bool TLS;
    const char* Transport; // what the page is told to use: the browser's WebSocket or the event stream
};

class ServerBrowser : public ::testing::TestWithParam<TBrowserCase> {};

TEST_P(ServerBrowser, ThePageConnectsBackAndGetsItsEcho) {
    WYN_REQUIRE_TOOL("chromium");
    WYN_REQUIRE_TOOL("node");
    const TBrowserCase& c = GetParam();
    ASSERT_TRUE(test::CertFixtures().Error.empty()) << test::CertFixtures().Error;
    std::unique_ptr<TwynWSHTTPServer, TFree> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    const int port = test::FreeLoopbackPort();
    server->SetPort(port);
    server->Options().HTMLFiles = true;
    server->Extensions().PerMessage_Deflate().Enabled = true;
    server->FallBack().ServerSentEvents().Enabled = true;
    if (c.TLS) {
        server->SSL = true;
        server->SSLOptions().CertFile = test::CertFixtures().Chain;
        server->SSLOptions().KeyFile = test::CertFixtures().LeafKey;
    }
    std::atomic<int> compressed{0};
    server->OnConnect = [&](TwynWSConnection* aConnection) {
        if (aConnection->Extensions().PerMessage_Deflate().Active) ++compressed;
    };
    server->OnMessage = [](TwynWSConnection* aConnection, const std::string& aText) {
        aConnection->WriteData(aText);
    };
    server->SetActive(true);

    test::TempDir dir;
    const std::string shot = std::string(WYN_BINARY_DIR) + "/browser-" + c.Name + ".png";
    const std::string url = std::string(c.TLS ? "https://localhost:" : "http://127.0.0.1:") +
                            std::to_string(port) + "/wynWebSockets.html?transport=" + c.Transport;
    std::vector<std::string> argv{"node", test::PeersDir() + "/browser_page.js", url,
                                  "received: Hello from the test page", shot};
    if (c.TLS) argv.push_back(SPKIPin(test::CertFixtures().LeafCert));
    auto result = test::RunCommand(argv, {}, std::chrono::seconds(90));
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_NE(result.Output.find(std::string("open ") + c.Transport), std::string::npos) << result.Output;
    EXPECT_NE(result.Output.find("sent: Hello from the test page"), std::string::npos) << result.Output;
    if (std::string(c.Transport) == "websocket") {
        EXPECT_EQ(compressed.load(), 1) << "the browser's compression offer was not taken";
    }
    EXPECT_TRUE(std::filesystem::exists(shot));
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerBrowser,
                         ::testing::Values(TBrowserCase{"ws", false, "websocket"},
                                           TBrowserCase{"wss", true, "websocket"},
                                           TBrowserCase{"events", false, "eventsource"},
                                           TBrowserCase{"events_tls", true, "eventsource"}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// Over TLS with HTTP/2 the browser puts a page's WebSockets, its fetches and its EventSource on one
// HTTP/2 connection: two sockets at once each get their echo, a built-in file fetched beside them comes
// whole (and the sockets stay open), and an EventSource on a stream of that connection receives a
// broadcast.
TEST(ServerBrowserHTTP2, TwoSocketsAFetchAndAnEventStreamShareTheConnection) {
    WYN_REQUIRE_TOOL("chromium");
    WYN_REQUIRE_TOOL("node");
    ASSERT_TRUE(test::CertFixtures().Error.empty()) << test::CertFixtures().Error;
    std::unique_ptr<TwynWSHTTPServer, TFree> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    const int port = test::FreeLoopbackPort();
    server->SetPort(port);
    server->Options().HTMLFiles = true;
    server->FallBack().ServerSentEvents().Enabled = true;
    server->SSL = true;
    server->SSLOptions().CertFile = test::CertFixtures().Chain;
    server->SSLOptions().KeyFile = test::CertFixtures().LeafKey;
    server->HTTP2Options().Enabled = true;
    server->HTTP2Options().Settings().EnableConnectProtocol = true;
    std::atomic<int> socketsOnStreams{0}, eventStreamsOnStreams{0};
    server->OnConnect = [&](TwynWSConnection* aConnection) {
        auto* c = dynamic_cast<TwynWSConnectionServer*>(aConnection);
        if (c == nullptr || !c->StreamBound()) return;
        if (c->Transport() == trpRFC8441) ++socketsOnStreams;
        if (c->Transport() == trpSSE) {
            ++eventStreamsOnStreams;
            server->Broadcast("broadcast over h2");
        }
    };
    server->OnMessage = [](TwynWSConnection* aConnection, const std::string& aText) {
        aConnection->WriteData(aText);
    };
    server->SetActive(true);
    auto result = test::RunCommand({"node", test::PeersDir() + "/browser_h2.js",
                                    "https://localhost:" + std::to_string(port), "broadcast over h2",
                                    SPKIPin(test::CertFixtures().LeafCert)},
                                   {}, std::chrono::seconds(90));
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    for (const char* line : {"SOCKET 1 hello 1\n", "SOCKET 2 hello 2\n", "FETCH 200 h2 ", "SOCKETS OPEN 2\n",
                             "EVENT broadcast over h2\n", "DONE\n"})
        EXPECT_NE(result.Output.find(line), std::string::npos) << line << "\n" << result.Output;
    EXPECT_EQ(socketsOnStreams.load(), 2);
    EXPECT_EQ(eventStreamsOnStreams.load(), 1);
}

// The built-in library in one browser launch, over the browser's WebSocket and over the fall-back
// (event stream and XHR posts): texts with field prefixes and every kind of line break come back as
// sent, a 200-text burst in order, binaries both ways as the page's binaryType asks, the server's close
// codes (refused ones reach nothing), the page's own close codes, pages of another origin that the
// origin setting accepts or refuses, and the fall-back read by the library's own EventSource stand-in.
TEST(ServerBrowserLibrary, TextsBinariesOrderClosesAndOtherOrigins) {
    WYN_REQUIRE_TOOL("chromium");
    WYN_REQUIRE_TOOL("node");
    std::unique_ptr<TwynWSHTTPServer, TFree> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    const int port = test::FreeLoopbackPort();
    server->SetPort(port);
    server->Options().HTMLFiles = true;
    server->FallBack().ServerSentEvents().Enabled = true;
    // The own pages and those of localhost on any port; 127.0.0.1 on another port is another origin.
    server->SecurityOptions().OriginsAllowed =
        "http://127.0.0.1:" + std::to_string(port) + ", http://localhost:*";
    std::mutex lock;
    std::map<std::string, std::vector<std::string>> received; // connection Guid -> texts, in order
    std::vector<std::string> refused, closedWith;
    server->OnMessage = [&](TwynWSConnection* aConnection, const std::string& aText) {
        {
            std::lock_guard<std::mutex> hold(lock);
            received[aConnection->Guid()].push_back(aText);
        }
        if (aConnection->URL() != "/close") {
            aConnection->WriteData(aText);
            return;
        }
        // "CODE REASON" asks for a close; anything else is echoed.
        const size_t blank = aText.find(' ');
        if (blank == std::string::npos || blank == 0 || aText.find_first_not_of("0123456789") != blank) {
            aConnection->WriteData(aText);
            return;
        }
        const int32_t code = int32_t(StrToInt64(aText.substr(0, blank)));
        try {
            aConnection->Close(code, aText.substr(blank + 1));
            std::lock_guard<std::mutex> hold(lock);
            closedWith.push_back(std::to_string(code));
        } catch (const TwynWSException&) {
            {
                std::lock_guard<std::mutex> hold(lock);
                refused.push_back(std::to_string(code));
            }
            aConnection->WriteData("refused " + std::to_string(code));
        }
    };
    server->OnBinary = [](TwynWSConnection* aConnection, TMemoryStream* aData) {
        aConnection->WriteData(aData);
    };
    server->SetActive(true);

    const std::string shot = std::string(WYN_BINARY_DIR) + "/browser-library.png";
    auto result =
        test::RunCommand({"node", test::PeersDir() + "/browser_suite.js", std::to_string(port), shot}, {},
                         std::chrono::seconds(240));
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    for (const std::string& path : {std::string("websocket"), std::string("eventsource")}) {
        for (const char* check :
             {" texts round trip", " burst in order", " binaries both ways", " server close codes",
              " page close codes", " cross-origin texts round trip", " cross-origin binaries both ways",
              " refused origin"}) {
            EXPECT_NE(result.Output.find("CHECK ok " + path + check + ": "), std::string::npos)
                << path << check << "\n"
                << result.Output;
        }
    }
    for (const char* check :
         {"stand-in in use", "stand-in texts round trip", "stand-in binaries both ways",
          "stand-in cross in use", "stand-in cross texts round trip", "stand-in cross binaries both ways"}) {
        EXPECT_NE(result.Output.find(std::string("CHECK ok ") + check + ": "), std::string::npos)
            << check << "\n"
            << result.Output;
    }
    std::lock_guard<std::mutex> hold(lock);
    // The server saw each burst whole and in order, on both paths.
    int bursts = 0;
    for (const auto& [guid, texts] : received) {
        if (texts.empty() || texts[0] != "burst 0") continue;
        ++bursts;
        ASSERT_EQ(texts.size(), 200u) << guid;
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(texts[i], "burst " + std::to_string(i)) << guid;
    }
    EXPECT_EQ(bursts, 2);
    // Each refused code was refused once per path, each valid one closed once per path.
    const std::vector<std::string> wantRefused{"0",    "999",  "1004", "1005", "1006",
                                               "1015", "1016", "2999", "5000", "70000"};
    const std::vector<std::string> wantClosed{"1000", "1001", "1003", "1007", "1011", "3000", "4999"};
    auto twice = [](std::vector<std::string> aCodes) {
        std::vector<std::string> out = aCodes;
        out.insert(out.end(), aCodes.begin(), aCodes.end());
        return out;
    };
    EXPECT_EQ(refused, twice(wantRefused));
    EXPECT_EQ(closedWith, twice(wantClosed));
}

} // namespace
} // namespace wyn
