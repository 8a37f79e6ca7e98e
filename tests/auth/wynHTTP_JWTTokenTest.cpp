// Tokens end to end: the client component signs, independent verifiers (jose, jsonwebtoken) check, and
// the validator judges ours and theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "JWTTestSupport.h"
#include "auth/wynHTTP_JWT_Client.h"
#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_JWT_Server.h"
#include "platform/rtl/DateUtils.h"
#include "support/ExceptionMessage.h"
#include "transport/wynIdSSLOpenSSL.h"

namespace wyn {
namespace {

using test::JSONString;
using test::JWTKeys;

// Replaces the whole list, so configuring a second key of the same family swaps the PEM instead of
// appending another block to it.
void SetKey(TStringList& aList, const std::string& aPEM) {
    aList.SetText(aPEM);
}

// Key is what the client signs with and Pub what the server checks with. The HS rows hold the same
// secret in both, so the code using them need not ask which kind it has.
struct TFamily {
    TwynHTTP_JWT_Algorithm Alg;
    std::string Key; // secret or private key
    std::string Pub; // secret or public key
};

// ES512 goes with the P-521 key: the 512 in its name is the size of the digest, not of the curve.
std::vector<TFamily> Families() {
    const auto& k = JWTKeys();
    return {{jwtHS256, "hs-secret", "hs-secret"}, {jwtHS384, "hs-secret", "hs-secret"},
            {jwtHS512, "hs-secret", "hs-secret"}, {jwtRS256, k.RSAKey, k.RSAPub},
            {jwtRS384, k.RSAKey, k.RSAPub},       {jwtRS512, k.RSAKey, k.RSAPub},
            {jwtES256, k.EC256Key, k.EC256Pub},   {jwtES384, k.EC384Key, k.EC384Pub},
            {jwtES512, k.EC521Key, k.EC521Pub}};
}

class JWTToken : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadOpenSSLOnce());
        ASSERT_EQ(JWTKeys().Error, "");
        // The validator takes its time from UnixNow, so the tests can place claims exactly one
        // second before or after now. FNow is read at each call, not copied when the handler is
        // set.
        FServer.UnixNow = [this] { return FNow; };
    }

    // A client configured for one family, with a few claims.
    void Configure(TwynHTTPComponentClient_JWT& aClient, const TFamily& f) {
        auto& o = aClient.JWTOptions();
        o.Header().alg = f.Alg;
        // A subject that looks like a JSON array makes each token configured here also check that
        // text claims stay strings.
        o.Payload().sub = "[admin] Bob";
        o.Payload().iss = "wyn-tests";
        o.Payload().exp = FNow + 600;
        o.Payload().iat = FNow - 5;
        // The three tests exclude each other, so exactly one key is set per family; the sign call
        // then picks it by Header().alg.
        if (IsJWTHMAC(f.Alg)) o.Algorithms().HS().Secret = f.Key;
        if (IsJWTRSA(f.Alg)) SetKey(o.Algorithms().RS().PrivateKey(), f.Key);
        if (IsJWTECDSA(f.Alg)) SetKey(o.Algorithms().ES().PrivateKey(), f.Key);
    }

    // Sets the key of one family and leaves the others as they are, so repeated calls build up a
    // server that accepts several families. A second ES key replaces the first, whatever its
    // curve.
    void ConfigureServer(const TFamily& f) {
        auto& a = FServer.JWTOptions().Algorithms();
        if (IsJWTHMAC(f.Alg)) a.HS().Secret = f.Pub;
        if (IsJWTRSA(f.Alg)) SetKey(a.RS().PublicKey(), f.Pub);
        if (IsJWTECDSA(f.Alg)) SetKey(a.ES().PublicKey(), f.Pub);
    }

    // Validates the token and returns the error text handed to OnJWTAfterValidateToken. The start
    // value survives when the event does not fire, which keeps that case apart from the empty text
    // of a valid token. A handler the test had set for this event is lost, while the other
    // handlers stay in place and run once more for this call.
    std::string Error(const std::string& aToken) {
        std::string error = "<not reported>";
        FServer.OnJWTAfterValidateToken = [&](TObject*, TwynWSConnection*, const std::string&,
                                              const std::string&, const std::string&,
                                              const std::string& aError, bool&) { error = aError; };
        FServer.IsJWTTokenValid(nullptr, aToken);
        // The handler refers to the local variable error, so it must be gone before this function
        // returns.
        FServer.OnJWTAfterValidateToken = nullptr;
        return error;
    }

    // Has to lie ahead of the real time, because jsonwebtoken compares exp with the real clock and
    // would refuse the tokens otherwise.
    int64_t FNow = 1900000000;
    TwynHTTPComponentServer_JWT FServer{nullptr};
};

