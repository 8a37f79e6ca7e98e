// The server over TLS against openssl s_client: the ALPN choice, which binding speaks TLS, and the
// certificate files read again on each activation.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "OpenSSLTestSupport.h"
#include "ServerTestSupport.h"
#include "platform/net/IdIntercept.h"

namespace wyn {
namespace {

using test::CertFixtures;
using test::NewRawServer;
using test::TServerProbe;
using test::WaitFor;

// One TLS session with the server: what s_client printed.
std::string SClient(int aPort, const std::vector<std::string>& aExtra = {}) {
    // The server name goes out with the handshake, and the caller's extra arguments follow these
    // fixed ones.
    std::vector<std::string> argv{"openssl",     "s_client", "-connect", "127.0.0.1:" + std::to_string(aPort),
                                  "-servername", "localhost"};
    argv.insert(argv.end(), aExtra.begin(), aExtra.end());
    // The text is what the session sends to the server, so the probe later knows this connection
    // as "tls". The command may take up to 30 seconds.
    return test::RunCommand(argv, "tag:tls", std::chrono::seconds(30)).Output;
}

// Call it before SetActive(true), because the certificate files are read on activation.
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
    // The HTTP/2 switch alone must decide the outcome, so each setting of it runs under both I/O
    // models.
    for (const Case& c : cases) {
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewRawServer(probe, port);
        UseCertificate(*server, CertFixtures().Chain, CertFixtures().LeafKey);
        server->HTTP2Options().Enabled = c.HTTP2;
        server->IOHandlerOptions().IOHandlerType = c.Model;
        server->SetActive(true);
        // The client offers h2 and http/1.1 alike, so the result is the server's choice. With
        // HTTP/2 off the server is expected to pick nothing, not to answer http/1.1.
        const std::string out = SClient(port, {"-alpn", "h2,http/1.1", "-CAfile", CertFixtures().RootCert});
        EXPECT_NE(out.find(c.Expected), std::string::npos)
            << "http2 " << c.HTTP2 << " model " << c.Model << "\n"
            << out;
        // By default s_client carries on after a failed verification, so a finished session proves
        // nothing about the certificate; the printed result has to be read.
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
    // SSL is on for the whole server, yet only the binding on this port is to speak TLS; the other
    // stays plain.
    server->SSLOptions().Port = tlsPort;
    // Both bindings are added by hand before activation, as the rule needs one server listening on
    // two ports.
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
    // The server reads on a thread of its own, so the tag may arrive some time after Send returns.
    EXPECT_TRUE(WaitFor([&] { return probe.Tagged("plain") != nullptr; }));
    // The TLS binding shakes hands and then reads the peer's bytes decrypted.
    const std::string out = SClient(tlsPort, {"-CAfile", CertFixtures().RootCert});
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    // The tag can only be recognised if the server decrypted the bytes before handing them on.
    EXPECT_TRUE(WaitFor([&] { return probe.Tagged("tls") != nullptr; }));
    server->SetActive(false);
}

TEST(ServerTLS, TheCertificateFilesAreReadOnEachActivation) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(CertFixtures().Error.empty()) << CertFixtures().Error;
    test::TempDir dir;
    // The two paths stay the same through the test and only their contents change, so a
    // certificate kept from the first activation would be noticed.
    const std::string cert = dir.File("server.pem"), key = dir.File("server.key");
    namespace fs = std::filesystem;
    // Working on copies leaves the shared fixtures untouched when the files are overwritten later.
    fs::copy_file(CertFixtures().LeafCert, cert);
    fs::copy_file(CertFixtures().LeafKey, key);
    TServerProbe probe;
    const int port = test::FreeLoopbackPort();
    auto server = NewRawServer(probe, port);
    UseCertificate(*server, cert, key);
    server->SetActive(true);
    // No CA file is given, since only the subject that s_client prints matters here, not the
    // verification.
    EXPECT_NE(SClient(port).find("CN = localhost"), std::string::npos);
    server->SetActive(false);

