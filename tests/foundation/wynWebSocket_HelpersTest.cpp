// Request inspection as tables over request shapes; Base64 of hexadecimal text; the length-prefixed
// stream framing and stream trimming; scheme:host:port splitting; main-thread hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

using namespace wyn;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// Builds the line list that the inspection functions take, with the request line or the first
// pseudo-header at index 0. The unique_ptr frees it at the end of each table row.
std::unique_ptr<TStringList> Request(const Lines& lines) {
    auto list = std::make_unique<TStringList>();
    for (const auto& l : lines)
        list->Add(l);
    return list;
}

// The lower-case field name and the mixed-case value are deliberate: the upgrade test must ignore
// case in both.
const Lines WsUpgrade = {"GET /chat?room=1 HTTP/1.1", "Host: example", "upgrade: WebSocket",
                         "Connection: Upgrade"};
// Carries the right header but the wrong method, so it fails on the method alone.
const Lines PostUpgrade = {"POST /chat HTTP/1.1", "Host: example", "Upgrade: websocket"};
// HTTP/2 requests have no request line here. They arrive as name=value pairs, with method and path
// in pseudo-headers that start with a colon.
const Lines Http2Xhr = {":method=POST", ":scheme=https", ":path=/app/v1/wyn/xhr/abc", "content-length=42"};
// The path would qualify, so a refusal can come only from the lower-case method.
const Lines Http2XhrLowerMethod = {":method=post", ":path=/app/wyn/xhr/abc"};
const Lines Http2Protocol = {":method=POST", ":path=/x/wyn/protocol/chat"};
// Serves three purposes: a path with a query, a method other than POST, and a bearer token whose
// scheme is written in lower case.
const Lines Http2Get = {":method=GET", ":path=/oauth2/auth?client=1", "authorization=bearer tok2"};
const Lines XhrPost = {"POST /wyn/xhr/abc HTTP/1.1", "Content-Length: 0"};
const Lines ProtocolPost = {"POST /wyn/protocol/chat HTTP/1.1"};
const Lines AuthSession = {"GET /wyn/auth/session/s1 HTTP/1.1"};
const Lines AuthUrl = {"GET /wyn/auth/url/u1 HTTP/1.1"};
const Lines ReqAuthSession = {"GET /wyn/req/auth/session/r1 HTTP/1.1"};
const Lines Sse = {"GET /events HTTP/1.1", "accept: TEXT/event-stream"};
// Names a second media type after the event stream, which is enough to fail a mask that must fit
// the whole line.
const Lines SseList = {"GET /events HTTP/1.1", "Accept: text/event-stream, text/html"};
const Lines Flash = {"<policy-file-request/>"};
// Has the shape of a request line but another version, so a test for the shape alone would wrongly
// accept it.
const Lines Http2Version = {"GET / HTTP/2.0"};
const Lines Basic = {"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz"};
const Lines Bearer = {"GET / HTTP/1.1", "Authorization: Bearer abc"};
// Proves that the functions cope with a list that has no first line to read.
const Lines Empty = {};

// One row of a yes-or-no table. std::function lets plain functions and lambdas that bind extra
// arguments share the table; Name identifies the row when it fails.
struct BoolCase {
    const char* Name;
    std::function<bool(const TStrings&)> Test;
    Lines Request;
    bool Expected;
};

// The same for functions that return text, where an empty Expected means that nothing was found.
struct TextCase {
    const char* Name;
    std::function<std::string(const TStrings&)> Get;
    Lines Request;
    std::string Expected;
};

} // namespace