TEST_F(JWTToken, OursVerifyWithJoseAndJsonwebtokenAndTheirsWithOurValidator) {
    // All commands are collected into one array so that node starts once for all the families and
    // not once per token.
    std::string commands = "[";
    std::vector<std::string> tokens;
    for (const auto& f : Families()) {
        TwynHTTPComponentClient_JWT client(nullptr);
        Configure(client, f);
        tokens.push_back(client.Sign());
        const std::string alg = "\"" + JWTAlgorithmToString(f.Alg) + "\"";
        const std::string key = JSONString(f.Pub);
        if (commands.size() > 1) commands += ",";
        // jose gets the test's own time as "now", so its check of exp agrees with the clock of
        // FServer.
        commands += "{\"op\":\"jose-verify\",\"alg\":" + alg + ",\"key\":" + key +
                    ",\"now\":" + std::to_string(FNow) + ",\"token\":\"" + tokens.back() + "\"},";
        // jsonwebtoken checks exp against the real clock: the claim lies far enough ahead.
        commands += "{\"op\":\"jsonwebtoken-verify\",\"alg\":" + alg + ",\"key\":" + key + ",\"token\":\"" +
                    tokens.back() + "\"},";
        // For the opposite direction the peer needs the signing key, so this command carries f.Key
        // where the two before it carry f.Pub.
        commands += "{\"op\":\"jose-sign\",\"alg\":" + alg + ",\"key\":" + JSONString(f.Key) +
                    ",\"payload\":{\"sub\":\"jose\",\"exp\":" + std::to_string(FNow + 60) + "}}";
    }
    commands += "]";
    auto results = test::RunJWTPeer(commands);
    const auto families = Families();
    // Three results per family, in the order of the commands: 3 * i is jose's check, 3 * i + 1
    // jsonwebtoken's, 3 * i + 2 the token signed by jose. The assertion also stops the test when
    // the peer could not run and returned nothing.
    ASSERT_EQ(results.size(), 3 * families.size());
    for (size_t i = 0; i < families.size(); ++i) {
        const std::string alg = JWTAlgorithmToString(families[i].Alg);
        const auto& jose = results[3 * i];
        const auto& jwt = results[3 * i + 1];
        const auto& signed_ = results[3 * i + 2];
        ASSERT_TRUE(jose["ok"].Bool()) << alg << " jose: " << jose["error"].Text();
        EXPECT_EQ(jose["value"]["sub"].Text(), "[admin] Bob") << alg;
        EXPECT_TRUE(jwt["ok"].Bool()) << alg << " jsonwebtoken: " << jwt["error"].Text();
        ASSERT_TRUE(signed_["ok"].Bool()) << alg << " jose sign: " << signed_["error"].Text();
        // The server is set up anew in each round because the three ES families share one public
        // key slot.
        ConfigureServer(families[i]);
        // gtest evaluates the streamed part only on failure, so the second validation inside Error
        // costs nothing when the token passes.
        EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, tokens[i])) << alg << " ours: " << Error(tokens[i]);
        EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, signed_["value"].Text())) << alg << " jose's";
    }
}

TEST_F(JWTToken, ClaimsAreCheckedAgainstTheClock) {
    const TFamily hs{jwtHS256, "k", "k"};
    ConfigureServer(hs);
    // Signs any payload text as it stands. The payload model could not render exp as a string or a
    // broken object, and with a correct signature a refusal can only come from the claims.
    auto token = [&](const std::string& aPayloadJSON) {
        TwynHTTP_JWTHeader h;
        h.alg = jwtHS256;
        const std::string input = JWTSegmentFromText(h.JSONText()) + "." + JWTSegmentFromText(aPayloadJSON);
        TwynHTTP_JWT_HMAC mac;
        return input + "." + JWTSegmentFromBytes(mac.SignHMAC256(test::Bytes(input), test::Bytes("k")));
    };
    // The limits are sharp: exp must be later than now, so exp == now is already expired, while
    // iat and nbf may equal now.
    const std::string now = std::to_string(FNow);
    const std::string before = std::to_string(FNow - 1);
    const std::string after = std::to_string(FNow + 1);
    // Fractions are cut off, not rounded: with now at 1900000000 an exp of 1900000000.9 counts as
    // 1900000000 and is refused. An exp beyond the 64-bit range must still count as far ahead and
    // not wrap into the past. A claim of the wrong type is an invalid value, not a missing one.
    // Several failures are reported together in the order iat, nbf, exp, but a payload that is not
    // one object gives only the payload error.
    struct {
        std::string payload;
        bool valid;
        std::string error;
    } cases[] = {
        {"{}", true, ""},
        {"{\"exp\":" + after + "}", true, ""},
        {"{\"exp\":" + now + "}", false, "Invalid exp value. "},
        {"{\"exp\":" + before + "}", false, "Invalid exp value. "},
        {"{\"exp\":" + after + ".9}", true, ""},
        {"{\"exp\":" + now + ".9}", false, "Invalid exp value. "},
        {"{\"iat\":" + now + ",\"nbf\":" + now + "}", true, ""},
        {"{\"iat\":" + after + "}", false, "Invalid iat value. "},
        {"{\"nbf\":" + after + "}", false, "Invalid nbf value. "},
        {"{\"iat\":" + after + ",\"nbf\":" + after + ",\"exp\":" + before + "}", false,
         "Invalid iat value. Invalid nbf value. Invalid exp value. "},
        {"{\"exp\":\"" + after + "\"}", false, "Invalid exp value. "},
        {"{\"exp\":true}", false, "Invalid exp value. "},
        {"{\"exp\":99999999999999999999}", true, ""},
        {"[1,2]", false, "Invalid payload. "},
        {"{\"exp\":" + after, false, "Invalid payload. "},
        {"{\"a\":1} x", false, "Invalid payload. "},
    };
    for (const auto& c : cases) {
        const std::string t = token(c.payload);
        EXPECT_EQ(FServer.IsJWTTokenValid(nullptr, t), c.valid) << c.payload;
        EXPECT_EQ(Error(t), c.error) << c.payload;
    }
    // With the checks off, an expired token passes.
    FServer.JWTOptions().Validations().Expiration = false;
    // The signature is still checked; only the comparison of exp with the clock is left out.
    EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, token("{\"exp\":" + before + "}")));
}

