// The SChannel IO handler against openssl s_server on 127.0.0.1: ALPN, client certificates from the
// store folders and PKCS#12 files, the older platform's credentials path, and the start errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "SChannelTestSupport.h"
#include "platform/net/IdExceptions.h"
#include "transport/wynSSL_SChannel_Indy.h"
#include "transport/wynSSL_WinSSPI.h"

namespace wyn {
namespace {

using test::CertFixtures;
using test::SChannelCerts;
using test::TOpenSSLServer;

// A macro and not a function, because a failed ASSERT_EQ returns only from the function it stands
// in: expanded here, it ends the test itself when the certificates could not be made. The store
// root follows, so that WYN_CERT_STORES is set before a handler opens a store.
#define WYN_REQUIRE_SCHANNEL_FIXTURES()                                                                      \
    do {                                                                                                     \
        WYN_REQUIRE_FIXTURES();                                                                              \
        ASSERT_EQ(SChannelCerts().Error, "");                                                                \
        test::SChannelStoreRoot();                                                                           \
    } while (0)

// The host is the name "localhost" and not the address, since the server certificates carry that
// name. Pass-through is off before a socket exists, so TLS starts within Open(); on a connected
// handler the same call would start it at once.
std::unique_ptr<TwynIdSSLIOHandlerSocketSChannel> NewHandler(int aPort, bool aVerify = true) {
    auto h = std::make_unique<TwynIdSSLIOHandlerSocketSChannel>();
    h->SetHost("localhost");
    h->SetPort(TIdPort(aPort));
    h->SetConnectTimeout(5000);
    h->SetReadTimeout(10000);
    h->SetPassThrough(false);
    h->SetTLSVersion(tlsUndefined);
    h->Certificate().VerifyCertificate = aVerify;
    return h;
}

// The client certificate with its key in the current user's "MY" folder while the object lives.
struct TCertInMyStore {
    // StoreFolder also creates the folders on first use, so the path can be written to as soon as
    // it is known.
    TCertInMyStore() : Path(test::StoreFolder("CurrentUser", "MY") + "/client.pem") {
        test::WriteFileBytes(Path, test::ReadFileBytes(SChannelCerts().ClientPem));
    }
    // Later tests count on an empty "MY" folder, for instance the one in which the client has no
    // certificate to offer.
    ~TCertInMyStore() { std::filesystem::remove(Path); }
    std::string Path;
};

// The start error of a handler, "" when TLS started.
std::string StartError(TwynIdSSLIOHandlerSocketSChannel& aHandler, uint32_t* aStatus = nullptr) {
    try {
        aHandler.Open();
    } catch (const SChannelError& e) {
        // Written on failure only, so the caller gives the variable its starting value. Exceptions
        // that are not an SChannelError pass through and fail the test.
        if (aStatus) *aStatus = e.CertStatus;
        return e.Message();
    }
    return "";
}

TEST(SChannelHandler, AgreesOnALPNAndTalks) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    // With -rev the server sends each line back reversed, so "olleh" for "hello" shows that data
    // was decrypted correctly in both directions.
    TOpenSSLServer server({"-rev", "-alpn", "h2,http/1.1"});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewHandler(server.Port());
    h->ALPNProtocols().Add("h2");
    h->ALPNProtocols().Add("http/1.1");
    // Before Open() there is no session: the protocol is empty and the info pointer is null, so
    // callers must test it before use.
    EXPECT_EQ(h->GetALPNProtocol(), "");
    EXPECT_EQ(h->GetInfo(), nullptr);
    h->Open();
    EXPECT_TRUE(h->Connected());
    EXPECT_EQ(h->GetALPNProtocol(), "h2");
    ASSERT_NE(h->GetInfo(), nullptr);
    EXPECT_EQ(h->GetInfo()->Protocol(), tls1_3);
    h->WriteLn("hello");
    EXPECT_EQ(h->ReadLn(), "olleh");
    // The server's TLS close ends the stream.
    h->WriteLn("CLOSE");
    EXPECT_THROW(h->ReadLn(), EIdConnClosedGracefully);
    EXPECT_FALSE(h->Connected());
}

TEST(SChannelHandler, NoALPNAnswerGivesAnEmptyProtocol) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    // Without -alpn the server ignores the client's offer. The handshake must still succeed, with
    // nothing agreed.
    TOpenSSLServer server({"-rev"});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewHandler(server.Port());
    h->ALPNProtocols().Add("h2");
    h->ALPNProtocols().Add("http/1.1");
    h->Open();
    EXPECT_EQ(h->GetALPNProtocol(), "");
}

