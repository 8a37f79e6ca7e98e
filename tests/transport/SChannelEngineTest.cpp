// The SChannel engine on the platform layer, against openssl s_server through a relay that cuts the
// server's bytes into single bytes or random pieces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "SChannelTestSupport.h"
#include "transport/wynSSL_SChannel.h"

namespace wyn {
namespace {

using test::SChannelCerts;
using test::TOpenSSLServer;
using test::TRelay;
using test::TSplit;

// ASSERT_EQ returns from the enclosing function, so this belongs directly in a test body and not
// in a helper that returns a value. The root is put in the store before a test connects, as the
// verifying connects depend on it.
#define WYN_REQUIRE_SCHANNEL_FIXTURES()                                                                      \
    do {                                                                                                     \
        WYN_REQUIRE_FIXTURES();                                                                              \
        ASSERT_EQ(SChannelCerts().Error, "");                                                                \
        test::SChannelStoreRoot();                                                                           \
    } while (0)

// A socket the test owns, closed at the end.
struct TSocket {
    // Owns the descriptor, so a copy would close it twice. The tests declare it before the
    // TSSLInfo and call SChannelClose while the socket is still open.
    explicit TSocket(int aFd) : Fd(aFd) {}
    ~TSocket() {
        if (Fd >= 0) ::close(Fd);
    }
    int Fd;
};

TwynSChannelCertificate Verifying() {
    TwynSChannelCertificate c;
    c.VerifyCertificate = true;
    return c;
}

// Reads until aText has arrived or the read fails; what arrived.
std::string ReadUntil(TSSLInfo* aSSL, const std::string& aText) {
    // Searches all the text received so far, because the marker may be split between two reads. A
    // closed or failed connection ends the loop, and the caller sees the shortfall in the returned
    // text.
    std::string got;
    char buf[4096];
    while (got.find(aText) == std::string::npos) {
        int32_t n = SChannelRead(aSSL, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

struct TRoundTripCase {
    const char* Name;
    const char* ServerVersion;
    TwsTLSVersions Expected;
    TSplit Split;
};

class SChannelEngineRoundTrip : public ::testing::TestWithParam<TRoundTripCase> {};

TEST_P(SChannelEngineRoundTrip, HandshakesReadsAndWritesWhateverTheSegments) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    const auto& c = GetParam();
    // With -rev, s_server sends each line back reversed, so the answer proves that the data was
    // decrypted and encrypted on both sides and not just echoed.
    TOpenSSLServer server({"-rev", c.ServerVersion});
    ASSERT_TRUE(server.Started()) << server.Log();
    TRelay relay(server.Port(), c.Split, 7);
    TSocket sock(test::ConnectLoopback(relay.Port()));
    // The counters are compared with their values before the connect, so the check does not need
    // them to start at zero.
    int contexts = detail::SSPILiveContexts();
    int credentials = detail::SSPILiveCredentials();
    auto cert = Verifying();
    TSSLInfo* ssl = SChannelConnect(sock.Fd, &cert, "localhost", "", nullptr, tlsUndefined);
    ASSERT_NE(ssl, nullptr) << SChannelLastErrorText();
    EXPECT_EQ(SChannelLastCertStatus(), 0u);
    ASSERT_NE(SChannelGetConnectionInfo(ssl), nullptr);
    EXPECT_EQ(SChannelGetConnectionInfo(ssl)->Protocol(), c.Expected);
    EXPECT_EQ(SChannelGetALPN(ssl), "");

    // Lines of 1000 bytes, more than one record each way (fewer where every byte is its own segment).
    int lines = c.Split == TSplit::Bytes ? 3 : 30;
    // Thirty lines make 29990 bytes, above the 16384 bytes one TLS record may carry; three lines
    // make 2997 and fit in one.
    std::string data, expected;
    for (int i = 0; i < lines; ++i) {
        std::string l = std::to_string(i) + std::string(996, char('a' + i % 26)) + "z";
        data += l + "\n";
        expected += std::string(l.rbegin(), l.rend()) + "\n";
    }
    ASSERT_EQ(SChannelWrite(ssl, data.data(), int32_t(data.size())), int32_t(data.size()));
    std::string back = ReadUntil(ssl, std::string(expected.end() - 8, expected.end()));
    EXPECT_EQ(back, expected);

    // The server's TLS close.
    ASSERT_EQ(SChannelWrite(ssl, "CLOSE\n", 6), 6);
    // A read that meets the peer's orderly TLS close gives -1 and not 0, and the error text is
    // what tells it from other failures.
    char buf[16];
    EXPECT_EQ(SChannelRead(ssl, buf, sizeof(buf)), -1);
    EXPECT_EQ(SChannelLastErrorText(), "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
    SChannelClose(ssl);
    // Closing deletes the security context and frees the credentials.
    EXPECT_EQ(detail::SSPILiveContexts(), contexts);
    EXPECT_EQ(detail::SSPILiveCredentials(), credentials);
}

INSTANTIATE_TEST_SUITE_P(Splits, SChannelEngineRoundTrip,
                         ::testing::Values(TRoundTripCase{"Tls12Bytes", "-tls1_2", tls1_2, TSplit::Bytes},
                                           TRoundTripCase{"Tls12Random", "-tls1_2", tls1_2, TSplit::Random},
                                           TRoundTripCase{"Tls13Bytes", "-tls1_3", tls1_3, TSplit::Bytes},
                                           TRoundTripCase{"Tls13Random", "-tls1_3", tls1_3, TSplit::Random},
                                           TRoundTripCase{"Tls13Whole", "-tls1_3", tls1_3, TSplit::Whole}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TPolicyCase {
    const char* Name;
    // Picks which certificate and key the server presents; the test body maps the numbers to
    // files, so a new number needs a branch there.
    int Which; // 0 fixtures' leaf, 1 self-signed, 2 wrong name, 3 expired, 4 leaf without its
               // intermediate, 5 for client use only
    const char* ServerName;
    // Zero means the connect must succeed; any other value must come back both as the certificate
    // status and as the last error.
    uint32_t Status;
};

class SChannelEnginePolicy : public ::testing::TestWithParam<TPolicyCase> {};

// The chain policy is the only certificate check: its status is what the caller sees.
TEST_P(SChannelEnginePolicy, ReportsThePlatformsChainStatus) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    const auto& c = GetParam();
    const auto& s = SChannelCerts();
    std::string cert, key;
    if (c.Which == 1) cert = s.SelfSignedCert, key = s.SelfSignedKey;
    if (c.Which == 2) cert = test::WrongNameCert().Cert, key = test::WrongNameCert().Key;
    if (c.Which == 3) cert = s.ExpiredCert, key = s.ExpiredKey;
    // The leaf is sent without the intermediate that signed it, so the client cannot link it to
    // the stored root.
    if (c.Which == 4) cert = test::CertFixtures().LeafCert, key = test::CertFixtures().LeafKey;
    if (c.Which == 5) cert = s.ClientUsageCert, key = s.ClientUsageKey;
    TOpenSSLServer server({"-rev"}, cert, key);
    ASSERT_TRUE(server.Started()) << server.Log();
    TSocket sock(test::ConnectLoopback(server.Port()));
    auto verifying = Verifying();
    TSSLInfo* ssl = SChannelConnect(sock.Fd, &verifying, c.ServerName, "", nullptr, tlsUndefined);
    // Checked for both outcomes, before anything else can change the recorded status.
    EXPECT_EQ(SChannelLastCertStatus(), c.Status);
    if (c.Status == 0) {
        EXPECT_NE(ssl, nullptr) << SChannelLastErrorText();
    } else {
        EXPECT_EQ(ssl, nullptr);
        EXPECT_EQ(SChannelLastError(), c.Status);
        // The text carries the status as eight hex digits, so 0x800B0109 ends the message as
        // "800B0109".
        EXPECT_EQ(SChannelLastErrorText(),
                  "CertVerifyCertificateChainPolicy.vStatus = " + IntToHex(c.Status, 8));
    }
    SChannelClose(ssl);
}

INSTANTIATE_TEST_SUITE_P(Certificates, SChannelEnginePolicy,
                         ::testing::Values(TPolicyCase{"Trusted", 0, "localhost", 0},
                                           TPolicyCase{"TrustedByAddress", 0, "127.0.0.1", 0},
                                           TPolicyCase{"SelfSigned", 1, "localhost", 0x800B0109},
                                           TPolicyCase{"WrongName", 2, "localhost", 0x800B010F},
                                           TPolicyCase{"WrongHostAsked", 0, "example.org", 0x800B010F},
                                           TPolicyCase{"Expired", 3, "localhost", 0x800B0101},
                                           TPolicyCase{"PartialChain", 4, "localhost", 0x800B010A},
                                           TPolicyCase{"WrongUsage", 5, "localhost", 0x800B0110}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SChannelEngine, WithoutVerificationAnyCertificateIsTaken) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer server({"-rev"}, SChannelCerts().SelfSignedCert, SChannelCerts().SelfSignedKey);
    ASSERT_TRUE(server.Started()) << server.Log();
    TSocket sock(test::ConnectLoopback(server.Port()));
    // VerifyCertificate is left at its default. The self-signed certificate served here is the one
    // that the policy test expects to be refused with 0x800B0109.
    TwynSChannelCertificate plain;
    TSSLInfo* ssl = SChannelConnect(sock.Fd, &plain, "localhost", "", nullptr, tlsUndefined);
    ASSERT_NE(ssl, nullptr) << SChannelLastErrorText();
    EXPECT_EQ(SChannelLastCertStatus(), 0u);
    SChannelClose(ssl);
}

TEST(SChannelEngine, APeerThatClosesDuringTheHandshakeFailsTheConnect) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    test::TClosingServer server;
    TSocket sock(test::ConnectLoopback(server.Port()));
    auto cert = Verifying();
    EXPECT_EQ(SChannelConnect(sock.Fd, &cert, "localhost", "", nullptr, tlsUndefined), nullptr);
    // A recv result of zero is the peer's orderly close of the connection, reported here in the
    // middle of the handshake.
    EXPECT_EQ(SChannelLastErrorText(), "recv returns 00000000");
}

// Two connects failing at the same moment each read their own failure.
TEST(SChannelEngine, ConnectsFailingAtOnceReportTheirOwnErrors) {
    WYN_REQUIRE_SCHANNEL_FIXTURES();
    TOpenSSLServer selfSigned({"-rev"}, SChannelCerts().SelfSignedCert, SChannelCerts().SelfSignedKey);
    TOpenSSLServer wrongName({"-rev"}, test::WrongNameCert().Cert, test::WrongNameCert().Key);
    ASSERT_TRUE(selfSigned.Started() && wrongName.Started());
    // Repeats the failing connect to give the two threads a chance to overlap, and reads status
    // and text on the thread that connected. It stops at the first status of zero, so a later good
    // round cannot hide the wrong one.
    auto attempt = [](int aPort, uint32_t& aStatus, std::string& aText) {
        for (int i = 0; i < 5; ++i) {
            TSocket sock(test::ConnectLoopback(aPort));
            auto cert = Verifying();
            SChannelClose(SChannelConnect(sock.Fd, &cert, "localhost", "", nullptr, tlsUndefined));
            aStatus = SChannelLastCertStatus();
            aText = SChannelLastErrorText();
            if (aStatus == 0) return;
        }
    };
    // Each thread fills its own pair of variables, and they are read after both joins, so no lock
    // is needed.
    uint32_t s1 = 0, s2 = 0;
    std::string t1, t2;
    std::thread a([&] { attempt(selfSigned.Port(), s1, t1); });
    std::thread b([&] { attempt(wrongName.Port(), s2, t2); });
    a.join();
    b.join();
    EXPECT_EQ(s1, 0x800B0109u);
    EXPECT_EQ(t1, "CertVerifyCertificateChainPolicy.vStatus = 800B0109");
    EXPECT_EQ(s2, 0x800B010Fu);
    EXPECT_EQ(t2, "CertVerifyCertificateChainPolicy.vStatus = 800B010F");
}

TEST(SChannelEngine, AlgorithmTableCarriesThePlatformValues) {
    ASSERT_EQ(SChannelAlgorithms().size(), 50u);
    struct {
        const char* Name;
        ALG_ID Value;
    } pins[] = {{"CALG_SHA", 0x8004},      {"CALG_SHA1", 0x8004},
                {"CALG_AES_256", 0x6610},  {"CALG_AES_128", 0x660E},
                {"CALG_3DES", 0x6603},     {"CALG_ECDH_EPHEM", 0xAE06},
                {"CALG_RSA_KEYX", 0xA400}, {"CALG_SHA_384", 0x800D},
                {"CALG_TLS1PRF", 0x800A},  {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF}};
    for (const auto& p : pins) {
        ALG_ID id = 0;
        // CALG_SHA and CALG_SHA1 share the value 0x8004, so looking up by name works for both,
        // while the way back from the value has to settle on one.
        EXPECT_TRUE(SChannelAlgorithmId(p.Name, id)) << p.Name;
        EXPECT_EQ(id, p.Value) << p.Name;
    }
    ALG_ID id = 0;
    // Names are matched with their case, so the lower-case spelling is unknown, just like a
    // made-up one.
    EXPECT_FALSE(SChannelAlgorithmId("calg_sha1", id));
    EXPECT_FALSE(SChannelAlgorithmId("bogus", id));
    // A value reads back as its first name.
    EXPECT_EQ(SChannelAlgorithmName(0x8004), "CALG_SHA");
    EXPECT_EQ(SChannelAlgorithmName(0x1234), "");
}

TEST(SChannelEngine, VersionProbeReadsTheFixedFileVersion) {
    test::TempDir dir;
    auto image = [&](uint16_t aMajor, uint16_t aBuild) {
        std::string bytes = "MZ....padding....";
        // The major version sits in the upper half of the third word and the build in the upper
        // half of the fourth. For 19041 the last word is 19041 * 65536 + 1, and the 1 in the lower
        // half must not leak into the result.
        uint32_t words[4] = {0xFEEF04BD, 0x00010000, uint32_t(aMajor) << 16, uint32_t(aBuild) << 16 | 1};
        // The text before the words is 17 bytes long, so they start at an offset that is not a
        // multiple of four, and the reader has to find them there.
        bytes.append(reinterpret_cast<const char*>(words), sizeof(words));
        test::WriteFileBytes(dir.File("k.exe"), bytes);
        return dir.File("k.exe");
    };
    uint32_t major = 0, build = 0;
    ASSERT_TRUE(detail::ReadFileVersion(image(10, 19041), major, build));
    EXPECT_EQ(major, 10u);
    EXPECT_EQ(build, 19041u);
    // A file that does not exist is reported by the return value and not by an exception.
    EXPECT_FALSE(detail::ReadFileVersion(dir.File("missing.exe"), major, build));
    // Here the kernel file does not exist: the probe cannot read it and the modern path runs.
    EXPECT_FALSE(detail::OlderThan20348());
}

} // namespace
} // namespace wyn
