// The server over TLS against openssl s_client: the ALPN choice, which binding speaks TLS, and the
// certificate files read again on each activation.
#include <gtest/gtest.h>

#include <filesystem>

#include "OpenSSLTestSupport.h"
#include "ServerTestSupport.h"

namespace wyn {
namespace {

using test::CertFixtures;
using test::NewRawServer;
using test::TServerProbe;
using test::WaitFor;

// One TLS session with the server: what s_client printed.
std::string SClient(int aPort, const std::vector<std::string>& aExtra = {}) {
    std::vector<std::string> argv{"openssl",     "s_client", "-connect", "127.0.0.1:" + std::to_string(aPort),
                                  "-servername", "localhost"};
    argv.insert(argv.end(), aExtra.begin(), aExtra.end());
    return test::RunCommand(argv, "tag:tls", std::chrono::seconds(30)).Output;
}

void UseCertificate(TwynWSServer_Indy_Base& aServer, const std::string& aCert, const std::string& aKey) {
    aServer.SSL = true;
    aServer.SSLOptions().CertFile = aCert;
    aServer.SSLOptions().KeyFile = aKey;
}

TEST(ServerTLS, ALPNChoosesH2OnlyWithHTTP2Enabled) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(CertFixtures().Error.empty()) << CertFixtures().Error;
    struct Case {
        bool HTTP2;
        TwsIOHandler Model;
        const char* Expected;
    } cases[] = {
        {true, iohDefault, "ALPN protocol: h2"},
        {false, iohDefault, "No ALPN negotiated"},
        {true, iohIOCP, "ALPN protocol: h2"},
        {false, iohIOCP, "No ALPN negotiated"},
    };
    for (const Case& c : cases) {
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewRawServer(probe, port);
        UseCertificate(*server, CertFixtures().Chain, CertFixtures().LeafKey);
        server->HTTP2Options().Enabled = c.HTTP2;
        server->IOHandlerOptions().IOHandlerType = c.Model;
        server->SetActive(true);
        const std::string out = SClient(port, {"-alpn", "h2,http/1.1", "-CAfile", CertFixtures().RootCert});
        EXPECT_NE(out.find(c.Expected), std::string::npos)
            << "http2 " << c.HTTP2 << " model " << c.Model << "\n"
            << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        server->SetActive(false);
    }
}

TEST(ServerTLS, APlainAndATLSBindingFollowThePortRule) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(CertFixtures().Error.empty()) << CertFixtures().Error;
    TServerProbe probe;
    const int plainPort = test::FreeLoopbackPort();
    const int tlsPort = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, plainPort);
    UseCertificate(*server, CertFixtures().Chain, CertFixtures().LeafKey);
    server->SSLOptions().Port = tlsPort;
    for (int p : {plainPort, tlsPort}) {
        TIdSocketHandle* b = server->Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        b->SetPort(TIdPort(p));
    }
    server->SetActive(true);
    // The plain binding takes a raw peer as it is.
    test::TClient plain(plainPort);
    plain.Send("tag:plain");
    EXPECT_TRUE(WaitFor([&] { return probe.Tagged("plain") != nullptr; }));
    // The TLS binding shakes hands and then reads the peer's bytes decrypted.
    const std::string out = SClient(tlsPort, {"-CAfile", CertFixtures().RootCert});
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_TRUE(WaitFor([&] { return probe.Tagged("tls") != nullptr; }));
    server->SetActive(false);
}

TEST(ServerTLS, TheCertificateFilesAreReadOnEachActivation) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(CertFixtures().Error.empty()) << CertFixtures().Error;
    test::TempDir dir;
    const std::string cert = dir.File("server.pem"), key = dir.File("server.key");
    namespace fs = std::filesystem;
    fs::copy_file(CertFixtures().LeafCert, cert);
    fs::copy_file(CertFixtures().LeafKey, key);
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    UseCertificate(*server, cert, key);
    server->SetActive(true);
    EXPECT_NE(SClient(port).find("CN = localhost"), std::string::npos);
    server->SetActive(false);

    fs::copy_file(CertFixtures().ClientCert, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(CertFixtures().ClientKey, key, fs::copy_options::overwrite_existing);
    server->SetActive(true);
    const std::string out = SClient(port);
    EXPECT_NE(out.find("CN = wyn client"), std::string::npos) << out;
    EXPECT_EQ(out.find("CN = localhost"), std::string::npos) << out;
    server->SetActive(false);
}

} // namespace
} // namespace wyn
