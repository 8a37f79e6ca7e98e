// The HTTP client's ALPN names reach the TLS handshake it makes.
#include <gtest/gtest.h>

#include "OpenSSLHandlerTestSupport.h"
#include "webapi/wynHTTP_Client.h"

namespace wyn {
namespace {

TEST(HTTPClientALPN, TheOfferedProtocolsReachTheServer) {
    ASSERT_EQ(test::CertFixtures().Error, "");
    // A TLS server that records the protocol it chose from the client's offer; it speaks no HTTP, so
    // the request itself fails once the handshake is done.
    test::PeerProcess server(test::TLSPeerCommand({"server", "--cert", test::CertFixtures().Chain, "--key",
                                                   test::CertFixtures().LeafKey, "--alpn", "h2,http/1.1"}));
    const int port = server.WaitForPort("PORT ");
    ASSERT_GT(port, 0) << server.Log();
    TwynIdHTTP http;
    http.SetReadTimeout(5000);
    http.TLSOptions().VerifyCertificate = false;
    http.TLSOptions().ALPNProtocols().Add("http/1.1");
    try {
        http.Get("https://127.0.0.1:" + std::to_string(port) + "/");
    } catch (const Exception&) {
    }
    EXPECT_TRUE(server.WaitForLog("\"alpn\": \"http/1.1\"")) << server.Log();
}

} // namespace
} // namespace wyn