TEST(SChannelHandler, ASelfSignedServerFailsWithItsChainStatus) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    // This certificate does name "localhost", so the failure comes from its issuer: it signed
    // itself and is not in the Root folder.
    TOpenSSLServer server({"-rev"}, SChannelCerts().SelfSignedCert, SChannelCerts().SelfSignedKey);
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewHandler(server.Port());
    uint32_t status = 0;
    // The text gives the status as bare hex digits, while CertStatus carries the same value as a
    // number, here 0x800B0109 (CERT_E_UNTRUSTEDROOT).
    EXPECT_EQ(StartError(*h, &status),
              "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B0109");
    EXPECT_EQ(status, 0x800B0109u);
}

struct TClientCertCase {
    const char* Name;
    int Kind; // 0 by hash in the store, 1 PKCS#12 without password, 2 found by the server's issuer list
};

class SChannelClientCertificate : public ::testing::TestWithParam<TClientCertCase> {};

TEST_P(SChannelClientCertificate, ReachesAServerThatDemandsOne) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    // The capital -Verify makes the client certificate compulsory; the lower-case form merely asks
    // for one.
    TOpenSSLServer server({"-rev", "-Verify", "1", "-CAfile", CertFixtures().RootCert});
    ASSERT_TRUE(server.Started()) << server.Log();
    TCertInMyStore mine;
    // Counted before the handler exists, so that the comparison after Close() covers just what
    // this handler acquired, whatever else is alive in the process.
    int credentials = detail::SSPILiveCredentials();
    auto h = NewHandler(server.Port());
    // Kind 2 sets neither field, which leaves the handler to find the certificate in "MY" by the
    // issuers the server names.
    if (GetParam().Kind == 0) h->Certificate().CertHash = SChannelCerts().ClientSha1;
    if (GetParam().Kind == 1) h->Certificate().CertFile = SChannelCerts().NullPasswordPfx;
    // In TLS 1.3 the client can finish its handshake before the server has judged its certificate.
    // An empty error is therefore not enough: the echo and the server's log below give the proof.
    ASSERT_EQ(StartError(*h), "");
    h->WriteLn("hello");
    EXPECT_EQ(h->ReadLn(), "olleh");
    EXPECT_TRUE(server.WaitForLog("wyn client")) << server.Log();
    // The credentials replaced for the certificate went; the session's own go with it.
    h->Close();
    EXPECT_EQ(detail::SSPILiveCredentials(), credentials);
}

INSTANTIATE_TEST_SUITE_P(Sources, SChannelClientCertificate,
                         ::testing::Values(TClientCertCase{"ByHash", 0}, TClientCertCase{"FromPfx", 1},
                                           TClientCertCase{"ByIssuer", 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SChannelHandler, WithoutACertificateTheServerDecides) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer server({"-rev", "-verify", "1", "-CAfile", CertFixtures().RootCert});
    ASSERT_TRUE(server.Started()) << server.Log();
    // The "MY" folder is empty here and no certificate is set, so the client answers the request
    // with none; -verify lets the server carry on.
    auto h = NewHandler(server.Port());
    ASSERT_EQ(StartError(*h), "");
    h->WriteLn("hello");
    EXPECT_EQ(h->ReadLn(), "olleh");
}

TEST(SChannelHandler, CertificateSettingsThatCannotWorkStopTheStart) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer server({"-rev", "-Verify", "1", "-CAfile", CertFixtures().RootCert});
    ASSERT_TRUE(server.Started()) << server.Log();
    // Each row fails at a different step: 39 digits fail the length check, 40 valid digits match
    // no certificate, and 38 digits plus "zz" have the right length but do not decode as hex. The
    // Trust store has no folder under the test root. A file of the wrong format and a missing file
    // give the same message.
    struct {
        std::string Hash, File;
        TwynSChannelCertStoreName Store;
        std::string Message;
    } cases[] = {
        {std::string(39, 'a'), "", scsnMY, "Invalid Certificate Hash Length, must be 40."},
        {std::string(40, 'a'), "", scsnMY,
         "Certificate not found in Store MY with Hash " + std::string(40, 'a')},
        {std::string(38, 'a') + "zz", "", scsnMY, "Error calling method CryptStringToBinary."},
        {std::string(40, 'a'), "", scsnTrust, "Cannot Open Certificate Store."},
        {"", CertFixtures().LeafCert, scsnMY, "Cannot import the certificate."},
        {"", "/nonexistent/file.pfx", scsnMY, "Cannot import the certificate."},
    };
    for (const auto& c : cases) {
        // A new handler for each row, so that no setting or half-started session carries over to
        // the next.
        auto h = NewHandler(server.Port());
        h->Certificate().CertHash = c.Hash;
        h->Certificate().CertFile = c.File;
        h->Certificate().CertStoreName = c.Store;
        EXPECT_EQ(StartError(*h), "SChannel initialization error: " + c.Message) << c.Message;
    }
}

