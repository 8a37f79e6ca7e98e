/*
 * Checks signing and verifying in the HMAC, RSA and EC classes against outside references:
 * published vectors, the openssl command and a node peer. The sign methods take the input
 * "header.payload" and the key as bytes and return raw signature bytes; the validate methods take
 * the three segments and the key as text. The fixture loads OpenSSL and needs the generated keys
 * before a test body runs. The last test stays outside the fixture because it needs a process in
 * which the library cannot be loaded.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "../transport/OpenSSLTestSupport.h"
#include "JWTTestSupport.h"
#include "auth/wynHTTP_JWT_ES.h"
#include "auth/wynHTTP_JWT_HMAC.h"
#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_JWT_RSA.h"
#include "foundation/wynBase_Helpers.h"
#include "support/ExceptionMessage.h"
#include "transport/wynBase_Helpers_OpenSSL.h"

namespace wyn {
namespace {

using test::Bytes;
using test::JWTKeys;

// Lower case with the high half of the byte first, the form the expected digests in the vector
// table are written in: 0x0b gives "0b".
std::string Hex(const TBytes& aBytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : aBytes)
        out += digits[b >> 4], out += digits[b & 15];
    return out;
}

class JWTSigner : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing library or key is
    // reported as such and not as a wrong signature.
    void SetUp() override {
        ASSERT_TRUE(LoadOpenSSLOnce());
        ASSERT_EQ(JWTKeys().Error, "");
    }
    // gtest builds a new fixture object for each test, so the signers carry nothing from one test
    // to the next.
    TwynHTTP_JWT_HMAC FHMAC;
    TwynHTTP_JWT_RSA FRSA;
    TwynHTTP_JWT_ES FES;
};

TEST_F(JWTSigner, HMACMatchesTheRFC4231Vectors) {
    // The keys lie on both sides of the hash block size. 131 bytes exceed the 64-byte block of
    // SHA-256 and the 128-byte block of SHA-384 and SHA-512, so in the last case the key is hashed
    // first for all three digests.
    struct {
        TBytes key;
        std::string data, sha256, sha384, sha512;
    } cases[] = {
        {TBytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914eeb61f1702e696c203a126854"},
        {Bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a34d4a6b4b636e070a38bce737"},
        {TBytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73f63f0aec8b915a985d786598"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(FHMAC.SignHMAC256(Bytes(c.data), c.key)), c.sha256);
        EXPECT_EQ(Hex(FHMAC.SignHMAC384(Bytes(c.data), c.key)), c.sha384);
        EXPECT_EQ(Hex(FHMAC.SignHMAC512(Bytes(c.data), c.key)), c.sha512);
    }
}

// RFC 7515's example token (appendix A.1), its binary key passed as bytes.
TEST_F(JWTSigner, HMACSignsAndChecksTheJWSExample) {
    // The segments are fixed texts because the signature covers the encoded characters: rendering
    // the same claims again with other spacing or order would give another signature.
    const std::string header = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9";
    const std::string payload =
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const TBytes key = JWTBytesFromSegment(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    const std::string signature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    EXPECT_EQ(JWTSegmentFromBytes(FHMAC.SignHMAC256(Bytes(header + "." + payload), key)), signature);

    // Validation takes the secret as text; a text secret shows the same rules.
    const std::string secret = "s3cret";
    const std::string sig =
        JWTSegmentFromBytes(FHMAC.SignHMAC256(Bytes(header + "." + payload), Bytes(secret)));
    EXPECT_TRUE(FHMAC.ValidateHMAC256(header, payload, sig, secret));
    // Each refusal changes one thing: padding added to the signature, its first character cut, the
    // payload, the secret, the digest, and last a signature outside the base64url alphabet. They
    // must come back as false; an exception would fail the test as well.
    EXPECT_FALSE(FHMAC.ValidateHMAC256(header, payload, sig + "=", secret));
    EXPECT_FALSE(FHMAC.ValidateHMAC256(header, payload, sig.substr(1), secret));
    EXPECT_FALSE(FHMAC.ValidateHMAC256(header, payload + "x", sig, secret));
    EXPECT_FALSE(FHMAC.ValidateHMAC256(header, payload, sig, "other"));
    EXPECT_FALSE(FHMAC.ValidateHMAC384(header, payload, sig, secret));
    EXPECT_FALSE(FHMAC.ValidateHMAC256(header, payload, "!!!!", secret));
}

// PKCS#1 v1.5 signatures are deterministic: ours equal the openssl command's, byte for byte.
TEST_F(JWTSigner, RSASignaturesEqualTheOpensslCommandsAndVerifyWithBothKeyForms) {
    const auto& k = JWTKeys();
    const std::string input = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0";
    test::TempDir dir;
    // The file must hold exactly the bytes of input. A line end added to it would make the command
    // sign another message and the comparison below fail.
    test::WriteFileBytes(dir.File("in"), input);
    // Pointers to members let one loop body run all three digests; each row has to pair the
    // command's option with the methods of the same digest.
    struct {
        const char* digest;
        TBytes (TwynHTTP_JWT_RSA::*sign)(const TBytes&, const TBytes&);
        bool (TwynHTTP_JWT_RSA::*validate)(const std::string&, const std::string&, const std::string&,
                                           const std::string&);
    } cases[] = {{"-sha256", &TwynHTTP_JWT_RSA::SignRSA256, &TwynHTTP_JWT_RSA::ValidateRSA256},
                 {"-sha384", &TwynHTTP_JWT_RSA::SignRSA384, &TwynHTTP_JWT_RSA::ValidateRSA384},
                 {"-sha512", &TwynHTTP_JWT_RSA::SignRSA512, &TwynHTTP_JWT_RSA::ValidateRSA512}};
    for (const auto& c : cases) {
        const TBytes ours = (FRSA.*c.sign)(Bytes(input), Bytes(k.RSAKey));
        // An RSA signature is as long as the modulus, 2048 / 8 = 256 bytes, whatever the digest.
        ASSERT_EQ(ours.size(), 256u);
        auto r = test::RunCommand(
            {"openssl", "dgst", c.digest, "-sign", k.RSAKeyFile, "-out", dir.File("sig"), dir.File("in")});
        ASSERT_EQ(r.ExitCode, 0) << r.Output;
        EXPECT_EQ(test::Text(ours), test::ReadFileBytes(dir.File("sig"))) << c.digest;
        const std::string header = input.substr(0, input.find('.'));
        const std::string payload = input.substr(input.find('.') + 1);
        const std::string sig = JWTSegmentFromBytes(ours);
        EXPECT_TRUE((FRSA.*c.validate)(header, payload, sig, k.RSAPub));
        EXPECT_TRUE((FRSA.*c.validate)(header, payload, sig, k.RSAPubPKCS1));
        // The added "A" is itself a base64url character, so what fails is the signature and not
        // the form of the payload.
        EXPECT_FALSE((FRSA.*c.validate)(header, payload + "A", sig, k.RSAPub));
    }
}

// An ECDSA signature normally depends on a random number, so there is no fixed result to compare
// as in the RSA test. Instead each side verifies what the other signed.
TEST_F(JWTSigner, ESSignaturesHaveTheRawSizeAndInteroperateWithNode) {
    const auto& k = JWTKeys();
    // One input serves all three algorithms: the method called decides curve and digest, and the
    // header segment is only part of the signed bytes.
    const std::string input = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ4In0";
    const std::string header = input.substr(0, input.find('.'));
    const std::string payload = input.substr(input.find('.') + 1);
    struct {
        const char* alg;
        const std::string& key;
        const std::string& pub;
        // The raw form is r followed by s, each padded to the byte width of the curve: 2 * 32 =
        // 64, 2 * 48 = 96, and for P-521 2 * 66 = 132, since 521 bits need 66 bytes.
        size_t size;
        TBytes (TwynHTTP_JWT_ES::*sign)(const TBytes&, const TBytes&);
        bool (TwynHTTP_JWT_ES::*validate)(const std::string&, const std::string&, const std::string&,
                                          const std::string&);
    } cases[] = {
        {"ES256", k.EC256Key, k.EC256Pub, 64, &TwynHTTP_JWT_ES::SignES256, &TwynHTTP_JWT_ES::ValidateES256},
        {"ES384", k.EC384Key, k.EC384Pub, 96, &TwynHTTP_JWT_ES::SignES384, &TwynHTTP_JWT_ES::ValidateES384},
        {"ES512", k.EC521Key, k.EC521Pub, 132, &TwynHTTP_JWT_ES::SignES512, &TwynHTTP_JWT_ES::ValidateES512}};
    std::string commands = "[";
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        const TBytes sig = (FES.*c.sign)(Bytes(input), Bytes(c.key));
        EXPECT_EQ(sig.size(), c.size) << c.alg;
        ours.push_back(JWTSegmentFromBytes(sig));
        EXPECT_TRUE((FES.*c.validate)(header, payload, ours.back(), c.pub)) << c.alg;
        EXPECT_FALSE((FES.*c.validate)(header, payload + "A", ours.back(), c.pub)) << c.alg;
        if (commands.size() > 1) commands += ",";
        // Each case adds two commands, first node's check of our signature and then a signature by
        // node, so case i finds its results at 2 * i and 2 * i + 1.
        commands += "{\"op\":\"es-verify\",\"alg\":\"" + std::string(c.alg) +
                    "\",\"key\":" + test::JSONString(c.pub) + ",\"input\":" + test::JSONString(input) +
                    ",\"sig\":\"" + ours.back() + "\"},";
        commands += "{\"op\":\"es-sign\",\"alg\":\"" + std::string(c.alg) +
                    "\",\"key\":" + test::JSONString(c.key) + ",\"input\":" + test::JSONString(input) + "}";
    }
    commands += "]";
    auto results = test::RunJWTPeer(commands);
    // RunJWTPeer returns an empty array when node is missing; stopping here keeps the loop below
    // from indexing into it.
    ASSERT_EQ(results.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        // "ok" says that the command ran and "value" whether the signature matched, so both are
        // needed.
        EXPECT_TRUE(results[2 * i]["ok"].Bool() && results[2 * i]["value"].Bool())
            << cases[i].alg << " ours by node";
        ASSERT_TRUE(results[2 * i + 1]["ok"].Bool()) << results[2 * i + 1]["error"].Text();
        const std::string theirs = results[2 * i + 1]["value"].Text();
        EXPECT_TRUE((FES.*cases[i].validate)(header, payload, theirs, cases[i].pub))
            << cases[i].alg << " node's by ours";
    }
}

// About one signature in 128 has an r or s with a leading zero byte; such halves are padded, not cut.
TEST_F(JWTSigner, ESPadsShortNumbersToTheirHalf) {
    const auto& k = JWTKeys();
    const std::string header = "eyJhbGciOiJFUzI1NiJ9";
    int found = 0;
    // Each round signs another payload until a short number turns up. At one chance in 128 per
    // round, 4000 rounds miss with a probability of about 2e-14.
    for (int i = 0; i < 4000 && found == 0; ++i) {
        const std::string payload = JWTSegmentFromText("{\"n\":" + std::to_string(i) + "}");
        const TBytes sig = FES.SignES256(Bytes(header + "." + payload), Bytes(k.EC256Key));
        ASSERT_EQ(sig.size(), 64u);
        // Byte 0 starts r and byte 32 starts s; a zero in either place is the padding looked for.
        if (sig[0] != 0 && sig[32] != 0) continue;
        ++found;
        EXPECT_TRUE(FES.ValidateES256(header, payload, JWTSegmentFromBytes(sig), k.EC256Pub));
    }
    // Zero would mean that no padded signature was seen and the test had checked nothing.
    EXPECT_EQ(found, 1);
}

TEST_F(JWTSigner, ErrorsSayWhatWentWrong) {
    const auto& k = JWTKeys();
    const TBytes v = Bytes("a.b");
    // The messages separate the stages at which a key can fail: reading the PEM, its kind, its
    // curve. An EC key given to RS reports the same text as an unreadable one, while an RSA key
    // given to ES has its own. The validate calls raise for an unusable key too, unlike a wrong
    // signature, which gives false.
    struct {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"RS empty key", [&] { FRSA.SignRSA256(v, {}); }, "Unable to load private key"},
        {"RS not PEM", [&] { FRSA.SignRSA256(v, Bytes("not a key")); }, "Unable to load private key"},
        {"RS with an EC key", [&] { FRSA.SignRSA256(v, Bytes(k.EC256Key)); }, "Unable to load private key"},
        {"RS public not PEM", [&] { FRSA.ValidateRSA256("a", "b", "c", "garbage"); },
         "Cannot Load Public Key."},
        {"ES empty key", [&] { FES.SignES256(v, {}); }, "Unable to load private key"},
        {"ES with an RSA key", [&] { FES.SignES256(v, Bytes(k.RSAKey)); }, "Unable to get EC Key"},
        {"ES public not PEM", [&] { FES.ValidateES256("a", "b", "c", "garbage"); },
         "Cannot Load Public Key."},
        {"ES public of RSA", [&] { FES.ValidateES256("a", "b", "c", k.RSAPub); }, "Cannot get EC_KEY."},
        {"P-384 key for ES256", [&] { FES.SignES256(v, Bytes(k.EC384Key)); },
         "The EC key's curve does not match ES256"},
        {"P-256 key for ES512", [&] { FES.SignES512(v, Bytes(k.EC256Key)); },
         "The EC key's curve does not match ES512"},
        {"P-521 public for ES256", [&] { FES.ValidateES256("a", "b", "c", k.EC521Pub); },
         "The EC key's curve does not match ES256"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::MessageOf<Exception>(c.call), c.message) << c.name;
}

// An encrypted key must fail at once: with OpenSSL's default callback the process would wait for a
// pass phrase typed on its terminal.
TEST_F(JWTSigner, AnEncryptedKeyFailsAtOnceInsteadOfPrompting) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::MessageOf<Exception>([&] { FRSA.SignRSA256(Bytes("a.b"), Bytes(JWTKeys().RSAEncKey)); }),
              "Unable to load private key");
    // The RSA key serves for ES as well: decrypting comes before the kind of key matters, hence
    // the load message and not "Unable to get EC Key".
    EXPECT_EQ(test::MessageOf<Exception>([&] { FES.SignES256(Bytes("a.b"), Bytes(JWTKeys().RSAEncKey)); }),
              "Unable to load private key");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(JWTSignerWithoutOpenSSL, EverySignAndVerifyRaisesCouldNotLoad) {
    test::TempDir empty;
    const std::string folder = empty.Path().string();
    // The library folder is a setting of the whole process, so it is changed through InChild, and
    // the outcome comes back as the returned text.
    std::string out = test::InChild([&] {
        SetOpenSSLFolder(folder);
        std::string seen;
        TwynHTTP_JWT_HMAC h;
        TwynHTTP_JWT_RSA r;
        TwynHTTP_JWT_ES e;
        // One sign and one verify call per class. The arguments are unusable on purpose: the
        // missing library has to be reported before any of them is looked at, otherwise an empty
        // key would give its own message.
        const std::vector<std::function<void()>> calls = {
            [&] { h.SignHMAC256({}, {}); }, [&] { h.ValidateHMAC512("a", "b", "c", "d"); },
            [&] { r.SignRSA384({}, {}); },  [&] { r.ValidateRSA256("a", "b", "c", "d"); },
            [&] { e.SignES256({}, {}); },   [&] { e.ValidateES512("a", "b", "c", "d"); }};
        for (const auto& call : calls) {
            // Catching inside the loop lets the remaining calls run, so the text shows which of
            // them did not raise.
            try {
                call();
                seen += "no exception;";
            } catch (const EIdOSSLCouldNotLoadSSLLibrary& ex) {
                seen += ex.Message() + ";";
            }
        }
        return seen;
    });
    std::string expected;
    // Six is the number of calls listed above; the two change together.
    for (int i = 0; i < 6; ++i)
        expected += "Could not load SSL library.;";
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace wyn