TEST(RequestInspection, ClassifiesRequests) {
    // Matching rows stand next to near misses that differ in one point, such as the method, the
    // letter case or a trailing blank. Loosening a mask therefore breaks a named row:
    // "<policy-file-request/> " fails merely because of the blank at its end.
    const BoolCase cases[] = {
        {"HTTP/1 line", IsHTTP1Request, WsUpgrade, true},
        {"HTTP/2.0 line is no HTTP/1", IsHTTP1Request, Http2Version, false},
        {"HTTP/2 list is no HTTP/1", IsHTTP1Request, Http2Xhr, false},
        {"empty list", IsHTTP1Request, Empty, false},
        {"upgrade in any case", IsWebSocketUpgradeRequest, WsUpgrade, true},
        {"upgrade needs GET", IsWebSocketUpgradeRequest, PostUpgrade, false},
        {"upgrade needs the header", IsWebSocketUpgradeRequest, Sse, false},
        {"upgrade on empty list", IsWebSocketUpgradeRequest, Empty, false},
        {"flash policy", IsFlashPolicyRequest, Flash, true},
        {"flash policy exact", IsFlashPolicyRequest, {"<policy-file-request/> "}, false},
        {"event stream in any case", IsSSERequest, Sse, true},
        {"event stream mask is the whole line", IsSSERequest, SseList, false},
        {"auth session", IsAuthSessionRequest, AuthSession, true},
        {"auth session needs GET", IsAuthSessionRequest, {"POST /wyn/auth/session/s1 HTTP/1.1"}, false},
        {"auth url", IsAuthURLRequest, AuthUrl, true},
        {"auth url is no session", IsAuthSessionRequest, AuthUrl, false},
        {"req auth session", IsReqAuthSessionRequest, ReqAuthSession, true},
        {"xhr post", IsXHRRequest, XhrPost, true},
        {"xhr over HTTP/2 after other segments", IsXHRRequest, Http2Xhr, true},
        {"xhr HTTP/2 method is case-sensitive", IsXHRRequest, Http2XhrLowerMethod, false},
        {"xhr needs POST", IsXHRRequest, {"GET /wyn/xhr/abc HTTP/1.1"}, false},
        {"protocol post", IsProtocolPOSTRequest, ProtocolPost, true},
        {"protocol over HTTP/2", IsProtocolPOSTRequest, Http2Protocol, true},
        {"xhr is no protocol post", IsProtocolPOSTRequest, XhrPost, false},
        {"authorization header", HasAuthorizationHeader, Bearer, true},
        {"HTTP/2 authorization pair", HasAuthorizationHeader, Http2Get, true},
        {"no authorization", HasAuthorizationHeader, WsUpgrade, false},
        {"basic", HasBasicAuthorization, Basic, true},
        {"bearer is no basic", HasBasicAuthorization, Bearer, false},
    };
    for (const auto& c : cases) {
        auto r = Request(c.Request);
        EXPECT_EQ(c.Test(*r), c.Expected) << c.Name;
    }
}

TEST(RequestInspection, MatchesMethodAndPathOnlyWhereTheRequestSaysThem) {
    // Captures by value, since the returned lambda is called long after path and prefix have gone
    // out of scope.
    auto match = [](const std::string& path, const std::string& prefix) {
        return [=](const TStrings& r) { return HeadersMatchPath(r, path, prefix); };
    };
    // The refused rows hold the wanted text in the wrong place: in a later header, inside another
    // path, or in an ordinary HTTP/2 pair. They would pass if the function searched all lines or
    // looked for a mere substring. A base path before the wanted one and a query after it are
    // accepted.
    const BoolCase cases[] = {
        {"request line", match("/oauth2/auth", "GET"), {"GET /oauth2/auth?x=1 HTTP/1.1"}, true},
        {"under a base path", match("/oauth2/auth", "GET"), {"GET /base/oauth2/auth HTTP/1.1"}, true},
        {"other method", match("/oauth2/token", "POST"), {"GET /oauth2/token HTTP/1.1"}, false},
        {"method in any case", match("/oauth2/token", "POST"), {"post /oauth2/token HTTP/1.1"}, true},
        {"a header line never counts",
         match("/oauth2/auth", "GET"),
         {"GET /other HTTP/1.1", "Referer: GET /oauth2/auth", "X-Note: GET /oauth2/auth HTTP/1.1"},
         false},
        {"the method is not taken from the path",
         match("/oauth2/auth", "GET"),
         {"POST /GET/oauth2/auth HTTP/1.1"},
         false},
        {"HTTP/2 pseudo-headers", match("/oauth2/auth", "GET"), Http2Get, true},
        {"HTTP/2 other method", match("/oauth2/auth", "POST"), Http2Get, false},
        {"HTTP/2 other lines never count",
         match("/oauth2/auth", "GET"),
         {":method=GET", ":path=/other", "x-note=GET /oauth2/auth"},
         false},
        {"empty list", match("/oauth2/auth", "GET"), Empty, false},
        {"monitor secret on the request line",
         [](const TStrings& r) { return RequestLineMatchesPath(r, "s3cret"); },
         {"GET /s3cret HTTP/1.1"},
         true},
        {"monitor secret elsewhere",
         [](const TStrings& r) { return RequestLineMatchesPath(r, "s3cret"); },
         {"GET /other HTTP/1.1", "X: /s3cret"},
         false},
    };
    for (const auto& c : cases) {
        auto r = Request(c.Request);
        EXPECT_EQ(c.Test(*r), c.Expected) << c.Name;
    }
}