    // Certificate and key are replaced together while the server is inactive, because they must
    // match when it reads them. Without overwrite_existing, copy_file throws on a target that
    // exists.
    fs::copy_file(CertFixtures().ClientCert, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(CertFixtures().ClientKey, key, fs::copy_options::overwrite_existing);
    server->SetActive(true);
    const std::string out = SClient(port);
    EXPECT_NE(out.find("CN = wyn client"), std::string::npos) << out;
    // The new name being present is not enough; the old one must be gone too.
    EXPECT_EQ(out.find("CN = localhost"), std::string::npos) << out;
    server->SetActive(false);
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

// What the set-up of one accepted connection gave its socket and its connection.
struct TSetUp {
    // A field still at -1 means the option could not be read, which keeps it apart from a real 0.
    int SendTimeoutMs = -1, KeepAlive = -1, KeepIdle = -1, KeepInterval = -1, NoDelay = -1;
    std::string AltSvc;
    int Port = 0;          // the binding's
    int ThrottleBits = -1; // -1: no throttle in front of the connection
};

TEST(ServerTLS, TheConnectSetUpAppliesTheSocketOptions) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(CertFixtures().Error.empty()) << CertFixtures().Error;
    struct Case {
        const char* Name;
        // Configure runs before activation and Check after a connection has been seen, so a case
        // never touches a live server.
        std::function<void(TwynWSServer_Indy_Base&)> Configure;
        bool TLS;
        std::function<void(const TSetUp&)> Check;
    } cases[] = {
        {"send time-out", [](TwynWSServer_Indy_Base& s) { s.Options().WriteTimeOut = 1500; }, false,
         [](const TSetUp& u) { EXPECT_EQ(u.SendTimeoutMs, 1500); }},
        {"keep-alive",
         [](TwynWSServer_Indy_Base& s) {
             s.TCPKeepAlive().Enabled = true;
             // Set in milliseconds and read back from the socket in seconds: 3000 becomes 3, and
             // the interval of 2000 becomes 2.
             s.TCPKeepAlive().Time = 3000;
             s.TCPKeepAlive().Interval = 2000;
         },
         false,
         [](const TSetUp& u) {
             EXPECT_EQ(u.KeepAlive, 1);
             EXPECT_EQ(u.KeepIdle, 3);
             EXPECT_EQ(u.KeepInterval, 2);
         }},
        {"HTTP/2 on TLS without Nagle and with Alt-Svc",
         [](TwynWSServer_Indy_Base& s) {
             // Asks for Nagle, yet the check expects TCP_NODELAY to be on: HTTP/2 over TLS
             // overrides the setting.
             s.UseNagle = true;
             s.HTTP2Options().Enabled = true;
         },
         true,
         [](const TSetUp& u) {
             EXPECT_EQ(u.NoDelay, 1);
             EXPECT_GT(u.Port, 0);
             // The header names the binding's own port: on port 50123 it reads Alt-Svc:
             // h2=":50123".
             EXPECT_EQ(u.AltSvc, "Alt-Svc: h2=\":" + std::to_string(u.Port) + "\"");
         }},
        {"throttle",
         [](TwynWSServer_Indy_Base& s) {
             s.Throttle().Enabled = true;
             s.Throttle().BitsPerSec = 64000;
         },
         false, [](const TSetUp& u) { EXPECT_EQ(u.ThrottleBits, 64000); }},
        {"plain keeps Nagle as asked", [](TwynWSServer_Indy_Base& s) { s.UseNagle = true; }, false,
         [](const TSetUp& u) {
             // Zero means Nagle is active. The next two checks show that Alt-Svc and the throttle
             // stay away when not asked for.
             EXPECT_EQ(u.NoDelay, 0);
             EXPECT_EQ(u.AltSvc, "");
             EXPECT_EQ(u.ThrottleBits, -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerProbe probe;
        const int port = test::FreeLoopbackPort();
        auto server = NewRawServer(probe, port);
        if (c.TLS) UseCertificate(*server, CertFixtures().Chain, CertFixtures().LeafKey);
        c.Configure(*server);
        std::mutex lock;
        std::optional<TSetUp> seen;
        // Called on a server thread while the test waits on its own, hence the mutex around seen.
        server->OnTCPConnect = [&](TwynWSConnection* conn, bool&) {
            auto* sc = static_cast<TwynWSConnectionServer*>(conn);
            const int fd = int(sc->Context()->Binding()->Handle());
            TSetUp u;
            timeval tv{};
            socklen_t len = sizeof tv;
            // The time-out comes back split in two: 1500 ms is 1 s and 500000 µs, which add up to
            // 1000 + 500.
            if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0)
                u.SendTimeoutMs = int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
            // Returns -1 when the option cannot be read. TCP_NODELAY is reduced to 0 or 1, while
            // the others keep their number because the checks compare seconds.
            auto opt = [fd](int level, int name) {
                int v = -1;
                socklen_t l = sizeof v;
                return getsockopt(fd, level, name, &v, &l) == 0 ? (v != 0 && name == TCP_NODELAY ? 1 : v)
                                                                : -1;
            };
            u.KeepAlive = opt(SOL_SOCKET, SO_KEEPALIVE);
            u.KeepIdle = opt(IPPROTO_TCP, TCP_KEEPIDLE);
            u.KeepInterval = opt(IPPROTO_TCP, TCP_KEEPINTVL);
            u.NoDelay = opt(IPPROTO_TCP, TCP_NODELAY);
            u.AltSvc = sc->AltSvc();
            u.Port = int(sc->Context()->Binding()->Port());
            // The cast gives null when there is no intercept or one of another kind, and
            // ThrottleBits then stays at -1.
            if (auto* t = dynamic_cast<TIdInterceptThrottler*>(sc->Context()->Connection()->Intercept()))
                u.ThrottleBits = t->BitsPerSec();
            std::lock_guard<std::mutex> hold(lock);
            // Stored in one go once every field is filled, so the waiting test never sees a
            // half-read set-up.
            seen = u;
        };
        server->SetActive(true);
        if (c.TLS) {
            // The output is ignored: the session is needed only to make the server set up a TLS
            // connection.
            SClient(port);
        } else {
            test::TClient client(port);
            client.Send("tag:x");
        }
        // ASSERT rather than EXPECT, since reading an empty optional in the check below would be
        // undefined.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> hold(lock);
            return seen.has_value();
        }));
        c.Check(*seen);
        server->SetActive(false);
    }
}

} // namespace
} // namespace wyn
