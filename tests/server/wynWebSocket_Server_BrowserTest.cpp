// The test page in a real browser: headless Chromium loads it from the server, the browser client
// connects back and its message comes back as an echo, over WebSocket (with the compression offer the
// browser makes) and over the browser's own EventSource with XHR posts, plain and over TLS with the test
// certificate trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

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

} // namespace
} // namespace wyn