TEST(RequestInspection, TakesPathsQueriesAndCredentials) {
    // What is missing or unusable yields an empty string and no exception, even credentials that
    // do not decode. The path keeps its query, while the query comes without the question mark:
    // "/chat?room=1" gives "room=1".
    const TextCase cases[] = {
        {"GET line", GetGETRequestLine, WsUpgrade, "GET /chat?room=1 HTTP/1.1"},
        {"no GET line", GetGETRequestLine, XhrPost, ""},
        {"POST line", GetPOSTRequestLine, XhrPost, "POST /wyn/xhr/abc HTTP/1.1"},
        {"GET path keeps its query", GetGETRequestPath, WsUpgrade, "/chat?room=1"},
        {"GET query", GetGETRequestQuery, WsUpgrade, "room=1"},
        {"GET without query", GetGETRequestQuery, AuthSession, ""},
        {"POST path", GetPOSTRequestPath, XhrPost, "/wyn/xhr/abc"},
        {"HTTP/2 POST path", GetPOSTRequestPath, Http2Xhr, "/app/v1/wyn/xhr/abc"},
        {"HTTP/2 lower-case POST has no path", GetPOSTRequestPath, Http2XhrLowerMethod, ""},
        {"request path of HTTP/2", GetRequestPath, Http2Get, "/oauth2/auth?client=1"},
        {"request path of an empty list", GetRequestPath, Empty, ""},
        {"basic credentials", GetBasicAuthorization, Basic, "user:pass"},
        {"credentials that are not Base64",
         GetBasicAuthorization,
         {"GET / HTTP/1.1", "Authorization: Basic ***"},
         ""},
        {"no credentials", GetBasicAuthorization, Bearer, ""},
        {"bearer token", GetBearerToken, Bearer, "abc"},
        {"HTTP/2 bearer token", GetBearerToken, Http2Get, "tok2"},
        {"no token", GetBearerToken, Basic, ""},
    };
    for (const auto& c : cases) {
        auto r = Request(c.Request);
        EXPECT_EQ(c.Get(*r), c.Expected) << c.Name;
    }
}