TEST_F(JWTToken, ForgeriesAndBrokenTokensAreRefused) {
    const auto& k = JWTKeys();
    // A server configured for RS only: an HS256 token signed with an empty secret (or with the public
    // key as the secret) must not pass.
    SetKey(FServer.JWTOptions().Algorithms().RS().PublicKey(), k.RSAPub);
    TwynHTTP_JWTHeader h;
    h.alg = jwtHS256;
    const std::string input =
        JWTSegmentFromText(h.JSONText()) + "." + JWTSegmentFromText("{\"sub\":\"root\"}");
    TwynHTTP_JWT_HMAC mac;
    // Both tokens carry a correct HMAC for their secret, so only the missing HS secret on the
    // server stands against them. The error names the family and not the signature.
    for (const std::string& secret : {std::string(), k.RSAPub}) {
        const std::string forged =
            input + "." + JWTSegmentFromBytes(mac.SignHMAC256(test::Bytes(input), test::Bytes(secret)));
        EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, forged));
        EXPECT_EQ(Error(forged), "HS Algorithm not supported");
    }
    // A key handed in by the event counts: without it the family stays switched off.
    std::string seenHeader;
    // The handler returns the key through the reference aSecret, which is enough to make HS usable
    // although no secret is configured.
    FServer.OnJWTBeforeValidateSignature = [&](TObject*, TwynWSConnection*, const std::string& aHeader,
                                               const std::string&, const std::string&, std::string& aSecret) {
        seenHeader = aHeader;
        aSecret = "late";
    };
    const std::string late =
        input + "." + JWTSegmentFromBytes(mac.SignHMAC256(test::Bytes(input), test::Bytes("late")));
    EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, late));
    // The event receives the decoded header text, not the encoded segment.
    EXPECT_EQ(seenHeader, h.JSONText());
    FServer.OnJWTBeforeValidateSignature = nullptr;

    // RS family switched off: refused without a check.
    TwynHTTPComponentClient_JWT client(nullptr);
    Configure(client, {jwtRS256, k.RSAKey, k.RSAPub});
    const std::string rs = client.Sign();
    ASSERT_TRUE(FServer.IsJWTTokenValid(nullptr, rs));
    std::string tampered = rs;
    // The payload starts with {" and a letter, so its third character is "J", and flipping the
    // lowest bit makes it "K". That is still base64url: the token splits normally and fails at its
    // signature.
    tampered[tampered.find('.') + 3] ^= 1;
    EXPECT_EQ(Error(tampered), "Invalid signature");
    // The switch outranks the key: the RS public key is still configured, yet the answer is the
    // same as for a family without one.
    FServer.JWTOptions().Algorithms().RS().Enabled = false;
    EXPECT_EQ(Error(rs), "RS Algorithm not supported");

    // Malformed tokens reach OnJWTException and give false.
    std::vector<std::string> seen;
    FServer.OnJWTException = [&](TObject*, TwynWSConnection*, const Exception& e) {
        seen.push_back(e.Message());
    };
    // Three different failures: too few segments, an algorithm that maps to jwtNone, and a header
    // of 4n+1 characters that cannot be decoded. The second has an empty signature segment, which
    // is no splitting error, since it gets its own message.
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, "a.b"));
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, JWTSegmentFromText("{\"alg\":\"none\"}") + ".e30."));
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, "abcde.e30.sig"));
    // Must hold before the elements are indexed. For the third token only the fact that it was
    // reported is checked.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "JWT is invalid, cannot be splitted.");
    EXPECT_EQ(seen[1], "JWT cannot be validated");
}

// An HS256 token over header and payload bytes exactly as given, signed with the secret.
std::string RawHS256(const std::string& aHeaderJSON, const std::string& aPayloadJSON,
                     const std::string& aSecret = "k") {
    // Neither text passes through the header or payload model, so duplicate names, broken JSON or
    // an empty header can be signed correctly. A refusal then comes from the content and not from
    // the signature.
    const std::string input =
        JWTSegmentFromBytes(test::Bytes(aHeaderJSON)) + "." + JWTSegmentFromBytes(test::Bytes(aPayloadJSON));
    TwynHTTP_JWT_HMAC mac;
    return input + "." + JWTSegmentFromBytes(mac.SignHMAC256(test::Bytes(input), test::Bytes(aSecret)));
}

