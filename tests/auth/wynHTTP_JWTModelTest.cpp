/*
 * Pins the rendered text of the token's header and payload objects, the mapping between algorithm
 * names and values, and the base64url helpers, without signing anything. The model tests fill an
 * object, render it with JSONText and compare the whole text, so member order and escaping count
 * too, or parse it back where only the meaning matters. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "auth/wynHTTP_JWT_Classes.h"
#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_JWT_Types.h"
#include "platform/rtl/SysUtils.h"
#include "support/JsonValue.h"

namespace wyn {
namespace {

TEST(JWTAlgorithm, NamesRoundTripAndAnythingElseIsNone) {
    // The loop walks the enumerators as consecutive integers, so an algorithm added between
    // jwtHS256 and jwtES512 is covered without a change here.
    for (int a = jwtHS256; a <= jwtES512; ++a) {
        auto alg = TwynHTTP_JWT_Algorithm(a);
        EXPECT_EQ(StringToJWTAlgorithm(JWTAlgorithmToString(alg)), alg);
    }
    EXPECT_EQ(JWTAlgorithmToString(jwtNone), "");
    // Names match exactly: another case, a trailing blank or the word "none" give the same jwtNone
    // as an empty text, so a caller cannot tell an unknown name from a missing one.
    for (const char* text : {"", "hs256", "HS256 ", "none", "RS1024"})
        EXPECT_EQ(StringToJWTAlgorithm(text), jwtNone) << text;
}

TEST(JWTHeader, RendersAlgTypThenKid) {
    TwynHTTP_JWTHeader h;
    h.alg = jwtHS256;
    EXPECT_EQ(h.JSONText(), R"({"alg":"HS256","typ":"JWT"})");
    // An emptied typ is still written as an empty string, whereas kid is left out until it is set.
    h.typ = "";
    h.kid = "key-1";
    h.AddKeyValue("x5t", "abc");
    EXPECT_EQ(h.JSONText(), R"({"alg":"HS256","typ":"","kid":"key-1","x5t":"abc"})");
    TwynHTTP_JWTHeader none;
    EXPECT_EQ(none.JSONText(), R"({"alg":"","typ":"JWT"})");
}

TEST(JWTPayload, RendersSetClaimsInOrderAndEscapesText) {
    TwynHTTP_JWTPayload p;
    // Zero and negative times count as not set, so the rendering stays an empty object.
    p.iat = 0;
    p.exp = -5;
    EXPECT_EQ(p.JSONText(), "{}");
    p.iss = "a\"b";
    p.sub = "Jos\xC3\xA9";
    p.aud = "api";
    p.jti = "1";
    p.iat = 1700000000;
    p.exp = 1700003600;
    p.nbf = 1700000001;
    EXPECT_EQ(p.JSONText(), "{\"iss\":\"a\\\"b\",\"sub\":\"Jos\\u00E9\",\"aud\":\"api\",\"jti\":\"1\","
                            "\"iat\":1700000000,\"exp\":1700003600,\"nbf\":1700000001}");
}

// Text that looks like JSON stays a string: otherwise a subject such as "[admin] Bob" would change the
// token's structure (and make its payload unreadable for every verifier).
TEST(JWTPayload, TextThatLooksLikeJSONStaysAString) {
    TwynHTTP_JWTPayload p;
    p.sub = "[admin] Bob";
    p.iss = "{\"role\":\"root\"}";
    p.AddKeyValue("scope", "[\"all\"]");
    auto doc = test::JsonValue::Parse(p.JSONText());
    EXPECT_EQ(doc["sub"].Kind(), test::JsonValue::jString);
    EXPECT_EQ(doc["sub"].Text(), "[admin] Bob");
    EXPECT_EQ(doc["iss"].Text(), "{\"role\":\"root\"}");
    EXPECT_EQ(doc["scope"].Text(), "[\"all\"]");
}

TEST(JWTPayload, CustomEntriesAreTypedByTheirTextAndNamesAreEscaped) {
    // Only text that is exactly a JSON literal or integer loses its quotes. "+1" is no JSON
    // number, and 99999999999999999999 exceeds the 64-bit range (about 1.8e19 unsigned), so it
    // stays text instead of wrapping.
    struct {
        const char* value;
        const char* rendered;
    } cases[] = {
        {"true", "true"},     {"false", "false"},
        {"True", "\"True\""}, {"42", "42"},
        {"-7", "-7"},         {"12a", "\"12a\""},
        {"+1", "\"+1\""},     {"99999999999999999999", "\"99999999999999999999\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        TwynHTTP_JWTPayload p;
        p.AddKeyValue("v", c.value);
        EXPECT_EQ(p.JSONText(), std::string("{\"v\":") + c.rendered + "}") << c.value;
    }
    TwynHTTP_JWTPayload p;
    p.AddKeyValue("admin", true);
    p.AddKeyValue("a\"b", "x");
    EXPECT_EQ(p.JSONText(), R"({"admin":true,"a\"b":"x"})");
    test::JsonValue::Parse(p.JSONText()); // valid JSON
}

TEST(JWTPayload, CustomEntryNamedLikeAClaimReplacesItInPlace) {
    TwynHTTP_JWTPayload p;
    p.iss = "me";
    p.sub = "s";
    // A second iss member would be a duplicate name, which the validator refuses.
    p.AddKeyValue("iss", "other");
    EXPECT_EQ(p.JSONText(), R"({"iss":"other","sub":"s"})");
    // Entries persist across renderings and a key holding "=" splits at its first "=".
    p.ClearKeyValues();
    p.AddKeyValue("k=v", "w");
    // iss is "me" again: the entry had overridden the rendering only, not the member p.iss.
    EXPECT_EQ(p.JSONText(), R"({"iss":"me","sub":"s","k":"v=w"})");
    EXPECT_EQ(p.JSONText(), R"({"iss":"me","sub":"s","k":"v=w"})");
}

TEST(JWTModel, AssignCopiesTheStandardMembersOnly) {
    TwynHTTP_JWTHeader a, b;
    a.alg = jwtES384;
    a.kid = "k";
    a.typ = "at+jwt";
    a.AddKeyValue("x", "1");
    b.AddKeyValue("y", "2");
    b.Assign(&a);
    // b keeps its own entry y and does not receive x.
    EXPECT_EQ(b.JSONText(), R"({"alg":"ES384","typ":"at+jwt","kid":"k","y":2})");
    TwynHTTP_JWTPayload p, q;
    p.sub = "s";
    p.exp = 10;
    q.Assign(&p);
    EXPECT_EQ(q.JSONText(), R"({"sub":"s","exp":10})");
    EXPECT_THROW(q.Assign(&a), EConvertError);
}

TEST(JWTBase64, URLFormsConvertBothWays) {
    EXPECT_EQ(Base64ToBase64URL("ab+/cd=="), "ab-_cd");
    EXPECT_EQ(Base64URLToBase64("ab-_cd"), "ab+/cd==");
    EXPECT_EQ(Base64URLToBase64("abcdefgh"), "abcdefgh");
    EXPECT_EQ(Base64URLToBase64("abcdefg"), "abcdefg=");
    // 4n+1 characters cannot encode any bytes.
    EXPECT_THROW(Base64URLToBase64("abcde"), Exception);

    // 100 bytes make 34 groups of 4, 136 characters, and the CR LF after column 76 gives 138. The
    // URL form drops that line break and the two "=": 134.
    const TBytes hundred(100, 0xFB);
    const std::string b64 = EncodeBase64Bytes(hundred);
    ASSERT_EQ(b64.size(), 138u);
    EXPECT_EQ(b64.substr(76, 2), "\r\n");
    const std::string url = Base64ToBase64URL(b64);
    EXPECT_EQ(url.size(), 134u);
    EXPECT_EQ(url.find_first_of("\r\n+/="), std::string::npos);
    EXPECT_EQ(JWTBytesFromSegment(url), hundred);
    EXPECT_EQ(JWTTextFromSegment(JWTSegmentFromText(R"({"a":"é?>"})")), R"({"a":"é?>"})");
}

} // namespace
} // namespace wyn
