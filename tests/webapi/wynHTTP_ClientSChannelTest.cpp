// The HTTP client over the SChannel handler (TLS option IOHandler = iohSChannel), against openssl
// s_server -www on 127.0.0.1, directly and through tinyproxy.
#include <gtest/gtest.h>

#include "SChannelTestSupport.h"
#include "support/ProxyPeers.h"
#include "transport/wynSSL_SChannel_Indy.h"
#include "webapi/wynHTTP_Client.h"

namespace wyn {
namespace {

using test::SChannelCerts;
using test::TOpenSSLServer;

// A macro and not a function, because ASSERT_EQ returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would go on without certificates. The root
// is stored only after the fixtures are known to be good. The do/while(0) makes it one statement.
#define WYN_REQUIRE_SCHANNEL_FIXTURES()                                                                      \
    do {                                                                                                     \
        WYN_REQUIRE_FIXTURES();                                                                              \
        ASSERT_EQ(SChannelCerts().Error, "");                                                                \
        test::SChannelStoreRoot();                                                                           \
    } while (0)

// The ten-second limits turn a stalled handshake into a failing test instead of a hung run.
// Certificate verification is left at its default, which is on.
std::unique_ptr<TwynIdHTTP> NewSChannelClient() {
    auto http = std::make_unique<TwynIdHTTP>();
    http->SetReadTimeout(10000);
    http->SetConnectTimeout(10000);
    http->TLSOptions().IOHandler = iohSChannel;
    return http;
}

TEST(HTTPClientSChannel, GetsFromATrustedServer) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer server({"-www"});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto http = NewSChannelClient();
    std::string body = http->Get("https://localhost:" + std::to_string(server.Port()) + "/");
    EXPECT_EQ(http->ResponseCode(), 200);
    // This phrase belongs to the status page that s_server -www makes itself, so finding it shows
    // that the decrypted answer came from that server.
    EXPECT_NE(body.find("Ciphers supported"), std::string::npos) << body;
    // It is this handler that carried the request, with the verification the options asked for.
    auto* handler = dynamic_cast<TwynIdSSLIOHandlerSocketSChannel*>(http->TLSHandler());
    ASSERT_NE(handler, nullptr);
    EXPECT_TRUE(handler->Certificate().VerifyCertificate);
}

TEST(HTTPClientSChannel, ASelfSignedServerRaisesTheChainStatus) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer server({"-www"}, SChannelCerts().SelfSignedCert, SChannelCerts().SelfSignedKey);
    ASSERT_TRUE(server.Started()) << server.Log();
    auto http = NewSChannelClient();
    try {
        http->Get("https://localhost:" + std::to_string(server.Port()) + "/");
        FAIL() << "no exception";
    } catch (const SChannelError& e) {
        EXPECT_EQ(e.Message(),
                  "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B0109");
        // The status is also carried as a number, the same value the message spells in
        // hexadecimal, so callers need not parse the text.
        EXPECT_EQ(e.CertStatus, 0x800B0109u);
    }
    // Switched off, the same server is taken.
    auto again = NewSChannelClient();
    // Set on a second client, so that nothing from the failed handshake can play a part in the
    // result.
    again->TLSOptions().VerifyCertificate = false;
    again->Get("https://localhost:" + std::to_string(server.Port()) + "/");
    EXPECT_EQ(again->ResponseCode(), 200);
}

// Through a proxy the name to check is the requested server's: the certificate names "localhost" only,
// the proxy is reached as 127.0.0.1.
TEST(HTTPClientSChannel, ThroughAProxyTheRequestedHostIsChecked) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    WYN_REQUIRE_TOOL("tinyproxy");
    TOpenSSLServer server({"-www"}, SChannelCerts().DnsOnlyCert, SChannelCerts().DnsOnlyKey);
    ASSERT_TRUE(server.Started()) << server.Log();
    test::ProxyPeer proxy(test::ProxyPeer::Tinyproxy);
    auto http = NewSChannelClient();
    http->Proxy().Enabled = true;
    http->Proxy().Host = "127.0.0.1";
    http->Proxy().Port = proxy.Port();
    http->Proxy().ProxyType = pxyHTTP;
    http->Get("https://localhost:" + std::to_string(server.Port()) + "/");
    EXPECT_EQ(http->ResponseCode(), 200);
    auto* handler = dynamic_cast<TwynIdSSLIOHandlerSocketSChannel*>(http->TLSHandler());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->TargetName(), "localhost");
    // The server can also be reached directly, so a client that ignored its proxy settings would
    // still get its 200. The proxy's own log is the proof that the request went through it.
    EXPECT_TRUE(proxy.WaitForLog("localhost")) << proxy.Log();
}

} // namespace
} // namespace wyn