TEST_F(JWTToken, HeaderIsOneStrictObjectWithoutCriticalExtensions) {
    ConfigureServer({jwtHS256, "k", "k"});
    std::string thrown;
    FServer.OnJWTException = [&](TObject*, TwynWSConnection*, const Exception& e) { thrown = e.Message(); };
    const std::string notObject = "JWT header is not one JSON object.";
    const std::string badCrit = "JWT header has a crit member that is not a list of extension names.";
    struct {
        std::string header;
        std::string thrown; // empty: the token is valid
    } cases[] = {
        {R"({"alg":"HS256","typ":"JWT"})", ""},
        {R"({"\u0061lg":"HS256"})", ""}, // the name is read decoded
        {R"( {"alg" : "HS256"} )", ""},
        {R"({"alg":"HS256","crit":["exp"]})",
         "JWT header names a critical extension that is not understood: exp"},
        {R"({"alg":"HS256","crit":["b64"],"b64":false})",
         "JWT header names a critical extension that is not understood: b64"},
        {R"({"alg":"HS256","crit":[]})", badCrit},
        {R"({"alg":"HS256","crit":"exp"})", badCrit},
        {R"({"alg":"HS256","crit":["exp",1]})", badCrit},
        {R"({"alg":"HS256","alg":"HS256"})", notObject},
        {R"({"alg":"HS256","\u0061lg":"HS256"})", notObject},
        {R"({"alg":"HS256","x":{"a":1,"a":2}})", notObject},
        {R"({"alg":"HS256")", notObject},
        {R"({"alg":"HS256"} x)", notObject},
        {R"({"alg":"HS256"}{})", notObject},
        {"{\"alg\":\"HS256\"} # comment", notObject},
        {R"({"alg":"HS256","x":TRUE})", notObject},
        {R"({"alg":"HS256",})", notObject},
        {R"({"alg":"HS256" "typ":"JWT"})", notObject},
        {R"({"alg":"HS256","x":"\a"})", notObject},
        {R"({"alg":"HS256","x":"\uD800"})", notObject},
        {"{\"alg\":\"HS256\",\"x\":\"a\nb\"}", notObject},
        {R"(["alg","HS256"])", notObject},
        {"", notObject},
    };
    for (const auto& c : cases) {
        // The handler writes thrown only when something is raised, so a text left from the round
        // before would be taken for this one's.
        thrown.clear();
        // An empty payload passes the claim checks, which leaves the header alone to decide.
        const std::string token = RawHS256(c.header, "{}");
        EXPECT_EQ(FServer.IsJWTTokenValid(nullptr, token), c.thrown.empty()) << c.header;
        EXPECT_EQ(thrown, c.thrown) << c.header;
    }
}

// Tokens of an independent library: its plain tokens pass, the same with a crit header do not.
TEST_F(JWTToken, PyJWTTokensPassUnlessTheyMakeAnExtensionCritical) {
    ConfigureServer({jwtHS256, "k", "k"});
    const std::string payload = R"({"sub":"py","exp":)" + std::to_string(FNow + 60) + "}";
    // The first two add nothing critical and must pass. The others repeat shapes of crit from the
    // test above, this time in tokens encoded by the other library.
    const std::string headers[] = {"{}",
                                   R"({"kid":"a"})",
                                   R"({"crit":["exp"]})",
                                   R"({"crit":["b64"],"b64":false})",
                                   R"({"crit":[]})",
                                   R"({"crit":"exp"})"};
    std::string commands = "[";
    for (const auto& h : headers) {
        if (commands.size() > 1) commands += ",";
        commands +=
            R"({"op":"encode","alg":"HS256","key":"k","payload":)" + payload + R"(,"headers":)" + h + "}";
    }
    auto tokens = test::RunPyJWT(commands + "]");
    // Stops before the loop when the peer could not run and returned no tokens; results come in
    // the order of headers.
    ASSERT_EQ(tokens.size(), std::size(headers));
    std::string thrown;
    FServer.OnJWTException = [&](TObject*, TwynWSConnection*, const Exception& e) { thrown = e.Message(); };
    for (size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_TRUE(tokens[i]["ok"].Bool()) << headers[i] << ": " << tokens[i]["error"].Text();
        thrown.clear();
        // The expected outcome follows from the header text itself: a token may pass exactly when
        // "crit" does not occur in it.
        const bool plain = headers[i].find("crit") == std::string::npos;
        EXPECT_EQ(FServer.IsJWTTokenValid(nullptr, tokens[i]["value"].Text()), plain) << headers[i];
        // rfind with position 0 tests for a prefix. Only the start is compared because an unknown
        // extension and a malformed list have different messages that both begin with "JWT header
        // ".
        EXPECT_EQ(thrown.rfind("JWT header ", 0) == 0, !plain) << headers[i] << ": " << thrown;
    }
}

TEST_F(JWTToken, ClaimsAreReadByTheirDecodedNamesAndNeverTwice) {
    ConfigureServer({jwtHS256, "k", "k"});
    const std::string before = std::to_string(FNow - 1);
    const std::string after = std::to_string(FNow + 60);
    struct {
        std::string payload;
        std::string error; // empty: valid
    } cases[] = {
        {R"({"\u0065xp":)" + before + "}", "Invalid exp value. "},
        {R"({"\u0065\u0078\u0070":)" + before + "}", "Invalid exp value. "},
        {R"({"n\u0062f":)" + after + "}", "Invalid nbf value. "},
        {R"({"\u0065xp":)" + after + "}", ""},
        {R"({"exp":)" + after + R"(,"exp":)" + before + "}", "Invalid payload. "},
        {R"({"exp":)" + before + R"(,"exp":)" + after + "}", "Invalid payload. "},
        {R"({"exp":)" + after + R"(,"\u0065xp":)" + before + "}", "Invalid payload. "},
        {R"({"sub":"a","sub":"b"})", "Invalid payload. "},
        {R"({"x":[{"y":1,"y":1}]})", "Invalid payload. "},
        {R"({"sub":"\u00e9\uD83D\uDE00"})", ""},
    };
    for (const auto& c : cases) {
        const std::string token = RawHS256(R"({"alg":"HS256"})", c.payload);
        // The expected error doubles as the expected result: an empty text stands for a valid
        // token.
        EXPECT_EQ(FServer.IsJWTTokenValid(nullptr, token), c.error.empty()) << c.payload;
        EXPECT_EQ(Error(token), c.error) << c.payload;
    }
}