TEST(RequestInspection, GetRequestPathWorksForEveryMethod) {
    // The method names are three to seven characters long, so the path cannot be cut at a fixed
    // offset.
    for (const char* method : {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS", "CONNECT"}) {
        auto r = Request({std::string(method) + " /items/7?full=1 HTTP/1.1", "Host: x"});
        EXPECT_EQ(GetRequestPath(*r), "/items/7?full=1") << method;
    }
    // Takes the request line itself, not a list. The version behind the path is not part of the
    // segment, and a line without a path gives an empty string.
    EXPECT_EQ(GetRequestLastPathSegment("GET /static/js/app.js HTTP/1.1"), "app.js");
    EXPECT_EQ(GetRequestLastPathSegment("GET /favicon.ico HTTP/1.1"), "favicon.ico");
    EXPECT_EQ(GetRequestLastPathSegment("garbage"), "");
}

TEST(RequestInspection, ReadsTheContentLength) {
    // -1 stands for no length, which keeps a missing or empty header apart from a true length of
    // 0. The 13-digit value does not fit into 32 bits.
    struct Case {
        const char* Name;
        Lines Request;
        int64_t Expected;
    } cases[] = {
        {"zero", {"POST / HTTP/1.1", "Content-Length: 0"}, 0},
        {"any case", {"POST / HTTP/1.1", "content-length: 1234567890123"}, 1234567890123},
        {"absent", {"POST / HTTP/1.1", "Host: x"}, -1},
        {"empty", {"POST / HTTP/1.1", "Content-Length: "}, -1},
        {"HTTP/2 pair", Http2Xhr, 42},
        {"empty list", Empty, -1},
    };
    for (const auto& c : cases) {
        auto r = Request(c.Request);
        EXPECT_EQ(GetContentLength(*r), c.Expected) << c.Name;
    }
    // Text that is no number throws and does not count as absent, so callers have to expect the
    // exception.
    auto bad = Request({"POST / HTTP/1.1", "Content-Length: ten"});
    EXPECT_THROW(GetContentLength(*bad), EConvertError);
    // The same rule for plain text: empty gives -1, anything else must be a number.
    EXPECT_EQ(StrToInt64OrMinus1(""), -1);
    EXPECT_EQ(StrToInt64OrMinus1("17"), 17);
    EXPECT_THROW(StrToInt64OrMinus1("x"), EConvertError);
}

TEST(HeaderFields, NameAndValueWithoutTheWhiteSpaceAroundIt) {
    const struct {
        const char* Line;
        bool Field;
        const char* Name;
        const char* Value;
    } cases[] = {
        {"Sec-WebSocket-Accept: abc", true, "Sec-WebSocket-Accept", "abc"},
        {"Sec-WebSocket-Accept:abc", true, "Sec-WebSocket-Accept", "abc"},
        {"Sec-WebSocket-Accept: \tabc \t", true, "Sec-WebSocket-Accept", "abc"},
        {"Location: ws://h:1/a?b=c:d", true, "Location", "ws://h:1/a?b=c:d"},
        {"Empty:", true, "Empty", ""},
        {"Inner: a  b", true, "Inner", "a  b"},
        {"HTTP/1.1 101 Switching Protocols", false, "", ""},
        {"Name : value", false, "", ""},
        {": value", false, "", ""},
        {"no colon", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string_view name, value;
        ASSERT_EQ(ReadHeaderField(c.Line, name, value), c.Field) << c.Line;
        // Refused rows have no meaningful name or value, so there is nothing more to compare.
        if (!c.Field) continue;
        EXPECT_EQ(name, c.Name) << c.Line;
        EXPECT_EQ(value, c.Value) << c.Line;
    }
}

TEST(HeaderFields, ListsJoinAcrossLinesAndSplitAtCommas) {
    // Two Connection lines in different case, with another field between them, must be joined in
    // their order by a comma and a blank: "keep-alive" and "Upgrade , close" become "keep-alive,
    // Upgrade , close".
    auto headers =
        Request({"HTTP/1.1 101 X", "connection: keep-alive", "Other: x", "CONNECTION:\tUpgrade , close"});
    std::string value;
    ASSERT_TRUE(GetHeaderField(*headers, "Connection", value));
    EXPECT_EQ(value, "keep-alive, Upgrade , close");
    EXPECT_EQ(HeaderListTokens(value), (std::vector<std::string>{"keep-alive", "Upgrade", "close"}));
    // Whole tokens are compared without regard to case. A plain substring search would wrongly
    // find "upgrade" in "NoUpgrade".
    EXPECT_TRUE(HeaderListHasToken(value, "upgrade"));
    EXPECT_FALSE(HeaderListHasToken(value, "upgrad"));
    EXPECT_FALSE(HeaderListHasToken("NoUpgrade, x-Upgrade", "upgrade"));
    // Empty entries between commas are dropped, not returned as empty tokens.
    EXPECT_EQ(HeaderListTokens(" ,a,, b ,"), (std::vector<std::string>{"a", "b"}));
    // Upgrade occurs here as a value but not as a field name. The variable still holds the joined
    // text, so the miss must also clear it.
    EXPECT_FALSE(GetHeaderField(*headers, "Upgrade", value));
    EXPECT_EQ(value, "");
}

TEST(InspectionText, Base64OfHexMasksAndBytes) {
    EXPECT_EQ(GetBase64Char(0), 'A');
    EXPECT_EQ(GetBase64Char(26), 'a');
    EXPECT_EQ(GetBase64Char(62), '+');
    EXPECT_EQ(GetBase64Char(63), '/');
    // 65 and 63 leaves 1, which is 'B'.
    EXPECT_EQ(GetBase64Char(64 + 1), 'B') << "only the low 6 bits count";
    // Two hexadecimal digits make one byte, so inputs of one, two and three bytes cover both
    // paddings and none. FF00FE splits into the 6-bit values 63, 48, 3 and 62, which gives "/wD+"
    // and so touches both special characters.
    struct Case {
        const char* Hex;
        const char* Base64;
    } cases[] = {
        {"", ""},
        {"48", "SA=="},
        {"4869", "SGk="},
        {"486921", "SGkh"},
        {"FF00FE", "/wD+"},
        // The accept key of the WebSocket handshake's worked example.
        {"b37a4f2cc0624f1690f64606cf385945b2bec4ea", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeBase64OfHex(c.Hex), c.Base64) << c.Hex;

    // A star stands for any run, even an empty one, and a question mark for exactly one character;
    // the mask must cover the whole text. "*abd" on "abcabd" needs a second try after the first
    // "ab" fails at c. The last row can never match, and a matcher that retried every star
    // recursively would take extremely long to find out.
    struct MaskCase {
        const char* Text;
        const char* Mask;
        bool Matches;
    } masks[] = {
        {"GET /x HTTP/1.1", "GET *", true},
        {"get /x", "GET *", true},
        {"GETX", "GET *", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"", "*", true},
        {"", "", true},
        {"x", "", false},
        {"abcabd", "*abd", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
    };
    for (const auto& m : masks)
        EXPECT_EQ(MatchesMaskText(m.Text, m.Mask), m.Matches) << m.Text << " / " << m.Mask;

    EXPECT_TRUE(StartsWithText("Upgrade: x", "upgrade"));
    // A text shorter than the prefix is simply no match.
    EXPECT_FALSE(StartsWithText("Up", "upgrade"));
    // The source comes first and the destination second; an empty source changes nothing.
    TBytes dest{1};
    AppendBytes({2, 3}, dest);
    AppendBytes({}, dest);
    EXPECT_EQ(dest, (TBytes{1, 2, 3}));

    // C3 A9 is one valid UTF-8 character, while FF can never occur in UTF-8 and becomes the
    // replacement character EF BF BD.
    TBytesStream s(TBytes{'h', 0xC3, 0xA9, 0xFF});
    // Starts in the middle to show that the whole content is converted regardless of the position,
    // and that the position is the same afterwards.
    s.SetPosition(2);
    EXPECT_EQ(BytesStreamToUTF8String(&s), "h\xC3\xA9\xEF\xBF\xBD");
    EXPECT_EQ(s.Position(), 2);

    // Only the comma separates entries here: the semicolon and its blank stay inside the first
    // one, and the second keeps its leading blank, so callers must trim.
    TwynDelimitedStringList list;
    list.SetDelimitedText("permessage-deflate; client_max_window_bits, x-webkit-deflate-frame");
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0], "permessage-deflate; client_max_window_bits");
    EXPECT_EQ(list[1], " x-webkit-deflate-frame");
}

namespace {

// Some tests check Position() after calling this, so it relies on ToBytes leaving the position
// alone. Building the string from iterators keeps zero bytes and bytes above 7F.
std::string Content(TStream& s) {
    TBytes b = s.ToBytes();
    return std::string(b.begin(), b.end());
}

} // namespace

TEST(StreamFraming, PrefixAndExtractRoundTrip) {
    TMemoryStream s;
    s.WriteRawString("12345");
    PrefixStreamWithText("abc", &s);
    // Ten digits for the length, three bytes of text and five of payload make 18. The stream is
    // rewound, ready for extraction or sending.
    EXPECT_EQ(s.Size(), 18);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(Content(s), "0000000003abc12345");
    std::string text;
    // Removes the digits and the text from the stream, so just the payload is left, again at
    // position 0.
    EXPECT_TRUE(ExtractStreamPrefixText(&s, text));
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(Content(s), "12345");
    EXPECT_EQ(s.Position(), 0);

    // With no payload the prefix is the entire content, and extraction must leave an empty stream.
    TMemoryStream nothingBehind;
    PrefixStreamWithText("\xC3\xA9", &nothingBehind); // counted in bytes
    EXPECT_EQ(Content(nothingBehind), "0000000002\xC3\xA9");
    EXPECT_TRUE(ExtractStreamPrefixText(&nothingBehind, text));
    EXPECT_EQ(text, "\xC3\xA9");
    EXPECT_EQ(nothingBehind.Size(), 0);
}

TEST(StreamFraming, RefusesPrefixesThatDoNotHold) {
    // A refusal leaves the content whole but not always the position: it stands at 10 once the ten
    // digits were read, and at 0 if there were fewer than ten bytes. A caller that wants to read
    // the content otherwise has to rewind. The last row is refused although all its 65537 bytes
    // are there, because the length is over the limit.
    struct Case {
        const char* Name;
        std::string Content;
        int64_t PositionAfter;
    } cases[] = {
        {"not digits", "abcdefghijpayload", 10},
        {"blank inside the digits", "00000 0003abc", 10},
        {"hexadecimal form", "$000000003abc", 10},
        {"zero: the broadcast form", "0000000000payload", 10},
        {"too short for the digits", "000000", 0},
        {"longer than what arrived", "0000000009abc", 10},
        // A peer that announces ten gigabytes must not make us allocate them.
        {"huge announced length", "9999999999abc", 10},
        {"beyond the named bound", "0000065537" + std::string(65537, 'x'), 10},
    };
    for (const auto& c : cases) {
        TMemoryStream s;
        s.WriteRawString(c.Content);
        // Preset so that a refusal which forgot to clear the output would show.
        std::string text = "stale";
        EXPECT_FALSE(ExtractStreamPrefixText(&s, text)) << c.Name;
        EXPECT_EQ(text, "") << c.Name;
        EXPECT_EQ(Content(s), c.Content) << c.Name;
        EXPECT_EQ(s.Position(), c.PositionAfter) << c.Name;
    }
    // 65536 is the largest length accepted, one below the refused row above. The "!" behind it
    // proves that extraction stops exactly at the announced length.
    TMemoryStream atBound;
    atBound.WriteRawString("0000065536" + std::string(65536, 'y') + "!");
    std::string text;
    EXPECT_TRUE(ExtractStreamPrefixText(&atBound, text));
    EXPECT_EQ(text.size(), 65536u);
    EXPECT_EQ(Content(atBound), "!");
}

TEST(StreamFraming, KeepStreamTail) {
    // Count is the number of bytes to keep at the end. A count at or above the size keeps
    // everything, zero or less empties the stream, and the position ends at 0 in every case.
    struct Case {
        int64_t Count;
        std::string Expected;
    } cases[] = {{6, "abcdef"}, {10, "abcdef"}, {3, "def"}, {0, ""}, {-1, ""}};
    for (const auto& c : cases) {
        TMemoryStream s;
        s.WriteRawString("abcdef");
        KeepStreamTail(&s, c.Count);
        EXPECT_EQ(Content(s), c.Expected) << c.Count;
        EXPECT_EQ(s.Position(), 0) << c.Count;
    }
}

TEST(SchemeHostPort, SplitsThreePartsOnly) {
    struct Case {
        const char* Value;
        bool Splits;
        const char* Host;
        int Port;
        bool TLS;
    } cases[] = {
        {"wss://echo.example:443", true, "echo.example", 443, true},
        {"WSS:host:1", true, "host", 1, true},
        {"ws://host/:80", true, "host", 80, false},
        {"host:80", false, "", 0, false},
        {"ws://[::1]:80", false, "", 0, false},
        {"a:b:c:d", false, "", 0, false},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        bool tls = false;
        EXPECT_EQ(SplitSchemeHostPort(c.Value, host, port, tls), c.Splits) << c.Value;
        // On a refusal the outputs are not compared, so callers should not rely on them.
        if (!c.Splits) continue;
        EXPECT_EQ(host, c.Host) << c.Value;
        EXPECT_EQ(port, c.Port) << c.Value;
        EXPECT_EQ(tls, c.TLS) << c.Value;
    }
    std::string host;
    int port = 0;
    bool tls = false;
    // Three parts with a port that is no number throw instead of returning false, so callers face
    // two kinds of failure.
    EXPECT_THROW(SplitSchemeHostPort("wss:host:https", host, port, tls), EConvertError);
}

TEST(MainThreadHandOver, QueueAndSynchronizeMethodsRunOnTheMainThread) {
    // Zero means that the closure has not run yet.
    std::atomic<TThreadID> queuedOn{0}, syncedOn{0};
    std::atomic<bool> syncReturned{false};
    std::thread worker([&] {
        QueueMethod([&] { queuedOn = TThread::CurrentThreadID(); });
        // Blocks the worker until the main thread has run the closure, whereas QueueMethod above
        // merely leaves its closure there and returns.
        SynchronizeMethod([&] { syncedOn = TThread::CurrentThreadID(); });
        // Becomes true only if the closure had already run when SynchronizeMethod returned, which
        // is the guarantee under test.
        syncReturned = syncedOn.load() != 0;
    });
    // The pump has to come before the join: the worker waits for the main thread, so joining first
    // would block both. It also waits for the queued closure, which refers to local variables of
    // this test.
    EXPECT_TRUE(PumpMainThreadUntil([&] { return syncReturned.load() && queuedOn.load() != 0; }, 20s));
    worker.join();
    EXPECT_EQ(queuedOn.load(), MainThreadID());
    EXPECT_EQ(syncedOn.load(), MainThreadID());
}
