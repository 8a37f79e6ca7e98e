/*
 * Checks the byte helpers, the request and push promise classes and the protocol's enumerations on
 * their own, with no framer involved. The helpers are compared with literal octets; the classes
 * are filled, copied, and then have their source changed to show that the copy stands alone. The
 * tests share no state and need no order among themselves.
 */
#include "http2/wynHTTP2_Classes.h"

#include <gtest/gtest.h>

#include "support/ExceptionMessage.h"

namespace wyn {
namespace {

TEST(HTTP2ByteHelpers, WriteBigEndianFillsTheLowEndOfTheField) {
    struct Case {
        uint32_t Value;
        int Size;
        TBytes Expected;
    } cases[] = {
        {5, 4, {0, 0, 0, 5}},
        {0x1234, 3, {0, 0x12, 0x34}},
        {0x7fffffff, 4, {0x7f, 0xff, 0xff, 0xff}},
        {0x80000000u, 4, {0, 0, 0, 0}}, // bit 31 set: the field stays zero
        {0xffffffffu, 4, {0, 0, 0, 0}},
        {16384, 3, {0, 0x40, 0}},
        {0, 2, {0, 0}},
    };
    for (const Case& c : cases) {
        // The field starts at index 1 with one guard octet on each side. The 0xAA fill also shows
        // that a value with bit 31 set is written as zeros and does not just leave the field as it
        // was.
        TBytes buf(size_t(c.Size) + 2, 0xAA);
        WriteBigEndian(c.Value, 1, c.Size, buf);
        TBytes field(buf.begin() + 1, buf.begin() + 1 + c.Size);
        EXPECT_EQ(field, c.Expected) << c.Value;
        EXPECT_EQ(buf.front(), 0xAA);
        EXPECT_EQ(buf.back(), 0xAA); // nothing outside the field is touched
    }
}

TEST(HTTP2ByteHelpers, ReadBigEndianIsUnsigned) {
    TBytes b = {0x00, 0x40, 0x00, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 1};
    // The arguments are the size, then the offset: octets 00 40 00 make 16384. A size of 0 or 5,
    // or a field that runs past the end, gives 0 and no exception: the last call below needs
    // octets 9 to 12 of a buffer of 11.
    EXPECT_EQ(ReadBigEndian(b, 3, 0), 16384u);
    EXPECT_EQ(ReadBigEndian(b, 4, 3), 4294967295u);
    EXPECT_EQ(ReadBigEndian(b, 4, 7), 0x80000001u); // the reserved bit is the caller's to mask
    EXPECT_EQ(ReadBigEndian(b, 1, 1), 0x40u);
    EXPECT_EQ(ReadBigEndian(b, 2, 0), 0x40u);
    EXPECT_EQ(ReadBigEndian(b, 5, 0), 0u);
    EXPECT_EQ(ReadBigEndian(b, 0, 0), 0u);
    EXPECT_EQ(ReadBigEndian(b, 4, 9), 0u); // past the end of the buffer
}

TEST(HTTP2ByteHelpers, TextLengths) {
    EXPECT_EQ(AnsiToBytes("a\xc3\xa9"), (TBytes{'a', 0xc3, 0xa9}));
    EXPECT_EQ(AnsiByteLength("a\xc3\xa9"), 3u);
    // Counts UTF-16 units, not octets: 1 + 1 + 2 = 4 for a text of 7 octets.
    EXPECT_EQ(ASCIIByteCount("a\xc3\xa9\xf0\x9f\x98\x80"), 4u); // a, é, and a surrogate pair
}

TEST(HTTP2Request, CookiesHeader) {
    TwynHTTP2Request r;
    EXPECT_EQ(r.GetCookiesHeader(), "");
    r.AddCookie("a", "1");
    r.AddCookie("b", "2");
    EXPECT_EQ(r.GetCookiesHeader(), "a=1;b=2");
    r.ClearCookies();
    EXPECT_EQ(r.GetCookiesHeader(), "");
}

TEST(HTTP2Request, AssignCopiesEverythingAndSharesNothing) {
    TwynHTTP2Request src;
    src.Accept = "text/plain";
    src.UserAgent = "agent";
    src.Host = "example.com";
    src.BearerToken = "t";
    src.BearerAuthentication = true;
    src.Expires = 45000.5;
    src.Method = h2mePost;
    src.URL = "/upload";
    src.Redirect = true;
    src.CustomHeaders().Add("x-a=1");
    src.AddCookie("c", "3");

    TwynHTTP2Request dst;
    // A cookie already there must vanish: Assign replaces the list, it does not add to it.
    dst.AddCookie("old", "0");
    dst.Assign(&src);
    EXPECT_EQ(dst.Accept, "text/plain");
    EXPECT_EQ(dst.UserAgent, "agent");
    EXPECT_EQ(dst.Host, "example.com");
    EXPECT_EQ(dst.BearerToken, "t");
    EXPECT_TRUE(dst.BearerAuthentication);
    EXPECT_EQ(dst.Expires, 45000.5);
    EXPECT_EQ(dst.Method, h2mePost);
    EXPECT_EQ(dst.URL, "/upload");
    EXPECT_TRUE(dst.Redirect);
    EXPECT_EQ(dst.GetCookiesHeader(), "c=3");
    ASSERT_EQ(dst.CustomHeaders().Count(), 1);
    // A change to the source after the copy shows whether the two share a list.
    src.CustomHeaders().Add("x-b=2");
    EXPECT_EQ(dst.CustomHeaders().Count(), 1);

    TwynHTTP2Request fresh;
    EXPECT_EQ(fresh.Accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(fresh.UserAgent, "Mozilla/5.0 (wynWebSockets 2023.6.0)");
    EXPECT_EQ(fresh.Method, h2meHead);
    // A source of an unrelated class has to raise EConvertError.
    TStringList other;
    EXPECT_NE(test::MessageOf<EConvertError>([&] { fresh.Assign(&other); }), "<no exception>");
}

TEST(HTTP2PushPromise, LinksOnlyWhenThereAreSome) {
    TwynHTTP2PushPromiseList list;
    TStringList links;
    links.Add("/style.css");
    links.Add("/app.js");
    list.AddPushPromise("/index.html", links);
    // An entry without links answers like a path never added, so callers need only one check for
    // null.
    list.AddPushPromise("/empty", TStringList());
    ASSERT_NE(list.GetPushPromiseLinks("/index.html"), nullptr);
    EXPECT_EQ(list.GetPushPromiseLinks("/index.html")->Count(), 2);
    links.Clear();
    EXPECT_EQ(list.GetPushPromiseLinks("/index.html")->Count(), 2); // a copy
    EXPECT_EQ(list.GetPushPromiseLinks("/empty"), nullptr);
    EXPECT_EQ(list.GetPushPromiseLinks("/none"), nullptr);
}

TEST(HTTP2Vocabulary, OrdinalsAreWireCodesAndMethodsRoundTrip) {
    // The ordinals are sent and read as codes, so inserting or reordering an enumerator would
    // change the protocol.
    EXPECT_EQ(int(h2ftCONTINUATION), 9);
    EXPECT_EQ(int(h2erHTTP_1_1_REQUIRED), 0xd);
    // Casting each number in the range relies on the methods being numbered without gaps.
    for (int i = h2meHead; i <= h2mePatch; ++i) {
        Th2Methods m = h2meHead;
        ASSERT_TRUE(TryMethodOf(MethodName(Th2Methods(i)), m));
        EXPECT_EQ(int(m), i);
    }
    Th2Methods m = h2meGet;
    // Method names are case-sensitive: "get" is no method.
    EXPECT_FALSE(TryMethodOf("get", m));
    try {
        RaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, "x", h2errRST_STREAM, 7);
        FAIL();
    } catch (const TwynHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
        EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM);
        EXPECT_EQ(e.StreamIdentifier, 7);
        EXPECT_EQ(e.Message(), "x");
    }
}

} // namespace
} // namespace wyn