// A handler that keys tokens by kid learns the token's family and hands out its key files for RS only:
// an HS token whose kid names such a file, signed with the file's bytes, finds no key.
TEST_F(JWTToken, KeyByKidHandlerIsToldTheFamily) {
    const auto& k = JWTKeys();
    // RS configured by the handler; HS left at its default (enabled, no secret).
    const std::string file = "Linux\n"; // the content of some readable file named by kid
    std::vector<std::string> families;
    FServer.OnJWTBeforeValidateSignature = [&](TObject*, TwynWSConnection*, const std::string&,
                                               const std::string&, const std::string& aFamily,
                                               std::string& aSecret) {
        // Records each call of the event; the list is compared at the end to show which family was
        // announced and how often.
        families.push_back(aFamily);
        if (aFamily == "RS") aSecret = k.RSAPub; // the key file kid names
        if (aFamily == "HS") {
            // aSecret arrives holding the key configured for the family, so a handler that leaves
            // it untouched keeps the configured key. For HS nothing is configured here.
            EXPECT_EQ(aSecret, "") << "the HS family's own key, none configured";
        }
    };
    // Signed with exactly the file's content: the token would pass if the handler returned that
    // content for HS.
    const std::string forged =
        RawHS256(R"({"alg":"HS256","kid":"../../proc/sys/kernel/ostype"})", R"({"sub":"root"})", file);
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, forged));
    EXPECT_EQ(Error(forged), "HS Algorithm not supported");

    TwynHTTPComponentClient_JWT client(nullptr);
    Configure(client, {jwtRS256, k.RSAKey, k.RSAPub});
    EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, client.Sign()));
    // The forged token was validated twice, once directly and once inside Error, hence HS two
    // times before the RS token. The event therefore fires even for a family without a key, before
    // it is refused.
    EXPECT_EQ(families, (std::vector<std::string>{"HS", "HS", "RS"}));
}

TEST_F(JWTToken, APEMKeyIsNeverAnHSSecret) {
    const auto& k = JWTKeys();
    SetKey(FServer.JWTOptions().Algorithms().RS().PublicKey(), k.RSAPub);
    std::string thrown;
    FServer.OnJWTException = [&](TObject*, TwynWSConnection*, const Exception& e) { thrown = e.Message(); };
    const std::string refused =
        "JWT HS secret is a PEM key or certificate: HS tokens are never checked with one.";
    // The body has 21 characters, a length (4n+1) that base64 cannot have, so this text can be
    // recognised only by its PEM frame and not by loading it.
    const std::string certificate =
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n-----END CERTIFICATE-----\n";
    // A handler that looks the key up by kid hands back the RSA public key whatever alg the token names.
    std::string handed;
    // Returns whatever handed holds at the time of the call, so the loop below changes the key
    // without setting a new handler.
    FServer.OnJWTBeforeValidateSignature = [&](TObject*, TwynWSConnection*, const std::string&,
                                               const std::string&, const std::string&,
                                               std::string& aSecret) { aSecret = handed; };
    // Both public key forms, another key type, a certificate, and a PEM that starts with a line
    // break: the recognition must not depend on the marker being at the very first character.
    for (const std::string& pem : {k.RSAPub, k.RSAPubPKCS1, k.EC256Pub, certificate, "\r\n" + k.RSAPub}) {
        handed = pem;
        thrown.clear();
        // Signed with the same text the handler returns, so the HMAC itself would match; the
        // refusal has to come from what the secret looks like.
        const std::string forged = RawHS256(R"({"alg":"HS256","kid":"rsa-1"})", R"({"sub":"root"})", pem);
        EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, forged));
        EXPECT_EQ(thrown, refused);
    }
    // The same refusal for a secret configured that way; an ordinary secret still works.
    FServer.OnJWTBeforeValidateSignature = nullptr;
    FServer.JWTOptions().Algorithms().HS().Secret = k.RSAPub;
    thrown.clear();
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, RawHS256(R"({"alg":"HS256"})", "{}", k.RSAPub)));
    EXPECT_EQ(thrown, refused);
    FServer.JWTOptions().Algorithms().HS().Secret = "k";
    // The PEM secret leaves no lasting refusal behind: once it is replaced, the same server
    // accepts HS tokens again.
    EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, RawHS256(R"({"alg":"HS256"})", "{}")));
}

