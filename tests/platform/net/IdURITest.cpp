/*
 * Checks how TIdURI takes a URL apart, puts it back together, and escapes or unescapes text.
 * Splitting and escaping run over tables of input and expected output, while composing goes
 * through URI() from parsed text or from parts set one by one. PathEncode escapes every percent
 * sign, whereas ParamsEncode keeps valid escapes, so the two are not interchangeable.
 */
#include <gtest/gtest.h>

#include "platform/net/IdURI.h"

using namespace wyn;

namespace {
// Table rows fill the members by position, so reordering them silently shifts the expectations. An
// empty string means the part must come back empty.
struct UriCase {
    const char* uri;
    const char *protocol, *username, *password, *host, *port, *path, *document, *params, *bookmark;
};
} // namespace

TEST(IdURI, SplitsUrlsIntoTheirParts) {
    const UriCase cases[] = {
        {"ws://example.com:8080/chat/room?x=1&y=2#top", "ws", "", "", "example.com", "8080", "/chat/", "room",
         "x=1&y=2", "top"},
        {"https://user:p@ss@api.example.com/v1/", "https", "user", "p@ss", "api.example.com", "", "/v1/", "",
         "", ""},
        {"http://[::1]:9000/x/index.html", "http", "", "", "::1", "9000", "/x/", "index.html", "", ""},
        {"http://[fe80::1%25eth0]/", "http", "", "", "fe80::1%25eth0", "", "/", "", "", ""},
        {"wss://host", "wss", "", "", "host", "", "/", "", "", ""},
        {"wss://host?q=/a?b", "wss", "", "", "host", "", "/", "", "q=/a?b", ""},
        {"tcp://127.0.0.1:7000", "tcp", "", "", "127.0.0.1", "7000", "/", "", "", ""},
        {"http://u@h:1/#f", "http", "u", "", "h", "1", "/", "", "", "f"},
        {"/relative/doc.html?a=b", "", "", "", "", "", "/relative/", "doc.html", "a=b", ""},
        {"doc", "", "", "", "", "", "/", "doc", "", ""},
        {"", "", "", "", "", "", "/", "", "", ""},
        // "://" after a "/" or without a valid scheme does not start an authority.
        {"/a://b", "", "", "", "", "", "/a://", "b", "", ""},
        {"1x://h/p", "", "", "", "", "", "/1x://h/", "p", "", ""},
    };
    for (const auto& c : cases) {
        TIdURI uri(c.uri);
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(uri.Protocol(), c.protocol);
        EXPECT_EQ(uri.Username(), c.username);
        EXPECT_EQ(uri.Password(), c.password);
        EXPECT_EQ(uri.Host(), c.host);
        EXPECT_EQ(uri.Port(), c.port);
        EXPECT_EQ(uri.Path(), c.path);
        EXPECT_EQ(uri.Document(), c.document);
        EXPECT_EQ(uri.Params(), c.params);
        EXPECT_EQ(uri.Bookmark(), c.bookmark);
    }
}

TEST(IdURI, ComposesWhatItParsed) {
    for (const char* text : {"ws://example.com:8080/chat/room?x=1&y=2#top", "https://user:pw@h/v1/",
                             "http://[::1]:9000/x/i", "/relative/doc.html?a=b"}) {
        EXPECT_EQ(TIdURI(text).URI(), text);
    }
    // Not an exact round trip: a missing path parses as "/", which is then written out.
    EXPECT_EQ(TIdURI("wss://host").URI(), "wss://host/");
    TIdURI built;
    built.SetProtocol("https");
    // Set without brackets; URI() adds them, since the address's own colons would otherwise run
    // into the port.
    built.SetHost("2001:db8::2");
    built.SetPort("8443");
    built.SetPath("/a");
    built.SetDocument("b");
    built.SetParams("k=v");
    EXPECT_EQ(built.URI(), "https://[2001:db8::2]:8443/a/b?k=v");
    TIdURI reused("http://a:1/x?y#z");
    // The second URL has no port, params or bookmark, so values left from the first would show.
    reused.SetURI("http://b/");
    EXPECT_EQ(reused.Port(), "");
    EXPECT_EQ(reused.Params(), "");
    EXPECT_EQ(reused.Bookmark(), "");
}

TEST(IdURI, PathEncodeLeavesOnlyPathCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"/a:b@c!$'()*,;", "/a:b@c!$'()*,;"},
        {"a b", "a%20b"},
        {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
        {"100%", "100%25"},
        {"%41", "%2541"}, // a component is encoded as given, never taken for an escape
        {"a?b#c", "a%3Fb%23c"},
        {"a&b=c+d", "a%26b%3Dc%2Bd"},
        {"<>\"{}|\\^[]`", "%3C%3E%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {"\t\x7F", "%09%7F"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(TIdURI::PathEncode(text), encoded) << text;
}

TEST(IdURI, ParamsEncodeKeepsSeparatorsAndExistingEscapes) {
    // A percent sign is kept only before two hex digits: "%41" stays, while "%4" becomes "%254".
    const std::pair<const char*, const char*> cases[] = {
        {"a=1&b=2/3:4+5?6", "a=1&b=2/3:4+5?6"},
        {"q=a b", "q=a%20b"},
        {"x=%41%4", "x=%41%254"},
        {"%zz", "%25zz"},
        {"*<>#%\"{}|\\^[]`", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {"\x01\x1F\x7F", "%01%1F%7F"},
        {"s=\xC3\xA9", "s=%C3%A9"},
        {"~!$'(),;@", "~!$'(),;@"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(TIdURI::ParamsEncode(text), encoded) << text;
}

TEST(IdURI, URLEncodeEncodesEachPartOnceOnly) {
    const std::string url = "http://h:81/a b/c+d/\xC3\xA9.txt?x=a b&y=%41#f g";
    const std::string encoded = TIdURI::URLEncode(url);
    EXPECT_EQ(encoded, "http://h:81/a%20b/c+d/%C3%A9.txt?x=a%20b&y=%41#f%20g");
    // A second pass must change nothing: "%20" does not grow into "%2520".
    EXPECT_EQ(TIdURI::URLEncode(encoded), encoded);
}

TEST(IdURI, URLDecodeGivesUtf8Text) {
    // A plus stays a plus, malformed escapes stay as typed, and byte FF, which is not valid UTF-8,
    // becomes U+FFFD (EF BF BD).
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b+c", "a b+c"},
        {"%C3%A9%e2%82%ac", "\xC3\xA9\xE2\x82\xAC"},
        {"%2F%3a", "/:"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%FFok", "\xEF\xBF\xBDok"},
        {"", ""},
    };
    for (const auto& [text, decoded] : cases)
        EXPECT_EQ(TIdURI::URLDecode(text), decoded) << text;
    // Only valid UTF-8 can come back unchanged; the lone "%" survives because PathEncode writes it
    // as "%25".
    const std::string raw = "x y/\xC3\xA9?&=%";
    EXPECT_EQ(TIdURI::URLDecode(TIdURI::PathEncode(raw)), raw);
}