// The older platform's credentials: the protocol mask and the algorithm list take effect.
TEST(SChannelHandler, OlderPlatformsLimitTheVersionAndTheAlgorithms) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer server({"-rev"});
    ASSERT_TRUE(server.Started()) << server.Log();
    // The override holds for the whole process, not for one handler.
    detail::OverrideOlderThan20348(true);
    auto h = NewHandler(server.Port());
    h->SetTLSVersion(tls1_3);
    h->SetCipherList("CALG_AES_256:bogus:CALG_SHA1");
    // The result is kept and asserted after the override is lifted: an ASSERT that failed in
    // between would return at once and leave the older platform in force for the tests that
    // follow.
    std::string error = StartError(*h);
    detail::OverrideOlderThan20348(std::nullopt);
    ASSERT_EQ(error, "");
    ASSERT_NE(h->GetInfo(), nullptr);
    // TLS 1.3 was asked for, but this path reaches 1.2 at most. The unknown name "bogus" in the
    // list is skipped and does not stop the start.
    EXPECT_EQ(h->GetInfo()->Protocol(), tls1_2);
    EXPECT_EQ(h->GetInfo()->Cipher(), "CALG_AES_256");
    // The identifier reads back as the table's first name for it.
    EXPECT_EQ(h->GetInfo()->Hash(), "CALG_SHA");
    EXPECT_EQ(h->GetInfo()->CiperStrength, 256u);
    h->WriteLn("hello");
    EXPECT_EQ(h->ReadLn(), "olleh");
    h->Close();

    // The same settings on the current platform leave the choice to the library.
    auto modern = NewHandler(server.Port());
    // With the override gone, the same request does reach TLS 1.3, so the limit above came from
    // the platform path and not from the server.
    modern->SetTLSVersion(tls1_3);
    modern->SetCipherList("CALG_AES_256:bogus:CALG_SHA1");
    ASSERT_EQ(StartError(*modern), "");
    EXPECT_EQ(modern->GetInfo()->Protocol(), tls1_3);
}

TEST(SChannelHandler, PassThroughLeavesThePlainSocketAndCloneStartsAfresh) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer server({"-rev"});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewHandler(server.Port());
    // Open() now makes the TCP connection alone; the server is left waiting for a handshake.
    h->SetPassThrough(true);
    h->Open();
    EXPECT_EQ(h->GetInfo(), nullptr);
    // Turned off on the connected socket, TLS starts at once.
    h->SetPassThrough(false);
    ASSERT_NE(h->GetInfo(), nullptr);
    h->WriteLn("hello");
    EXPECT_EQ(h->ReadLn(), "olleh");
    // Clone() hands over a raw pointer that the caller owns, hence the immediate wrap.
    std::unique_ptr<TIdSSLIOHandlerSocketBase> copy(h->Clone());
    auto* clone = dynamic_cast<TwynIdSSLIOHandlerSocketSChannel*>(copy.get());
    ASSERT_NE(clone, nullptr);
    // The source handler has tlsUndefined, verification on and pass-through off. The clone differs
    // in all three, which shows that these settings are not copied.
    EXPECT_EQ(clone->TLSVersion(), tls1_0);
    EXPECT_FALSE(clone->Certificate().VerifyCertificate);
    EXPECT_TRUE(clone->PassThrough());
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

// Without OpenSSL the provider cannot load: the binding's load error comes through, and a later
// attempt loads afresh.
TEST(SChannelHandler, WithoutTheLibraryTheLoadersErrorIsRaised) {
    // Runs in a child process, since unloading the libraries and pointing the loader at a missing
    // folder would spoil the tests that share this one.
    std::string result = test::InChild([] {
        // This process may have loaded everything already: start from nothing.
        SChannelUnload();
        UnloadCryptoLibraries();
        SetOpenSSLLibraryFolder("/nonexistent-wyn-openssl");
        test::TLoopbackListener listener; // the backlog takes the connection; nobody needs to accept
        std::string out;
        // The second attempt shows that a failed load leaves no half-loaded state behind: it must
        // report the same error again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            TwynIdSSLIOHandlerSocketSChannel h;
            h.SetHost("127.0.0.1");
            h.SetPort(TIdPort(listener.Port()));
            h.SetPassThrough(false);
            try {
                h.Open();
                out += "connected;";
            } catch (const SChannelError& e) {
                out += "SChannelError " + e.Message() + ";";
            } catch (const Exception& e) {
                // Keeps the first line of the message; without a '\r', find gives npos and substr
                // takes the whole text.
                out += e.ClassName() + " " + e.Message().substr(0, e.Message().find('\r')) + ";";
            }
        }
        return out;
    });
    // The class name is part of the expected text: the loader's error arrives as a plain
    // Exception, not wrapped in an SChannelError.
    EXPECT_EQ(result, "Exception Could not load SSL library.;Exception Could not load SSL library.;");
}

} // namespace
} // namespace wyn