TEST_F(JWTToken, TokensAreSplitStrictly) {
    ConfigureServer({jwtHS256, "k", "k"});
    const std::string good = RawHS256(R"({"alg":"HS256"})", R"({"sub":"s"})");
    // The unchanged token has to pass first, otherwise the refusals below would say nothing about
    // the edits.
    ASSERT_TRUE(FServer.IsJWTTokenValid(nullptr, good));
    const size_t dot1 = good.find('.'), dot2 = good.rfind('.');
    const std::string h = good.substr(0, dot1), p = good.substr(dot1 + 1, dot2 - dot1 - 1),
                      sig = good.substr(dot2 + 1);
    std::string thrown;
    FServer.OnJWTException = [&](TObject*, TwynWSConnection*, const Exception& e) { thrown = e.Message(); };
    // Each entry is the good token with one deviation: blanks, a tab, quotes around a segment,
    // padding, one separator too many or too few, or the "+" and "/" of plain base64. None may be
    // trimmed or tolerated, and all fail while splitting, before a signature is compared. The last
    // entry is 10 MiB (10 << 20 bytes) of separators.
    const std::string cases[] = {
        good + " ",
        " " + good,
        good + "\t",
        "\"" + h + "\"." + p + "." + sig,
        h + ".\"" + p + "\"." + sig,
        h + "." + p + ".\"" + sig + "\"",
        h + " ." + p + "." + sig,
        h + "." + p + "." + sig + "=",
        h + "." + p + "." + sig + ".",
        h + "." + p + "." + sig + "." + sig,
        h + "." + p + sig,
        h + "+." + p + "." + sig,
        h + "." + p + "." + sig.substr(0, 4) + "/" + sig.substr(4),
        std::string(10 << 20, '.'),
    };
    for (const auto& c : cases) {
        thrown.clear();
        // Only the first 200 characters are printed, since the last case would put 10 MiB into the
        // failure message.
        EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, c)) << c.substr(0, 200);
        EXPECT_EQ(thrown, "JWT is invalid, cannot be splitted.") << c.substr(0, 200);
    }
    // Nothing is built from a hostile token before it is refused: 10 MiB of "." cost no more than the
    // error's own text.
    const std::string dots(10 << 20, '.');
    // Starts after dots exists, so the test's own 10 MiB are not counted.
    test::TAllocationCount count;
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, dots));
    // 64 << 10 is 65536 bytes. A single copy of the token would be 160 times that, and a list with
    // one entry per separator far more.
    EXPECT_LT(count.Bytes(), size_t(64) << 10);
}

TEST_F(JWTToken, EventsTakePartInTheDecision) {
    const TFamily hs{jwtHS256, "k", "k"};
    ConfigureServer(hs);
    TwynHTTPComponentClient_JWT client(nullptr);
    Configure(client, hs);
    const std::string good = client.Sign();

    TStringList headers;
    headers.Add("Host: x");
    // This overload looks for the token in the request's header lines; without an Authorization
    // line there is nothing to accept.
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, &headers));
    headers.Add("Authorization: Bearer " + good);
    EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, &headers));

    TStringList none;
    // Cancelling at this stage skips the token check and lets the request through: the result is
    // true although the header list is empty.
    FServer.OnJWTBeforeRequest = [](TObject*, TwynWSConnection*, TStringList*, bool& Cancel) {
        Cancel = true;
    };
    EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, &none));
    FServer.OnJWTBeforeRequest = nullptr;

    bool after = false;
    FServer.OnJWTAfterValidateToken = [&](TObject*, TwynWSConnection*, const std::string&, const std::string&,
                                          const std::string&, const std::string&, bool&) { after = true; };
    // Cancel has the opposite result here: once a token is about to be validated, cancelling
    // refuses it, and the event after validation does not fire.
    FServer.OnJWTBeforeValidateToken = [](TObject*, TwynWSConnection*, const std::string&, bool& Cancel) {
        Cancel = true;
    };
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, good));
    EXPECT_FALSE(after);
    FServer.OnJWTBeforeValidateToken = nullptr;

    // Valid can be changed by the handler and its value is the final answer, so even a token with
    // an altered signature is accepted.
    FServer.OnJWTAfterValidateToken = [](TObject*, TwynWSConnection*, const std::string&, const std::string&,
                                         const std::string&, const std::string&,
                                         bool& Valid) { Valid = true; };
    EXPECT_TRUE(FServer.IsJWTTokenValid(nullptr, good + "x"));
    // A raising handler refuses the token instead of escaping to the server's thread.
    FServer.OnJWTAfterValidateToken = [](TObject*, TwynWSConnection*, const std::string&, const std::string&,
                                         const std::string&, const std::string&, bool& Valid) {
        // Set before raising on purpose: the false result below shows that the exception outweighs
        // the value already written.
        Valid = true;
        throw std::runtime_error("handler failed");
    };
    std::string reported;
    // The handler raises a standard exception, yet the event receives it as an Exception with the
    // same text.
    FServer.OnJWTException = [&](TObject*, TwynWSConnection*, const Exception& e) { reported = e.Message(); };
    EXPECT_FALSE(FServer.IsJWTTokenValid(nullptr, good));
    EXPECT_EQ(reported, "handler failed");

    // Without a handler the answer is to disconnect; the handler can turn that off through its
    // reference parameter.
    EXPECT_TRUE(FServer.IsJWTUnauthorized(nullptr));
    FServer.OnJWTUnauthorized = [](TObject*, TwynWSConnection*, bool& Disconnect) { Disconnect = false; };
    EXPECT_FALSE(FServer.IsJWTUnauthorized(nullptr));

    // Validate: the signature alone, decoded texts handed back, exceptions to the caller.
    std::string header, payload, error;
    // The handler that raises after validation is still installed, so a plain true here also shows
    // that Validate does not go through that event.
    EXPECT_TRUE(FServer.Validate(good, header, payload, error));
    EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
    // Searched for and not compared as a whole, because the payload also holds times that differ
    // from run to run.
    EXPECT_NE(payload.find("\"sub\":\"[admin] Bob\""), std::string::npos);
    EXPECT_EQ(test::MessageOf<Exception>([&] { FServer.Validate("x", header, payload, error); }),
              "JWT is invalid, cannot be splitted.");
}

TEST_F(JWTToken, StartReportsATokenOrAnError) {
    TwynHTTPComponentClient_JWT client(nullptr);
    std::vector<std::string> events;
    // Counts the dots instead of keeping the token, whose text changes with the time: "Bearer 2"
    // stands for three segments.
    client.OnAuthToken = [&](TObject*, const std::string& aType, const std::string& aToken,
                             const std::string&) {
        events.push_back(aType + " " + std::to_string(std::count(aToken.begin(), aToken.end(), '.')));
    };
    client.OnAuthTokenError = [&](TObject*, const std::string& aError, const std::string& aDescription,
                                  const std::string&) { events.push_back(aError + ": " + aDescription); };
    // The option is set to a generation other than the current one. If signing wrote it to the
    // global value, the comparison at the end would notice.
    const uint8_t generation = OpenSSLAPIVersion.load();
    client.JWTOptions().OpenSSL_Options().APIVersion =
        generation == OPENSSL_API_1_0 ? oslAPI_3_0 : oslAPI_1_0;
    // Each Start reports exactly one event, a token or an error, and raises nothing itself. The
    // settings build up from call to call, so the order of these blocks decides which error comes
    // next.
    client.Start(); // alg none
    client.JWTOptions().Header().alg = jwtHS256;
    client.Start(); // empty secret
    client.JWTOptions().Algorithms().HS().Secret = "k";
    client.JWTOptions().RefreshTokenAfter = 3600;
    client.Start();
    client.JWTOptions().Header().alg = jwtRS256;
    client.Start(); // no RS key
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "JWT Error: JWT Token cannot be empty.");
    EXPECT_EQ(events[1], "JWT Error: JWT HS secret is empty: an HS token is never signed without a key.");
    EXPECT_EQ(events[2], "Bearer 2");
    EXPECT_EQ(events[3], "JWT Error: Unable to load private key");
    // Signing leaves the generation that other components' TLS asks for alone.
    EXPECT_EQ(OpenSSLAPIVersion.load(), generation);

    // iat is now in UTC seconds and exp RefreshTokenAfter later.
    const int64_t utc = DateTimeToUnix(NowUTC(), true);
    const auto& p = client.JWTOptions().Payload();
    // Two seconds leave room for the time between signing and this line. The distance between exp
    // and iat needs no such room, as it has to be the configured 3600 exactly.
    EXPECT_LE(std::abs(p.iat - utc), 2);
    EXPECT_EQ(p.exp - p.iat, 3600);
}

// Connection threads validate at once: one validator, every family, several threads.
TEST_F(JWTToken, ValidatesFromSeveralThreadsAtOnce) {
    std::vector<std::string> tokens;
    for (const auto& f : Families()) {
        // One key per family: the ES key of the server is P-256's.
        if (f.Alg == jwtES384 || f.Alg == jwtES512) continue;
        TwynHTTPComponentClient_JWT client(nullptr);
        Configure(client, f);
        tokens.push_back(client.Sign());
        // All keys are set before the first thread starts; from then on the threads only validate
        // and nothing changes the options.
        ConfigureServer(f);
    }
    // Atomic because all threads add to it. The threads only count, and the comparison is made
    // once after they have been joined.
    std::atomic<int> valid{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round)
                for (const auto& token : tokens)
                    valid += FServer.IsJWTTokenValid(nullptr, token) ? 1 : 0;
        });
    for (auto& t : threads)
        t.join();
    // Seven of the nine families remain, so 4 threads * 5 rounds * 7 tokens = 140 validations must
    // all succeed.
    EXPECT_EQ(valid.load(), int(4 * 5 * tokens.size()));
}

TEST(JWTOptions, AssignCopiesEveryGroupButNotCustomEntries) {
    TwynHTTP_JWT_Client_Options a, b;
    a.Header().alg = jwtES256;
    // Present only in the source: the header rendered from b below must not contain it.
    a.Header().AddKeyValue("x", "1");
    a.Payload().sub = "s";
    a.Algorithms().HS().Secret = "h";
    a.Algorithms().RS().PrivateKey().Add("rs");
    a.Algorithms().ES().PrivateKey().Add("es");
    a.RefreshTokenAfter = 30;
    a.OpenSSL_Options().LibPath = oslpCustomPath;
    a.OpenSSL_Options().LibPathCustom = "/opt/ssl";
    b.Assign(&a);
    EXPECT_EQ(b.Header().JSONText(), R"({"alg":"ES256","typ":"JWT"})");
    EXPECT_EQ(b.Payload().sub, "s");
    EXPECT_EQ(b.Algorithms().HS().Secret, "h");
    // Compared with the source's own text and not with "rs", because Text adds a line end after
    // each entry.
    EXPECT_EQ(b.Algorithms().RS().PrivateKey().Text(), a.Algorithms().RS().PrivateKey().Text());
    EXPECT_EQ(b.Algorithms().ES().PrivateKey().Text(), a.Algorithms().ES().PrivateKey().Text());
    EXPECT_EQ(b.RefreshTokenAfter, 30);
    EXPECT_EQ(b.OpenSSL_Options().LibPath, oslpCustomPath);
    EXPECT_EQ(b.OpenSSL_Options().LibPathCustom, "/opt/ssl");

    TwynHTTP_JWT_Server_Options s, t;
    // The switches are turned off here because true is what an untouched object shows: a group
    // left out by Assign would still read true in t.
    s.Algorithms().HS().Enabled = false;
    s.Algorithms().HS().Secret = "x";
    s.Algorithms().RS().PublicKey().Add("rs");
    s.Algorithms().ES().Enabled = false;
    s.Validations().Issued = false;
    t.Assign(&s);
    EXPECT_FALSE(t.Algorithms().HS().Enabled);
    EXPECT_EQ(t.Algorithms().HS().Secret, "x");
    EXPECT_EQ(t.Algorithms().RS().PublicKey().Text(), s.Algorithms().RS().PublicKey().Text());
    EXPECT_FALSE(t.Algorithms().ES().Enabled);
    EXPECT_FALSE(t.Validations().Issued);
    // Was not changed in s, so it shows that the two validation switches are copied separately.
    EXPECT_TRUE(t.Validations().Expiration);
}

} // namespace
} // namespace wyn

#include "support/HTTPTestServer.h"
#include "webapi/wynHTTP_Client.h"

namespace wyn {
namespace {

// The HTTP client holding the component sends its token; the token is the one our validator accepts.
TEST(JWTClientInHTTP, TheHTTPClientSendsTheSignedBearerToken) {
    test::HTTPTestServer server;
    TwynHTTPComponentClient_JWT jwt(nullptr);
    jwt.JWTOptions().Header().alg = jwtHS384;
    jwt.JWTOptions().Algorithms().HS().Secret = "shared";
    jwt.JWTOptions().Payload().sub = "http-client";
    jwt.JWTOptions().RefreshTokenAfter = 300;
    TwynIdHTTP http(nullptr);
    // The client uses the component at the address given, so jwt must outlive http; declared
    // earlier, it is destroyed later.
    http.Authentication().Token().SetJWT(&jwt);
    http.Get(server.BaseURL() + "/echo");
    auto got = server.WaitForRequests(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string auth = got[0].Header("Authorization");
    // Position 0 means that the value starts with the scheme name. The size check before it
    // protects the access to got[0].
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u) << auth;

    TwynHTTPComponentServer_JWT validator(nullptr);
    // One HS secret serves all three digest sizes; that this token is HS384 is read from its
    // header.
    validator.JWTOptions().Algorithms().HS().Secret = "shared";
    TStringList headers;
    // Rebuilds the header line as a server would see it, so scheme and token are taken apart by
    // the validator and not by the test.
    headers.Add("Authorization: " + auth);
    EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, &headers));
}

// A short-lived token is renewed before its exp: the validator, on the real clock, accepts every
// token the client sends, across several renewals.
TEST(JWTClientInHTTP, NoTokenIsSentAfterItsExp) {
    test::HTTPTestServer server;
    TwynHTTPComponentClient_JWT jwt(nullptr);
    jwt.JWTOptions().Header().alg = jwtHS256;
    jwt.JWTOptions().Algorithms().HS().Secret = "shared";
    // With exp two seconds after iat and a token refused from the second of exp on, the client has
    // to replace it within that short time.
    jwt.JWTOptions().RefreshTokenAfter = 2;
    TwynIdHTTP http(nullptr);
    http.SetReadTimeout(10000);
    http.Authentication().Token().SetJWT(&jwt);
    // UnixNow is left unset here, unlike in the fixture, so the validator judges by the real time.
    TwynHTTPComponentServer_JWT validator(nullptr);
    validator.JWTOptions().Algorithms().HS().Secret = "shared";

    // Tokens differ only through their times, so repeated sends of one token count once. Three
    // entries mean at least two renewals.
    std::set<std::string> tokens;
    int requests = 0, refused = 0;
    // A bound for a broken client only; three tokens take about three seconds.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tokens.size() < 3 && std::chrono::steady_clock::now() < giveUp) {
        // The answer repeats the request's headers, so the token is read from what was actually
        // sent and judged right after it.
        const std::string echo = http.Get(server.BaseURL() + "/echo");
        ++requests;
        const size_t at = echo.find("Authorization: Bearer ");
        ASSERT_NE(at, std::string::npos) << echo;
        const size_t from = at + std::strlen("Authorization: Bearer ");
        // Takes the text up to the end of that header line; a line break included in it would make
        // the strict splitting refuse the token.
        const std::string token = echo.substr(from, echo.find_first_of("\r\n", from) - from);
        tokens.insert(token);
        // Counted and not asserted, so the loop goes on and the final message can say how many of
        // the requests were affected.
        if (!validator.IsJWTTokenValid(nullptr, token)) ++refused;
    }
    EXPECT_EQ(tokens.size(), 3u);
    EXPECT_EQ(refused, 0) << "of " << requests << " requests";
}

} // namespace
} // namespace wyn
