// The request dispatch and the server handshake: what the first bytes decide, the upgrade answers and
// their failures, the authentication chain and the session list, against loopback clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "ServerTestSupport.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdContext.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdTCPConnection.h"
#include "server/wynWebSocket_Server.h"
#include "server/wynWebSocket_Server_Dispatch.h"
#include "server/wynWebSocket_Server_HandShake.h"
#include "support/SplitPoints.h"
#include "support/TestSupport.h"
#include "websocket/ClientTestSupport.h"

namespace wyn {
namespace {

using test::ClientProbe;
using test::TClient;
using test::WaitFor;

// Tests the start of a connection on two levels. The deciding functions get byte strings directly
// and are checked by their results; then a running server on a loopback port gets such bytes from
// raw sockets, curl, nghttp, Python, node and the library's own client. NewServer joins the
// server's events to a TProbe, whose counter and error list the test reads while the server's
// threads fill them. The probe and whatever else the handlers capture are declared before the
// server, because handlers may run until the server has been stopped.
std::unique_ptr<TStringList> Lines(const std::vector<std::string>& aLines) {
    auto out = std::make_unique<TStringList>();
    for (const auto& l : aLines)
        out->Add(l);
    return out;
}

// The text stops after its last field, without the empty line that ends a head. A caller adds
// "\r\n" to complete it, or cuts it anywhere to get an unfinished head. The key is the sample of
// RFC 6455, so the accept value is known beforehand.
const std::string kUpgrade = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n";

// Authentication on, with the user alice (password "se:cr/et?"), Basic, URL and session credentials.
void Users(TwynWSHTTPServer& s);
// TLS with the test leaf certificate.
void UseCertificate(TwynWSHTTPServer& s);

// ---------------------------------------------------------------------------------------------------
// First bytes

TEST(DispatchFirstBytes, EachKindAndWhenToWaitForMore) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // Input that is still the beginning of something known has to wait, and input that can no
    // longer become anything known is refused at once: "G" waits, "GET/" does not. Strings with
    // zero bytes are built with their length, 9 for the empty SETTINGS frame and 23 for the Flash
    // request with its terminator, because a plain literal would end at the first zero.
    struct Case {
        std::string In;
        detail::TwynFirstBytes Out;
    } cases[] = {
        {"", detail::fbWait},
        {"G", detail::fbWait},
        {"GET / HTTP/1.1\r\nHost: a\r\n", detail::fbWait},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", detail::fbHTTP},
        {"GET / HTTP/1.1\nHost: a\n\n", detail::fbHTTP},
        {"POST /x HTTP/1.1\r\n\r\nbody", detail::fbHTTP},
        {"PRI * HTTP/2.0\r\n", detail::fbWait},
        {preface, detail::fbPreface},
        {preface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9), detail::fbPreface},
        {"<policy-file", detail::fbWait},
        {"<policy-file-request/>", detail::fbFlash},
        {std::string("<policy-file-request/>\0", 23), detail::fbFlash},
        {"\x16\x03\x01", detail::fbUnknown},
        {"hello", detail::fbUnknown},
        {"GET/ HTTP/1.1\r\n\r\n", detail::fbUnknown},
        {std::string(25, 'A'), detail::fbUnknown},
    };
    // The second argument is the largest head allowed. 1024000 lies far above these rows, so their
    // content alone decides; the last check uses 64 against an unfinished head of 119 bytes, which
    // is then taken as HTTP instead of waiting on.
    for (const Case& c : cases)
        EXPECT_EQ(detail::ClassifyFirstBytes(c.In, 1024000), c.Out) << c.In;
    // A head that never ends is judged once it is as large as a head may be.
    EXPECT_EQ(detail::ClassifyFirstBytes("GET / HTTP/1.1\r\nX: " + std::string(100, 'x'), 64),
              detail::fbHTTP);
}

TEST(DispatchFirstBytes, HeadLengthWhereverTheBytesAreCut) {
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\nrest";
    for (size_t cut = 0; cut <= request.size(); ++cut) {
        const std::string part = request.substr(0, cut);
        const size_t expected = cut >= 27 ? 27 : std::string::npos;
        EXPECT_EQ(detail::HTTPHeadLength(part), expected) << cut;
    }
}

// Routes of whole first requests, by bytes and settings alone.
TEST(DispatchRoute, EachRouteAndWhatIsOfferedBeforeIt) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string upgrade = kUpgrade + "\r\n";
    // This older handshake sends 8 key bytes behind the empty line and announces them in no field.
    // The head alone must therefore wait, although it looks complete, and the row with the bytes
    // appended is routed.
    const std::string hixie = "GET /d HTTP/1.1\r\nHost: a\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                              "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n";
    // The announced length is 9. With "grant", 5 bytes, the route waits, and with "grant=abc" it
    // goes on and offers the token endpoints. With the settings off the same head is routed
    // without its body.
    const std::string tokenPost = "POST /token HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n";
    detail::TwynRouteSettings off;
    detail::TwynRouteSettings on = off;
    on.SSL = on.Authentication = on.Session = on.TokenEndpoints = on.HTTP2 = true;
    struct Case {
        const char* Name;
        std::string In;
        // The rows refer to the two settings objects and do not copy them, so both have to live as
        // long as the table.
        const detail::TwynRouteSettings& Settings;
        detail::TwynRoute Route;
        // What is offered the request before its route is followed. A built-in file may be offered
        // for GET and HEAD, not for POST, and a row can have it set while the route itself is
        // unknown, as with HTTP/3.
        bool Tokens, BuiltIn;
    } cases[] = {
        {"half a head", "GET / HTTP/1.1\r\nHost: a\r\n", on, detail::rtWait, false, false},
        {"upgrade", upgrade, on, detail::rtWebSocket, false, false},
        {"Hixie-76 head without its key bytes", hixie, off, detail::rtWait, false, false},
        {"Hixie-76 head with its key bytes", hixie + "^n:ds[4U", off, detail::rtWebSocket, false, false},
        {"session request", "GET /wyn/req/auth/session/u/p HTTP/1.1\r\n\r\n", on, detail::rtSession, false,
         false},
        {"session request, sessions off", "GET /wyn/req/auth/session/u/p HTTP/1.1\r\n\r\n", off,
         detail::rtHTTP1, false, true},
        {"XHR preflight", "OPTIONS /wyn/xhr/1 HTTP/1.1\r\n\r\n", on, detail::rtXHRPreflight, false, false},
        {"XHR post", "POST /wyn/xhr/1 HTTP/1.1\r\n\r\n", on, detail::rtXHRPost, false, false},
        {"protocol post", "POST /wyn/protocol/1 HTTP/1.1\r\n\r\n", on, detail::rtProtocolPost, false, false},
        {"preface", preface, on, detail::rtHTTP2, false, false},
        {"preface, HTTP/2 off", preface, off, detail::rtUnknown, false, false},
        {"flash", "<policy-file-request/>", on, detail::rtFlash, false, false},
        {"event stream", "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", off, detail::rtEventStream,
         false, true},
        {"GET over TLS with token endpoints", "GET /x HTTP/1.1\r\n\r\n", on, detail::rtHTTP1, true, true},
        {"GET", "GET /x HTTP/1.1\r\n\r\n", off, detail::rtHTTP1, false, true},
        {"POST", "POST /x HTTP/1.1\r\n\r\n", off, detail::rtHTTP1, false, false},
        {"HEAD", "HEAD /x HTTP/1.1\r\n\r\n", off, detail::rtHTTP1, false, true},
        {"token post without its body", tokenPost + "grant", on, detail::rtWait, false, false},
        {"token post with its body", tokenPost + "grant=abc", on, detail::rtHTTP1, true, false},
        {"post without token endpoints waits for no body", tokenPost, off, detail::rtHTTP1, false, false},
        {"not HTTP/1", "GET / HTTP/3\r\n\r\n", off, detail::rtUnknown, false, true},
        {"garbage", "\x01\x02\x03 nothing known", on, detail::rtUnknown, false, false},
    };
    for (const Case& c : cases) {
        TStringList lines;
        const detail::TwynRouteChoice got = detail::RouteFirstRequest(c.In, c.Settings, lines);
        EXPECT_EQ(got.Route, c.Route) << c.Name;
        EXPECT_EQ(got.OfferTokenEndpoints, c.Tokens) << c.Name;
        EXPECT_EQ(got.OfferBuiltInFile, c.BuiltIn) << c.Name;
        // The lines are filled exactly when a route was chosen. While the answer is to wait, the
        // list stays empty, so a caller can try again with more bytes and finds no leftovers of
        // the first try.
        EXPECT_EQ(lines.Count() == 0, c.Route == detail::rtWait) << c.Name;
    }
}

TEST(DispatchRoute, LinesHoldTheHeadThenWhatFollowedItAfterOneEmptyLine) {
    TStringList lines;
    const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\n\r\n";
    const detail::TwynRouteChoice got = detail::RouteFirstRequest(head + "one\r\ntwo", {}, lines);
    EXPECT_EQ(got.HeadLength, head.size());
    // Two lines of the head, one empty line and two of the body make 5. The body is looked up from
    // the end of the list, so the checks do not depend on where exactly it starts.
    ASSERT_GE(lines.Count(), 5);
    EXPECT_EQ(lines[0], "POST /x HTTP/1.1");
    EXPECT_EQ(lines[1], "Host: a");
    EXPECT_EQ(lines[lines.Count() - 3], "");
    EXPECT_EQ(lines[lines.Count() - 2], "one");
    EXPECT_EQ(lines[lines.Count() - 1], "two");
    // A head that never ends is routed once it is as large as a head may be.
    detail::TwynRouteSettings small;
    small.MaxHead = 64;
    const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(100, 'x');
    // The limit itself already counts as full: 63 bytes of an unfinished head still wait, and 64
    // are routed.
    EXPECT_EQ(detail::RouteFirstRequest(endless.substr(0, 63), small, lines).Route, detail::rtWait);
    EXPECT_EQ(detail::RouteFirstRequest(endless.substr(0, 64), small, lines).Route, detail::rtHTTP1);
}

// ---------------------------------------------------------------------------------------------------
// The parsed request and the answers

TEST(ServerHandShake, RequestFailuresCarryTheirMessages) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    struct Case {
        std::vector<std::string> Lines;
        std::string Message;
    } cases[] = {
        {{"GET / HTTP/1.0", "Upgrade: websocket", "Connection: Upgrade", key}, "Error Decoding Header: GET"},
        {{"POST / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", key}, "Error Decoding Header: GET"},
        {{"GET / HTTP/1.1", "Upgrade: h2c", "Connection: Upgrade", key}, "Error Decoding Header: WebSocket"},
        {{"GET / HTTP/1.1", "Connection: Upgrade", key}, "Error Decoding Header: WebSocket"},
        {{"GET / HTTP/1.1", "Upgrade: websocket", "Connection: keep-alive", key},
         "Error Decoding Header: Upgrade"},
        {{"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"},
         "Error Decoding Header: WebSocket-Key"},
    };
    for (const Case& c : cases) {
        try {
            // The constructor does the checking and throws, so reaching the next line means a bad
            // request was accepted. The message names the part that failed: a wrong method and a
            // wrong HTTP version both report GET, and a missing Upgrade field reports the same as
            // one with another value.
            TwynWSHandShakeServer hs(*Lines(c.Lines));
            ADD_FAILURE() << "accepted: " << c.Message;
        } catch (const TwynWSException& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
}

TEST(ServerHandShake, FieldsAreReadAsHTTPHasThem) {
    TwynWSHandShakeServer hs(
        *Lines({"GET /a?b=1 HTTP/1.1", "host:  h:1 ", "UPGRADE: WebSocket", "Connection: keep-alive, Upgrade",
                "sec-websocket-key:\tk== ", "Sec-WebSocket-Protocol: a", "Sec-WebSocket-Protocol: b",
                "Origin: http://o", "Sec-WebSocket-Extensions: permessage-deflate", ""}));
    // Field names are matched without regard to case, blanks and tabs around a value are dropped,
    // and a value keeps its own colons, as in "h:1". The repeated protocol field is joined to "a,
    // b". The lines hold no Sec-WebSocket-Version and the object is still built; a missing version
    // is refused later, with 426.
    EXPECT_EQ(hs.Get(), "/a?b=1");
    EXPECT_EQ(hs.Host(), "h:1");
    EXPECT_EQ(hs.Key(), "k==");
    EXPECT_EQ(hs.Protocols, "a, b");
    EXPECT_EQ(hs.Origin(), "http://o");
    EXPECT_EQ(hs.Extensions, "permessage-deflate");
    EXPECT_EQ(hs.Specification(), spRFC6455);
}

TEST(ServerHandShake, SubProtocolChoice) {
    struct Case {
        // Offered is the client's list and Ours the server's. The client's order decides: "b, a"
        // against "a,b" gives "b". Case is ignored, and the result is written as the server has
        // it, so an offered "A" comes back as "a".
        std::string Offered, Ours, Chosen, Error;
    } cases[] = {
        {"chat, superchat", "superchat", "superchat", ""},
        {"chat,superchat", "superchat", "superchat", ""},
        {"b, a", "a,b", "b", ""},
        {"A", "a", "a", ""},
        {"", "a", "", ""},
        // None in common: the upgrade goes on without one.
        {"x", "", "", ""},
        {"x, y", "a", "", ""},
        {"a, b", "b", "b", ""},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(detail::SelectSubProtocol(c.Offered, c.Ours), c.Chosen) << c.Offered;
            // The Error column is empty in each row, so an exception fails the comparison in the
            // handler below: having no common protocol is a normal result, not an error.
            EXPECT_TRUE(c.Error.empty()) << c.Offered;
        } catch (const TwynWSException& e) {
            EXPECT_EQ(e.Message(), c.Error) << c.Offered;
        }
    }
}

TEST(ServerHandShake, OriginMasks) {
    struct Case {
        std::string Origin, Masks;
        bool Allowed;
    } cases[] = {
        {"http://a.example", "", true},          {"", "http://b", true},
        {"http://a.example", "*.example", true}, {"http://A.EXAMPLE", "*.example", true},
        {"http://a.other", "*.example", false},  {"http://x1", "http://b, http://x?", true},
        {"http://x12", "http://x?", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::OriginAllowed(c.Origin, c.Masks), c.Allowed) << c.Origin << " " << c.Masks;
}

TEST(ServerHandShake, RFC6455AndHixie76Vectors) {
    // RFC 6455 section 1.3.
    const auto rfc = detail::RFC6455AnswerLines("dGhlIHNhbXBsZSBub25jZQ==", "chat");
    EXPECT_NE(std::find(rfc.begin(), rfc.end(), "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
              rfc.end());
    EXPECT_EQ(rfc.front(), "HTTP/1.1 101 Switching Protocols");
    // The Hixie-76 draft's example: Key3 comes from the bytes after the empty line.
    TwynWSHandShakeServer hs(
        *Lines({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00", "Sec-WebSocket-Protocol: sample",
                "Upgrade: WebSocket", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                "Origin: http://example.com", ""}),
        "^n:ds[4U");
    EXPECT_EQ(hs.Specification(), spHixie76);
    // Each key gives a number, its digits divided by its count of blanks. Key1 has the digits
    // 4146546015 and 5 blanks, which is 829309203; Key2 has 1299853100 and 5 blanks, which is
    // 259970620. Both numbers and the 8 bytes of Key3 are hashed to the 16 bytes compared below,
    // so a lost blank in a key changes the answer.
    const TBytes answer = ComputeHixie76Response(hs.Key1(), hs.Key2(), hs.Key3());
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "8jKS'y:G*Co,Wxa-");
    // The last argument says that the connection is secure, which turns the scheme of the location
    // into wss. Host and path are taken from the request.
    const auto lines = detail::Hixie76AnswerLines(hs, "sample", true);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Sec-WebSocket-Location: wss://example.com/demo"),
              lines.end());
}

TEST(ServerHandShake, PathSegmentsAndBasicCredentials) {
    // The path is split before it is decoded, so an encoded slash or question mark stays inside
    // its segment: "p%2F%3Fq" becomes "p/?q". The real query is cut off, and the leading slash
    // yields the empty first segment.
    EXPECT_EQ(detail::DecodedPathSegments("/wyn/auth/url/u%3Ax/p%2F%3Fq?z=1"),
              (std::vector<std::string>{"", "wyn", "auth", "url", "u:x", "p/?q"}));
    std::string user, password;
    // The first colon separates user and password, so a password may contain colons and a user
    // name may not. Text without a colon is refused.
    EXPECT_TRUE(detail::SplitBasicCredentials("u:p:q", user, password));
    EXPECT_EQ(user, "u");
    EXPECT_EQ(password, "p:q");
    EXPECT_FALSE(detail::SplitBasicCredentials("nocolon", user, password));
}

TEST(ServerSessionList, OneUseExpiryAndCapacity) {
    TwynWSSessionList list;
    int64_t now = 0;
    // The list asks this function for the time, so the test moves the clock by hand and needs no
    // waiting. It captures now by reference; each change below takes effect at the next call.
    list.Now = [&] { return now; };
    list.Capacity = 2;
    std::string user, password;
    EXPECT_TRUE(list.Add("a", "us:er", "pw"));
    // An id already in the list is not overwritten: the Take below still returns the first user
    // and password. Take also removes the entry, so a second Take of the same id fails.
    EXPECT_FALSE(list.Add("a", "other", "x"));
    EXPECT_TRUE(list.Take("a", user, password));
    EXPECT_EQ(user, "us:er");
    EXPECT_EQ(password, "pw");
    EXPECT_FALSE(list.Take("a", user, password));
    // Unused for the time to live: gone.
    list.Add("b", "u", "p");
    // The entry is gone when exactly 60000 has passed, not just after it.
    now += 60000;
    EXPECT_FALSE(list.Take("b", user, password));
    // Full: the oldest goes.
    list.Add("c", "u", "p");
    // The clock moves between the additions so that their ages differ: c at 60000, d at 60001, e
    // at 60002. With a capacity of 2, adding e pushes out c, while d can still be taken.
    ++now;
    list.Add("d", "u", "p");
    ++now;
    list.Add("e", "u", "p");
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_FALSE(list.Take("c", user, password));
    EXPECT_TRUE(list.Take("d", user, password));
}

// ---------------------------------------------------------------------------------------------------
// Against loopback clients

struct TProbe {
    // The server's events run on its own threads while the test reads, hence the atomic counter
    // and the lock around the list. Errors and exceptions go into one list, so a test need not
    // know which of the two events reported a failure.
    std::atomic<int> Connects{0};
    std::mutex Lock;
    std::vector<std::string> Errors;
    // Returns a copy made under the lock, so a test can search or print it while further errors
    // arrive.
    std::vector<std::string> ErrorsNow() {
        std::lock_guard<std::mutex> hold(Lock);
        return Errors;
    }
    // A client may see its connection end before the server has reported why, so the text is
    // waited for instead of being looked up once. It has to match a whole message.
    bool HasError(const std::string& aText) {
        return WaitFor([&] {
            auto e = ErrorsNow();
            return std::find(e.begin(), e.end(), aText) != e.end();
        });
    }
};

// The server stops (joining its connection threads) before it is freed. Its clients are gone by then
// (they are made after it), but the server's side of them may still be closing.
struct TStopAndFree {
    void operator()(TwynWSHTTPServer* aServer) const {
        aServer->SetActive(false);
        TObject::Free(aServer);
    }
};
using TServerPtr = std::unique_ptr<TwynWSHTTPServer, TStopAndFree>;

// The default handlers are set first and aSetUp runs after them, so a test can replace any of
// them. A test that sets its own OnConnect and still waits on the probe's counter has to raise it
// itself. An empty aSetUp is allowed, which lets table rows leave it out.
TServerPtr NewServer(TProbe& aProbe, int& aPort, const std::function<void(TwynWSHTTPServer&)>& aSetUp = {}) {
    TServerPtr s(new TwynWSHTTPServer(nullptr));
    s->SetNotifyEvents(neNoSync);
    aPort = test::FreeLoopbackPort();
    s->SetPort(aPort);
    s->OnConnect = [&aProbe](TwynWSConnection*) { ++aProbe.Connects; };
    s->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    s->OnError = [&aProbe](TwynWSConnection*, const std::string& aError) {
        std::lock_guard<std::mutex> hold(aProbe.Lock);
        aProbe.Errors.push_back(aError);
    };
    s->OnException = [&aProbe](TwynWSConnection*, Exception& E) {
        std::lock_guard<std::mutex> hold(aProbe.Lock);
        aProbe.Errors.push_back(E.Message());
    };
    if (aSetUp) aSetUp(*s);
    s->SetActive(true);
    return s;
}

// True once the server's connections hold aCount bytes read and not yet taken: the dispatcher keeps a
// head that is not complete in the connection's input buffer while it waits for the rest.
bool ServerHoldsUnread(TwynWSHTTPServer& aServer, size_t aCount) {
    // The sum goes over all connections of the server, so the number fits only while no other
    // connection holds unread bytes. The context list is locked while it is walked and released
    // before the comparison, on each try, so the server's threads can go on between two tries.
    return WaitFor([&] {
        TIdContextThreadList* contexts = aServer.GetTCPServer()->Contexts();
        size_t held = 0;
        for (TIdContext* context : contexts->LockList())
            if (TIdTCPConnection* tcp = context->Connection(); tcp && tcp->IOHandler())
                held += tcp->IOHandler()->InputBuffer().Size();
        contexts->UnlockList();
        return held == aCount;
    });
}

// A masked text frame as a client sends it.
std::string ClientText(const std::string& aText) {
    // 0x81 is a final text frame, and the second byte holds the mask bit and the length, so a text
    // may have at most 125 bytes here. The mask is 1, 2, 3, 4: "hi" becomes 81 82 01 02 03 04
    // followed by "ik", since 'h' xor 1 is 'i' and 'i' xor 2 is 'k'.
    std::string f{char(0x81), char(0x80 | aText.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < aText.size(); ++i)
        f += char(aText[i] ^ "\x01\x02\x03\x04"[i % 4]);
    return f;
}

TEST(Dispatch, UpgradeEchoesAndHeadsSplitInTwoStillUpgrade) {
    // Both I/O models must behave alike, so each step runs once per model against a server of its
    // own, and the model's number is added to the messages.
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        TProbe probe;
        int port = 0;
        auto server =
            NewServer(probe, port, [&](TwynWSHTTPServer& s) { s.IOHandlerOptions().IOHandlerType = kind; });
        {
            TClient c(port);
            ASSERT_TRUE(c.Send(kUpgrade + "\r\n"));
            const std::string answer = c.ReadUntil("\r\n\r\n");
            EXPECT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << answer;
            EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                      std::string::npos);
            c.Send(ClientText("hi"));
            // The server's frames are not masked, so the echo is the two header bytes followed by
            // the plain text. The length is given to make the comparison cover the four bytes
            // exactly.
            EXPECT_EQ(c.ReadUntil("hi"), std::string("\x81\x02hi", 4));
        }
        {
            // The head in two writes, the second once the server holds the first, and a frame right
            // behind the head. An answer to the first part alone would come before the 101.
            TClient c(port);
            // Forty bytes are the request line with 20, the Host line with 17 and the first 3 of
            // "Upgrade". The cut falls inside a field name, where nothing can be decided yet.
            ASSERT_TRUE(c.Send(kUpgrade.substr(0, 40)));
            ASSERT_TRUE(ServerHoldsUnread(*server, 40)) << kind;
            ASSERT_TRUE(c.Send(kUpgrade.substr(40) + "\r\n" + ClientText("two")));
            const std::string answer = c.ReadUntil("two");
            EXPECT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << kind << answer;
            EXPECT_NE(answer.find(std::string("\x81\x03two", 5)), std::string::npos) << kind;
        }
        // The counter is raised on a server thread and may lag behind the answer the client has
        // already read. Waiting for 2 covers the connection of each block above.
        EXPECT_TRUE(WaitFor([&] { return probe.Connects.load() == 2; })) << kind;
        EXPECT_TRUE(probe.ErrorsNow().empty()) << kind;
    }
}

TEST(Dispatch, RowsOverRawInputs) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    // The zero byte is added as a string of its own, because inside the literal it would end the
    // text there. The answer has to match up to and including the line break behind it.
    const std::string policy = "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
                               "</cross-domain-policy>" +
                               std::string(1, '\0') + "\r\n";
    struct Case {
        const char* Name;
        std::function<void(TwynWSHTTPServer&)> SetUp;
        std::string Send;
        std::string Expect; // the answer begins with it ("" : nothing at all)
        // False means that the close is not checked, not that the connection must stay open.
        bool Closed;        // the server closes after it
    } cases[] = {
        {"plain HTTP", {}, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 ", true},
        {"session request while session authentication is off",
         {},
         "GET /wyn/req/auth/session/u/p HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 ",
         true},
        {"flash off", {}, "<policy-file-request/>" + std::string(1, '\0'), "", true},
        {"flash on", [](TwynWSHTTPServer& s) { s.FallBack().Flash().Enabled = true; },
         "<policy-file-request/>" + std::string(1, '\0'), policy, false},
        {"event stream off", {}, "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", "", true},
        {"preface with HTTP/2 off", {}, preface, "", true},
        // SETTINGS: a frame of type 4 on stream 0.
        {"preface alone", [](TwynWSHTTPServer& s) { s.HTTP2Options().Enabled = true; }, preface,
         std::string("\x00\x00", 2), false},
        {"garbage", {}, "\x01\x02\x03 nothing known", "", true},
    };
    for (const Case& c : cases) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, c.SetUp);
        TClient client(port);
        ASSERT_TRUE(client.Send(c.Send)) << c.Name;
        // For these rows the end of the connection is the whole expectation, so there is no answer
        // to compare and the loop goes to the next row.
        if (c.Expect.empty()) {
            EXPECT_TRUE(client.ClosedByPeer()) << c.Name;
            continue;
        }
        // At least as many bytes as expected are read and their beginning is compared, so a row
        // may give just the start of an answer. For the lone preface that is two zero bytes, the
        // upper part of a SETTINGS frame's length: the server speaks first, without waiting for
        // the peer's settings.
        const std::string got = client.ReadAtLeast(c.Expect.size());
        EXPECT_EQ(got.substr(0, c.Expect.size()), c.Expect) << c.Name << ": " << got;
        if (c.Closed) {
            EXPECT_TRUE(client.ClosedByPeer()) << c.Name;
        }
    }
}

TEST(Dispatch, PrefaceWithSettingsInOneWriteIsAnsweredAtOnce) {
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, [](TwynWSHTTPServer& s) { s.HTTP2Options().Enabled = true; });
    TClient c(port);
    const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    // Preface and SETTINGS arrive in one read, so the bytes behind the preface must be handed on
    // to the HTTP/2 side. If they were dropped, the acknowledgement awaited below would not come.
    ASSERT_TRUE(c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings));
    // Our SETTINGS, then the acknowledgement of theirs (type 4, flag 1).
    const std::string ack("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
    const std::string got = c.ReadUntil(ack);
    EXPECT_NE(got.find(ack), std::string::npos);
    // A frame header is 3 bytes of length, then the type, then the flags. Bytes 3 and 4 being 4
    // and 0 mean that the server's own SETTINGS came first and not the acknowledgement, which has
    // flag 1.
    EXPECT_EQ(got.substr(3, 2), std::string("\x04\x00", 2));
}

TEST(Dispatch, ASilentPeerIsLetGoAfterReadEmptySourcePasses) {
    for (int32_t passes : {0, 3}) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) { s.ReadEmptySource = passes; });
        TClient c(port);
        ASSERT_TRUE(c.Ok());
        // With 0 the connection waits for its request until the head time-out (10 s here).
        EXPECT_EQ(c.ClosedByPeer(passes == 0 ? 300 : 10000), passes != 0) << passes;
        // Being left open is not enough: after its silence the connection must still take a
        // complete upgrade and answer it with 101.
        if (passes == 0) {
            ASSERT_TRUE(c.Send(kUpgrade + "\r\n"));
            EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
        }
    }
}

const char* ModelName(TwsIOHandler aKind) {
    return aKind == iohIOCP ? "completion port" : "thread per connection";
}

// The connections the inner server holds now.
int ContextsOf(TwynWSHTTPServer& aServer) {
    return aServer.GetTCPServer()->Contexts()->Count();
}

// A short head time-out; the bound each close is waited for lies far above it and below the old
// dispatcher's own five-second wait for a head, so the test fails where nothing ends the connection.
constexpr int kShortHeadTimeout = 200;
constexpr int kCloseBound = 4000;

// aCheck against a server set up by aSetUp, on each I/O model; afterwards the server holds no
// connection any more.
void OnEachModel(const std::function<void(TwynWSHTTPServer&)>& aSetUp,
                 const std::function<void(int)>& aCheck) {
    // The check is given the port alone, so its clients live inside it and are closed when it
    // returns. After that the inner server has to come down to zero connections; one that stays
    // behind fails the test even if the check itself passed.
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        SCOPED_TRACE(ModelName(kind));
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            s.IOHandlerOptions().IOHandlerType = kind;
            aSetUp(s);
        });
        aCheck(port);
        EXPECT_TRUE(WaitFor([&] { return ContextsOf(*server) == 0; }));
    }
}

TEST(DispatchDeadline, SilentConnectionsAndHalfSentHeadsEndAtTheHeadTimeOut) {
    // The limits belong to the inner TCP server and are set before it starts. The head time-out is
    // 200 against a bound of 4000 for each close, which leaves room for a slow machine.
    OnEachModel([](TwynWSHTTPServer& s) { s.GetTCPServer()->Limits.HeadTimeout = kShortHeadTimeout; },
                [](int port) {
                    // The two clients stand for the two ways a head stays away: one sends nothing,
                    // the other stops before the empty line. Both are opened first, so their time
                    // runs side by side.
                    TClient silent(port), half(port);
                    ASSERT_TRUE(silent.Ok() && half.Ok());
                    ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: a\r\n"));
                    EXPECT_TRUE(silent.ClosedByPeer(kCloseBound));
                    EXPECT_TRUE(half.ClosedByPeer(kCloseBound));
                    // A request that comes whole in time is still served on a fresh connection.
                    TClient normal(port);
                    ASSERT_TRUE(normal.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
                    EXPECT_EQ(normal.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 ", 0), 0u);
                });
}

TEST(DispatchDeadline, TheInnerServersTimeOutsFireOnEitherModel) {
    OnEachModel(
        [](TwynWSHTTPServer& s) {
            // Keep-alive is what makes the idle case possible: without it the connection would end
            // after its answer, and the test could not tell the idle time-out from an ordinary
            // close.
            s.SetKeepAlive(true);
            s.GetTCPServer()->Limits.IdleTimeout = kShortHeadTimeout;
            // The refused connection reads what still comes for this long before it closes.
            s.GetTCPServer()->Limits.LingerTimeout = 50;
        },
        [](int port) {
            // A body that stops coming: 408, then the connection ends.
            TClient stalled(port);
            // Ten bytes of an announced 60000000 are sent, so the body can never become complete.
            // This client gets a 408 before the close, unlike a connection whose head never came.
            ASSERT_TRUE(
                stalled.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 60000000\r\n\r\n0123456789"));
            EXPECT_EQ(stalled.ReadUntil("\r\n\r\n", kCloseBound).rfind("HTTP/1.1 408 ", 0), 0u);
            EXPECT_TRUE(stalled.ClosedByPeer(kCloseBound));
            // A kept-alive connection that sends nothing more after its answer ends at the idle time-out.
            TClient idle(port);
            ASSERT_TRUE(idle.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
            EXPECT_EQ(idle.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 ", 0), 0u);
            EXPECT_TRUE(idle.ClosedByPeer(kCloseBound));
        });
}

TEST(Dispatch, UnknownProtocolAcceptedBecomesARawConnection) {
    TProbe probe;
    int port = 0;
    std::atomic<int> asked{0};
    auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
        // The handler is asked for bytes that fit none of the known beginnings. Setting aAccept
        // makes the server keep the connection and report it through OnConnect; refusing is what
        // happens without a handler, as the garbage row of the raw inputs shows.
        s.OnUnknownProtocol = [&](TwynWSConnection*, bool& aAccept) {
            ++asked;
            aAccept = true;
        };
    });
    TClient c(port);
    ASSERT_TRUE(c.Send("\x05\x01raw"));
    EXPECT_TRUE(WaitFor([&] { return probe.Connects.load() == 1; }));
    EXPECT_EQ(asked.load(), 1);
    // Nothing is answered to the raw bytes, so the check is that the connection is still open
    // after 200 ms.
    EXPECT_FALSE(c.ClosedByPeer(200));
}

TEST(Dispatch, EventStreamSendsRetryInMillisecondsAndTheGuidTwice) {
    TProbe probe;
    int port = 0;
    TwynWSConnection* seen = nullptr;
    std::mutex lock;
    auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
        s.FallBack().ServerSentEvents().Enabled = true;
        // This replaces the handler NewServer has set, so it counts the connection itself. The
        // pointer is stored under the same lock the test takes after the counter has reached 1, so
        // it is seen set by then.
        s.OnConnect = [&](TwynWSConnection* c) {
            std::lock_guard<std::mutex> hold(lock);
            seen = c;
            ++probe.Connects;
        };
    });
    TClient c(port);
    ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: a\r\nAccept: text/event-stream\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return probe.Connects.load() == 1; }));
    std::string guid;
    {
        std::lock_guard<std::mutex> hold(lock);
        guid = seen->Guid();
    }
    const std::string tail = "data: " + guid + "\r\n\r\ndata: " + guid + "\r\n\r\n";
    const std::string got = c.ReadUntil(tail);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u) << got;
    // The pieces must follow one another without a gap: the empty line that ends the head, the
    // retry event, then two events with the same Guid. A byte between them fails the search, even
    // if each piece came.
    EXPECT_NE(got.find("\r\n\r\nretry: 3000\r\n\r\n" + tail), std::string::npos) << got;
}

// A refused upgrade is answered with its status and then closed; only an authentication refusal ends
// the connection without an answer.
TEST(Dispatch, HandshakeFailuresAreAnsweredWithTheirStatus) {
    // The text has no empty line at its end. Each row adds the fields it wants and then the final
    // "\r\n", so a row can leave out one field or spoil it while the rest stays valid.
    const std::string head = "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    // A good key is 24 characters that decode to 16 bytes. Its last group is "ZQ=="; a row below
    // uses "ZR==", which differs just in bits that a decoder throws away, and it must be refused
    // all the same.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string Request, Error, Answer; // Answer: the status line and headers the answer starts with
        std::function<void(TwynWSHTTPServer&)> SetUp;
    } cases[] = {
        {head + "Origin: http://evil\r\n" + key + v13 + "\r\n", "Origin http://evil not allowed",
         "HTTP/1.1 403 Forbidden\r\n",
         [](TwynWSHTTPServer& s) { s.SecurityOptions().OriginsAllowed = "http://good*"; }},
        {head + v13 + "\r\n", "Error Decoding Header: WebSocket-Key", "HTTP/1.1 400 Bad Request\r\n", {}},
        {head + "Sec-WebSocket-Key: k\r\n" + v13 + "\r\n",
         "Error Decoding Header: WebSocket-Key",
         "HTTP/1.1 400 Bad Request\r\n",
         {}},
        {head + "Sec-WebSocket-Key: \r\n" + v13 + "\r\n",
         "Error Decoding Header: WebSocket-Key",
         "HTTP/1.1 400 Bad Request\r\n",
         {}},
        // 17 bytes, and a last character whose low bits would be lost.
        {head + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQE=\r\n" + v13 + "\r\n",
         "Error Decoding Header: WebSocket-Key",
         "HTTP/1.1 400 Bad Request\r\n",
         {}},
        {head + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n" + v13 + "\r\n",
         "Error Decoding Header: WebSocket-Key",
         "HTTP/1.1 400 Bad Request\r\n",
         {}},
        {head + key + "Sec-WebSocket-Version: 12\r\n\r\n",
         "Error Decoding Header: WebSocket-Version",
         "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n",
         {}},
        {head + key + "\r\n",
         "Error Decoding Header: WebSocket-Version",
         "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n",
         {}},
        {head + key + v13 + "\r\n", "Authentication Denied", "",
         [](TwynWSHTTPServer& s) { s.Authentication().Enabled = true; }},
    };
    for (const Case& c : cases) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, c.SetUp);
        TClient client(port);
        ASSERT_TRUE(client.Send(c.Request));
        // The server's own report is awaited before the answer is read, so each row proves the
        // reason of the refusal as well as its status.
        EXPECT_TRUE(probe.HasError(c.Error)) << c.Error;
        // The refusal ends the connection: what came before the close is all there is.
        const std::string got = client.ReadToClose();
        EXPECT_TRUE(client.Closed()) << c.Error;
        if (c.Answer.empty())
            EXPECT_EQ(got, "") << c.Error;
        else
            EXPECT_EQ(got.rfind(c.Answer, 0), 0u) << c.Error << ": " << got;
        // A refused upgrade must not reach OnConnect. The connection has ended by now, so a late
        // call would already be counted.
        EXPECT_EQ(probe.Connects.load(), 0) << c.Error;
    }
}

// A head longer than MaxReadBufferSize is answered 431 and closed, upgrade or not: none of it is
// taken as a request, nor its rest as frames.
TEST(Dispatch, AHeadLongerThanTheReadBufferIsAnswered431) {
    const std::string upgrade =
        "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // The same oversized head is sent as an upgrade and as a plain page request. The rule applies
    // before the kind of request matters, so both have to get the same bytes.
    for (const std::string& start : {upgrade, std::string("GET /page HTTP/1.1\r\nHost: a\r\n")}) {
        TProbe probe;
        int port = 0;
        // The filler alone has 8192 bytes, twice this limit, so the head passes it no matter how
        // the bytes are split into reads.
        auto server = NewServer(probe, port, [](TwynWSHTTPServer& s) { s.MaxReadBufferSize = 4096; });
        TClient client(port);
        ASSERT_TRUE(client.Send(start + "X-Filler: " + std::string(8192, 'a') + "\r\n\r\n"));
        const std::string got = client.ReadToClose();
        // The whole output is compared, not its beginning: a second answer, made from the rest of
        // the head, would show up here.
        EXPECT_EQ(
            got,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            << start.substr(0, 10);
        EXPECT_TRUE(client.Closed());
        EXPECT_EQ(probe.Connects.load(), 0);
    }
}

// An offer with no sub-protocol in common is upgraded without one; with one in common, that one.
TEST(Dispatch, SubProtocolOfferIsUpgradedWithOneOrNone) {
    for (const std::string ours : {"", "b"}) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            // With the empty name nothing is registered, and the answer must leave the protocol
            // field out altogether. With "b" the offer "a, b" has one protocol in common, and that
            // one is named.
            if (!ours.empty()) s.RegisterProtocol(ours);
        });
        TClient client(port);
        ASSERT_TRUE(
            client.Send("GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Protocol: a, b\r\n\r\n"));
        const std::string got = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got;
        if (ours.empty())
            EXPECT_EQ(got.find("Sec-WebSocket-Protocol"), std::string::npos) << got;
        else
            EXPECT_NE(got.find("Sec-WebSocket-Protocol: b\r\n"), std::string::npos) << got;
        EXPECT_TRUE(WaitFor([&] { return probe.Connects.load() == 1; })) << ours;
    }
}

TEST(Dispatch, Hixie76AnswersWithTheKeyBytesAndEitherKindCanBeSwitchedOff) {
    // The head ends with its empty line but has no key bytes. Rows append them, and the row that
    // sends this text unchanged is told apart by that below and gets the bytes in a second write.
    const std::string hixie =
        "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
        "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n";
    struct Case {
        bool Hixie76, RFC6455;
        std::string Request, Answer;
        bool Connected;
    } cases[] = {
        {true, true, hixie + "^n:ds[4U", "8jKS'y:G*Co,Wxa-", true},
        // The key bytes in a write of their own.
        {true, true, hixie, "8jKS'y:G*Co,Wxa-", true},
        {false, true, hixie + "^n:ds[4U", "", false},
        {true, false, kUpgrade + "\r\n", "", false},
    };
    for (const Case& c : cases) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            // Each kind has its own switch. A request of the kind that is off must be closed
            // without a connection being reported, while the other kind stays on in both of those
            // rows.
            s.Specifications().Drafts().Hixie76 = c.Hixie76;
            s.Specifications().RFC6455 = c.RFC6455;
        });
        TClient client(port);
        ASSERT_TRUE(client.Send(c.Request));
        if (c.Request == hixie) {
            // The key bytes once the server holds the head and waits for them; an answer without them
            // would come before the 101.
            ASSERT_TRUE(ServerHoldsUnread(*server, hixie.size()));
            client.Send("^n:ds[4U");
        }
        if (c.Connected) {
            const std::string got = client.ReadUntil(c.Answer);
            EXPECT_EQ(got.rfind("HTTP/1.1 101 WebSocket Protocol Handshake\r\n", 0), 0u) << got;
            EXPECT_NE(got.find("Sec-WebSocket-Location: ws://example.com/demo\r\n"), std::string::npos)
                << got;
            // Reading stopped when the answer was found, so it has to be the last 16 bytes, right
            // behind the head. Anything the server had put after it in the same read would move it
            // forward and fail.
            EXPECT_EQ(got.substr(got.size() - 16), c.Answer);
            EXPECT_TRUE(WaitFor([&] { return probe.Connects.load() == 1; }));
        } else {
            EXPECT_TRUE(client.ClosedByPeer());
            EXPECT_EQ(probe.Connects.load(), 0);
        }
    }
}

TEST(DispatchInterop, CurlReadsTheEventStream) {
    WYN_REQUIRE_TOOL("curl");
    TProbe probe;
    int port = 0;
    std::mutex lock;
    std::string guid;
    auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
        s.FallBack().ServerSentEvents().Enabled = true;
        s.OnConnect = [&](TwynWSConnection* c) {
            std::lock_guard<std::mutex> hold(lock);
            guid = c->Guid();
        };
    });
    // The -N switches off curl's output buffering. The stream does not end by itself, so buffered
    // events could stay unseen while the test waits for them in the log.
    test::PeerProcess curl({"curl", "-N", "-s", "-H", "Accept: text/event-stream",
                            "http://127.0.0.1:" + std::to_string(port) + "/e"});
    ASSERT_TRUE(curl.WaitForLog("retry: 3000\r\n\r\n")) << curl.Log();
    std::string id;
    {
        std::lock_guard<std::mutex> hold(lock);
        id = guid;
    }
    EXPECT_TRUE(curl.WaitForLog("data: " + id + "\r\n\r\ndata: " + id + "\r\n\r\n")) << curl.Log();
}

TEST(DispatchInterop, NghttpReachesThePrefacePath) {
    WYN_REQUIRE_TOOL("nghttp");
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, [](TwynWSHTTPServer& s) { s.HTTP2Options().Enabled = true; });
    // The -n discards what is downloaded and -v prints the frames. The first pattern is the
    // server's SETTINGS, the second, with length 0 and flag 1, its acknowledgement of the
    // client's.
    test::PeerProcess nghttp({"nghttp", "-nv", "http://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_TRUE(nghttp.WaitForLog("recv SETTINGS frame <length=")) << nghttp.Log();
    EXPECT_TRUE(nghttp.WaitForLog("recv SETTINGS frame <length=0, flags=0x01")) << nghttp.Log();
}

TEST(DispatchInterop, PythonH2OpensAnExtendedConnectStream) {
    struct Case {
        const char* Name;
        bool ConnectProtocol;
        std::function<void(TwynWSHTTPServer&)> SetUp;
        std::vector<std::string> Args;
        std::vector<std::string> Expect;
        // Words that must not occur anywhere in the output. A stream that ends alone is shown this
        // way: GOAWAY or CLOSED would mean that the whole HTTP/2 connection went down with it.
        std::vector<std::string> Absent = {};
        std::string Error = {}; // the one failure the server reports
    } cases[] = {
        {"sub-protocol",
         true,
         [](TwynWSHTTPServer& s) { s.OnTCPConnect = [](TwynWSConnection* c, bool&) { c->Protocol = "b"; }; },
         {"--protocols", "a, b", "--send", ""},
         {"CONNECT-PROTOCOL 1", "STATUS 200", "HEADER sec-websocket-protocol: b"}},
        {"echo", true, {}, {"--send", "over h2"}, {"STATUS 200", "ECHO over h2"}},
        // Whatever else the connection carries, an answer goes on its request's stream.
        {"a built-in file beside the socket",
         true,
         {},
         {"--send", "over h2", "--get", "/wynWebSockets.js"},
         {"STATUS 200", "ECHO over h2", "GET 200"}},
        // The closing handshake ends the stream alone: the HTTP/2 connection lives on.
        {"closing handshake",
         true,
         {},
         {"--send", "bye", "--close"},
         {"ECHO bye", "WS-CLOSE 1000", "STREAM-ENDED"},
         {"GOAWAY", "CLOSED"}},
        // The heartbeat pings the stream's WebSocket; unanswered, its stream alone is reset.
        {"heartbeat",
         true,
         [](TwynWSHTTPServer& s) {
             // The peer is told to stay idle and not to answer the ping. The expected outcome is a
             // reset of its stream with code 8, CANCEL, while a GET on the same connection still
             // gets its 200.
             s.HeartBeat().Enabled = true;
             s.HeartBeat().Interval = 1;
             s.HeartBeat().Timeout = 1;
         },
         {"--send", "beat", "--idle", "--get", "/wynWebSockets.js"},
         {"ECHO beat", "PING", "RESET 8", "GET 200"},
         {"GOAWAY", "CLOSED"},
         "HeartBeat Timeout exceeded."},
        {"not offered", false, {}, {}, {"CONNECT-PROTOCOL 0", "STATUS 501"}},
        {"no credentials", true, Users, {}, {"STATUS 403"}},
        {"Basic credentials",
         true,
         Users,
         {"--header", "authorization", "Basic " + EncodeBase64String("alice:se:cr/et?", true)},
         {"STATUS 200", "ECHO hello"}},
    };
    for (const Case& c : cases) {
        TProbe probe;
        int port = 0;
        // The row's own settings come last and may override the two above. A row without
        // credentials expects a 403 on its stream, whereas over HTTP/1.1 an authentication refusal
        // closes the connection without an answer.
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            s.HTTP2Options().Enabled = true;
            s.HTTP2Options().Settings().EnableConnectProtocol = c.ConnectProtocol;
            if (c.SetUp) c.SetUp(s);
        });
        std::vector<std::string> argv{test::SystemPython(), test::PeersDir() + "/h2_ws_connect.py",
                                      std::to_string(port)};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        const auto r = test::RunCommand(argv, {}, std::chrono::seconds(30));
        // The line break is part of what is searched for, so the text must stand at the end of an
        // output line. The absent words are searched for without it and are found in the middle of
        // a line too.
        for (const std::string& line : c.Expect)
            EXPECT_NE(r.Output.find(line + "\n"), std::string::npos) << c.Name << ": " << line << "\n"
                                                                     << r.Output;
        for (const std::string& word : c.Absent)
            EXPECT_EQ(r.Output.find(word), std::string::npos) << c.Name << ": " << word << "\n" << r.Output;
        const std::vector<std::string> errors = probe.ErrorsNow();
        if (!c.Error.empty()) {
            EXPECT_NE(std::find(errors.begin(), errors.end(), c.Error), errors.end()) << c.Name;
        }
        // An error other than the expected one fails the row. Where no error is expected, a single
        // report is enough to fail it.
        for (const auto& e : errors)
            if (e != c.Error) {
                ADD_FAILURE() << c.Name << ": " << e;
            }
    }
}

// Each extended CONNECT stream is a WebSocket connection of its own: 2, then 20 of them on one HTTP/2
// connection beside GETs; one closes and ends its stream alone, the others and the GETs go on. When
// the HTTP/2 connection goes, each of its WebSockets reports its end.
TEST(DispatchInterop, PythonH2CarriesManyWebSocketsBesideRequests) {
    struct Case {
        TwsIOHandler Kind;
        bool ServerCloses; // the server drops one socket from a thread of its own, not the peer
    };
    for (const Case& k :
         {Case{iohDefault, false}, Case{iohIOCP, false}, Case{iohDefault, true}, Case{iohIOCP, true}}) {
        const TwsIOHandler kind = k.Kind;
        SCOPED_TRACE(k.ServerCloses ? "server closes" : "peer closes");
        // Handlers run on server threads and add to these containers, so the shared ones are
        // guarded by the lock declared with them. The threads collected here are joined further
        // down, before the test's variables go away.
        std::vector<std::thread> closers;
        TProbe probe;
        int port = 0;
        std::mutex lock;
        std::set<std::string> connected;
        std::vector<std::pair<std::string, int32_t>> ended;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            s.IOHandlerOptions().IOHandlerType = kind;
            s.HTTP2Options().Enabled = true;
            s.HTTP2Options().Settings().EnableConnectProtocol = true;
            s.OnConnect = [&](TwynWSConnection* c) {
                std::lock_guard<std::mutex> hold(lock);
                connected.insert(c->Guid());
            };
            s.OnDisconnect = [&](TwynWSConnection* c, int32_t aCode) {
                std::lock_guard<std::mutex> hold(lock);
                ended.emplace_back(c->Guid(), aCode);
            };
            s.OnMessage = [&](TwynWSConnection* c, const std::string& aText) {
                if (aText != "close me") {
                    c->WriteData(aText);
                    return;
                }
                // From another thread than the HTTP/2 connection's reader (CleanDisconnect off: an abort).
                std::lock_guard<std::mutex> hold(lock);
                // The new thread owns a strong reference, so the connection stays alive until
                // Disconnect has been called, even if the server lets go of it first. The
                // handler's lock is not held by that thread, so the OnDisconnect handler can take
                // it.
                closers.emplace_back([keep = c->weak_from_this().lock()] { keep->Disconnect(1000); });
            };
        });
        std::vector<std::string> argv{test::SystemPython(), test::PeersDir() + "/h2_ws_many.py",
                                      std::to_string(port)};
        if (k.ServerCloses) argv.push_back("--server-closes");
        const auto r = test::RunCommand(argv, {}, std::chrono::seconds(60));
        EXPECT_EQ(r.ExitCode, 0) << kind << "\n" << r.Output;
        // Two sockets are opened first and the number then grows to 20; after one has been closed,
        // 19 still echo. Each entry contains its line break, which keeps "OPEN 2" from being found
        // in "OPEN 20".
        std::vector<std::string> lines{"OPEN 2\n",    "ECHOED 2\n",  "OPEN 20\n",
                                       "ECHOED 20\n", "ECHOED 19\n", "DONE\n"};
        // The peer's close is answered and ends the stream; the server's abort resets it (CANCEL).
        if (k.ServerCloses)
            lines.push_back("RESET 8\n");
        else
            lines.insert(lines.end(), {"WS-CLOSE 1000\n", "STREAM-ENDED\n"});
        for (const std::string& line : lines)
            EXPECT_NE(r.Output.find(line), std::string::npos) << kind << ": " << line << r.Output;
        // Three GETs of the built-in library, each whole.
        size_t gets = 0;
        for (size_t at = r.Output.find("GET 200 "); at != std::string::npos;
             at = r.Output.find("GET 200 ", at + 1))
            ++gets;
        EXPECT_EQ(gets, 3u) << kind << r.Output;
        // The peer has already exited, but the ends are reported by server threads and may arrive
        // later. The lock is taken anew on each try, so the handler can add to the list between
        // them.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> hold(lock);
            return ended.size() == 20;
        })) << kind;
        // Joined before the lock is taken below. A closer can be inside Disconnect, whose
        // OnDisconnect handler needs that lock, and joining while holding it could wait for ever.
        for (std::thread& t : closers)
            t.join();
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(connected.size(), 20u) << kind;
        std::set<std::string> endedGuids;
        for (const auto& [guid, code] : ended)
            endedGuids.insert(guid);
        // Twenty reports were collected, and their Guids form the same set of 20 that connected.
        // So each connection reported its end exactly once, with none missing and none doubled.
        EXPECT_EQ(endedGuids, connected) << kind;
        // The one the peer closed reported its close code; the others ended with the connection.
        const auto closed1000 =
            std::count_if(ended.begin(), ended.end(), [](const auto& e) { return e.second == 1000; });
        // The code is checked where the peer closed with 1000. In the other variant the stream is
        // aborted, and the test demands no particular number of such codes.
        if (!k.ServerCloses) {
            EXPECT_EQ(closed1000, 1) << kind;
        }
        for (const auto& e : probe.ErrorsNow())
            ADD_FAILURE() << kind << ": " << e;
    }
}

// An event stream asked for on an HTTP/2 connection is served on its request's stream by a connection
// of its own: its head with the CORS answer, its Guid, the fall-back's XHR posts (on the same HTTP/2
// connection) and broadcasts reach it; a refused origin gets 403 on its stream; other requests go on.
TEST(DispatchInterop, PythonH2ReadsAnEventStreamThatTakesPostsAndBroadcasts) {
    TProbe probe;
    int port = 0;
    std::mutex lock;
    std::string guid;
    bool onStream = false;
    TwynWSHTTPServer* self = nullptr;
    auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
        // The message handler needs the server to broadcast, but the variable server is assigned
        // after NewServer has returned. The pointer is taken during the set-up, before any
        // connection can arrive.
        self = &s;
        s.HTTP2Options().Enabled = true;
        s.FallBack().ServerSentEvents().Enabled = true;
        s.SecurityOptions().OriginsAllowed = "http://allowed.test";
        s.OnConnect = [&](TwynWSConnection* c) {
            auto* sc = dynamic_cast<TwynWSConnectionServer*>(c);
            std::lock_guard<std::mutex> hold(lock);
            guid = c->Guid();
            // The type of the connection is recorded while it is alive: bound to a stream and with
            // the event transport. An event stream that took over the whole TCP connection would
            // leave this false.
            onStream = sc && sc->StreamBound() && sc->Transport() == trpSSE;
        };
        s.OnMessage = [&](TwynWSConnection* c, const std::string& aText) {
            c->WriteData(aText);
            self->Broadcast("broadcast " + aText);
        };
    });
    const auto r = test::RunCommand({test::SystemPython(), test::PeersDir() + "/h2_events.py",
                                     std::to_string(port), "http://allowed.test", "http://refused.test"},
                                    {}, std::chrono::seconds(30));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(onStream);
    // The expected GUID line is built from the value the server saw, so client and server must
    // mean the same connection. A posted message comes back twice, once as the echo and once as
    // the broadcast made from it.
    for (const std::string& line :
         {std::string("STATUS 200"), std::string("HEADER content-type: text/event-stream"),
          std::string("HEADER access-control-allow-origin: http://allowed.test"), "GUID " + guid,
          std::string("POST 200"), std::string("EVENT posted"), std::string("EVENT broadcast posted"),
          std::string("REFUSED 403"), std::string("GET 200"), std::string("DONE")})
        EXPECT_NE(r.Output.find(line + "\n"), std::string::npos) << line << "\n" << r.Output;
    for (const auto& e : probe.ErrorsNow())
        ADD_FAILURE() << e;
}

TEST(DispatchInterop, PythonWebsocketsClientOffersTwoSubProtocols) {
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, [](TwynWSHTTPServer& s) {
        // The sub-protocol is given to each connection as it arrives, before its upgrade is
        // answered. The client offers a and b, and the independent library on the other side has
        // to report b as the agreed one.
        s.OnTCPConnect = [](TwynWSConnection* c, bool&) { c->Protocol = "b"; };
        s.OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    });
    const std::string script =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "    async with websockets.connect(sys.argv[1], subprotocols=['a', 'b']) as ws:\n"
        "        print('PROTOCOL', ws.subprotocol)\n"
        "asyncio.run(main())\n";
    const auto r = test::RunCommand(
        {test::SystemPython(), "-c", script, "ws://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_NE(r.Output.find("PROTOCOL b"), std::string::npos) << r.Output;
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
}

// ---------------------------------------------------------------------------------------------------
// Authentication

std::string Upgrade(const std::string& aPath, const std::string& aExtra = {}) {
    // aExtra takes complete field lines, each with its own line break, since the text added behind
    // it is the empty line that ends the head. Left empty, the request is a plain valid upgrade.
    return "GET " + aPath +
           " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           aExtra + "\r\n";
}

void Users(TwynWSHTTPServer& s) {
    s.Authentication().Enabled = true;
    s.Authentication().Basic().Enabled = true;
    // The entry is name=password. The password contains a colon, a slash and a question mark, the
    // characters that separate the parts of Basic credentials and of a URL, so careless splitting
    // on either way makes the log-in fail.
    s.Authentication().AuthUsers().Add("alice=se:cr/et?");
}

// True when the request got the 101.
bool Switched(int aPort, const std::string& aRequest) {
    // Each call uses a connection of its own and drops it on return. A refusal without an answer
    // ends the read with nothing in hand, which compares unequal, so it counts as false and not as
    // an error.
    TClient c(aPort);
    c.Send(aRequest);
    return c.ReadUntil("\r\n\r\n", 5000).rfind("HTTP/1.1 101 ", 0) == 0;
}

TEST(ServerAuthentication, BasicAndURLCredentials) {
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, Users);
    const auto basic = [](const std::string& aCredentials) {
        return "Authorization: Basic " + EncodeBase64String(aCredentials, true) + "\r\n";
    };
    // The rows fix what is compared how: the user name matches in any case, the password exactly.
    // Credentials without a password, as Basic or in the path, are refused like a wrong one.
    struct Case {
        std::string Request;
        bool Switched;
    } cases[] = {
        {Upgrade("/", basic("alice:se:cr/et?")), true},
        {Upgrade("/", basic("ALICE:se:cr/et?")), true},
        {Upgrade("/", basic("alice:SE:CR/ET?")), false},
        {Upgrade("/", basic("alice")), false},
        {Upgrade("/"), false},
        {Upgrade("/wyn/auth/url/alice/se%3Acr%2Fet%3F"), true},
        {Upgrade("/wyn/auth/url/alice/wrong"), false},
        {Upgrade("/wyn/auth/url/alice"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Switched(port, c.Request), c.Switched) << c.Request;
}

TEST(ServerAuthentication, SessionIdWorksOnce) {
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, Users);
    {
        TClient c(port);
        c.Send("GET /wyn/req/auth/session/alice/wrong HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    }
    TClient c(port);
    // The password is percent-encoded, because its slash and question mark would otherwise end the
    // segment. The wrong password above gets a 404, and this request a 200 whose first body line
    // is the id.
    c.Send("GET /wyn/req/auth/session/alice/se%3Acr%2Fet%3F HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string answer = c.ReadToClose();
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    const std::string id = body.substr(0, body.find("\r\n"));
    ASSERT_EQ(id.size(), 32u) << body;
    // An unknown id of the right length is refused and must not use up the real one. That one then
    // works for a single upgrade, and the same request sent again fails.
    EXPECT_FALSE(Switched(port, Upgrade("/wyn/auth/session/" + std::string(32, 'A'))));
    EXPECT_TRUE(Switched(port, Upgrade("/wyn/auth/session/" + id)));
    EXPECT_FALSE(Switched(port, Upgrade("/wyn/auth/session/" + id)));
}

TEST(ServerAuthentication, ACloseCodeOtherThan1000AnswersThenCloses) {
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, [](TwynWSHTTPServer& s) {
        s.Authentication().Enabled = true;
        s.OnAuthentication = [](TwynWSConnection* c, const std::string&, const std::string&, bool&) {
            // The handler leaves the verdict alone and sets a close code. With a code other than
            // 1000 the refusal is told over WebSocket: the upgrade is answered and the close frame
            // follows at once.
            static_cast<TwynWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
        };
    });
    TClient c(port);
    c.Send(Upgrade("/"));
    const std::string got = c.ReadUntil(std::string("\x88\x02\x0f\xa1", 4));
    EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    // 0x88 is a close frame, 2 its length and 0x0fa1 the code 4001. It must be the last thing
    // read, right after the 101, and OnConnect must not have run.
    EXPECT_EQ(got.substr(got.size() - 4), std::string("\x88\x02\x0f\xa1", 4));
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(probe.Connects.load(), 0);
}

// An OAuth2 check of the tests' own: it says yes to the token "good".
class TFakeOAuth2 : public IwynServerOAuth2 {
public:
    std::atomic<int> Asked{0};
    // False leaves the request to the rest of the server, so this check judges tokens and serves
    // no pages of its own.
    bool DoProcessHTTP(TwynWSConnection*, TStringList*, IwynRequestAnswer&) override { return false; }
    bool IsOAuth2TokenValid(TwynWSConnection*, TStringList* aHeaders, IwynRequestAnswer&) override {
        // Counts the calls of this form alone, which gets the request's header lines. The form
        // below, which gets the bare token, leaves the counter as it is.
        ++Asked;
        return GetBearerToken(*aHeaders) == "good";
    }
    bool IsOAuth2TokenValid(TwynWSConnection*, const std::string& aToken) override {
        return aToken == "good";
    }
    bool IsOAuth2Unauthorized(TwynWSConnection*) override { return true; }
};

TEST(ServerAuthentication, AnAuthorizationServerJudgesAlone) {
    TFakeOAuth2 oauth;
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
        Users(s);
        // The server is given the address of a local object. It is declared before the server, so
        // it is still there while the server shuts down.
        s.Authentication().OAuth().SetOAuth2(&oauth);
    });
    EXPECT_FALSE(Switched(
        port, Upgrade("/", "Authorization: Basic " + EncodeBase64String("alice:se:cr/et?", true) + "\r\n")));
    EXPECT_TRUE(Switched(port, Upgrade("/", "Authorization: Bearer good\r\n")));
    // Both requests were put to the check, also the one with Basic credentials. Those would pass
    // against the user list, yet they were refused: once an authorization server is set, the list
    // no longer counts.
    EXPECT_EQ(oauth.Asked.load(), 2);
}

// Token checks of the tests' own that are components, as the library's are: freed, they are forgotten.
class TComponentJWT : public TComponent, public IwynServerJWTValidator {
public:
    TComponentJWT() : TComponent(nullptr) {}
    bool IsJWTTokenValid(TwynWSConnection*, TStringList* aHeaders) override {
        return GetBearerToken(*aHeaders) == "good";
    }
    bool IsJWTTokenValid(TwynWSConnection*, const std::string& aToken) override { return aToken == "good"; }
    bool IsJWTUnauthorized(TwynWSConnection*) override { return true; }
};

class TComponentOAuth2 : public TComponent, public TFakeOAuth2 {
public:
    TComponentOAuth2() : TComponent(nullptr) {}
};

TEST(ServerAuthentication, AFreedTokenCheckIsForgottenByTheServerAndItsCopies) {
    enum TRef { rJWT, rOAuth2, rProvider };
    // Returns the reference under test as an untyped pointer, so the three differently typed ones
    // can go through the same comparisons with null.
    const auto held = [](TwynWSAuthenticationServer_Options& a, TRef aRef) -> const void* {
        if (aRef == rJWT) return a.JWT().JWT();
        return aRef == rOAuth2 ? a.OAuth().OAuth2() : a.OAuth().OAuth2Provider();
    };
    for (TRef ref : {rJWT, rOAuth2, rProvider}) {
        SCOPED_TRACE(ref == rJWT ? "JWT" : ref == rOAuth2 ? "OAuth2" : "OAuth2 provider");
        auto* jwt = ref == rJWT ? new TComponentJWT : nullptr;
        auto* oauth = ref == rJWT ? nullptr : new TComponentOAuth2;
        // One of the two objects exists in each round, and it is freed through this common base.
        // Both are made on the heap because the test itself ends their life in the middle of a
        // round.
        TComponent* check = jwt ? static_cast<TComponent*>(jwt) : oauth;
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            s.Authentication().Enabled = true;
            if (ref == rJWT) s.Authentication().JWT().SetJWT(jwt);
            if (ref == rOAuth2) s.Authentication().OAuth().SetOAuth2(oauth);
            if (ref == rProvider) s.Authentication().OAuth().SetOAuth2Provider(oauth);
        });
        TOwned<TwynWSHTTPServer> copy(new TwynWSHTTPServer(nullptr));
        // The copied options refer to the same check object and do not duplicate it. There are now
        // two holders, and both have to be told when it goes.
        copy->SetAuthentication(server->Authentication());
        ASSERT_NE(held(copy->Authentication(), ref), nullptr);
        EXPECT_TRUE(Switched(port, Upgrade("/", "Authorization: Bearer good\r\n")));
        // The server is still running here. If it kept the pointer, the next upgrade would call
        // into a freed object; instead the pointer must be null, and the token that was good a
        // moment ago is refused.
        TObject::Free(check);
        EXPECT_EQ(held(server->Authentication(), ref), nullptr);
        EXPECT_EQ(held(copy->Authentication(), ref), nullptr);
        // Without a check the token proves nothing, and nothing freed is asked.
        EXPECT_FALSE(Switched(port, Upgrade("/", "Authorization: Bearer good\r\n")));
    }
}

// An authorization server of the tests' own that claims POSTs to /token and answers what the body was.
class TFakeTokenEndpoint : public TFakeOAuth2 {
public:
    bool DoProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders, IwynRequestAnswer&) override {
        // False means that the request is not claimed. Only a POST to this path is answered here.
        if (GetPOSTRequestPath(*aHeaders) != "/token") return false;
        std::string body;
        bool after = false;
        // The list holds the head, one empty line and then the body. A line is added before it is
        // tested for being empty, so the separator itself is not taken as body. The body's lines
        // are joined without their breaks.
        for (int i = 0; i < aHeaders->Count(); ++i) {
            if (after) body += (*aHeaders)[i];
            if ((*aHeaders)[i].empty()) after = true;
        }
        static_cast<TwynWSConnectionServer*>(aConnection)->SendResponseHTTP("body " + body, "text/plain");
        return true;
    }
};

TEST(ServerAuthentication, AnAuthorizationServerGetsThePostWithItsBody) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    TFakeTokenEndpoint oauth;
    TProbe probe;
    int port = 0;
    // TLS and an OAuth2 object together are what this test uses to have the token endpoint
    // offered. The server has to hold the request until the announced 11 bytes of "grant=x&y=z"
    // are there, since the body follows in a later write.
    auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
        UseCertificate(s);
        s.Authentication().Enabled = true;
        s.Authentication().OAuth().SetOAuth2(&oauth);
    });
    // The body comes in a write of its own, after a pause.
    const std::string script =
        "import socket, ssl, sys, time\n"
        "c = ssl.create_default_context(cafile=sys.argv[2])\n"
        "s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))), "
        "server_hostname='localhost')\n"
        "s.sendall(b'POST /token HTTP/1.1\\r\\nHost: a\\r\\nContent-Length: 11\\r\\n\\r\\n')\n"
        "time.sleep(0.05)\n"
        "s.sendall(b'grant=x&y=z')\n"
        "out = b''\n"
        "while True:\n"
        "    d = s.recv(4096)\n"
        "    if not d: break\n"
        "    out += d\n"
        "print(out.decode())\n";
    const auto r = test::RunCommand(
        {test::SystemPython(), "-c", script, std::to_string(port), test::CertFixtures().RootCert});
    EXPECT_EQ(r.Output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.Output;
    EXPECT_NE(r.Output.find("\r\n\r\nbody grant=x&y=z"), std::string::npos) << r.Output;
}

TEST(ServerAuthentication, UnknownSchemeGoesToItsEvent) {
    TProbe probe;
    int port = 0;
    std::string type, data;
    auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
        s.Authentication().Enabled = true;
        s.OnUnknownAuthentication = [&](TwynWSConnection*, const std::string& aType, const std::string& aData,
                                        std::string& aUser, std::string&, bool& aAuthenticated) {
            // The field is split at its first blank: "Custom let me in" gives the type "Custom"
            // and the data "let me in", with the later blanks kept. The handler's last argument
            // decides whether the upgrade goes through.
            type = aType;
            data = aData;
            aUser = "found";
            aAuthenticated = aData == "let me in";
        };
    });
    EXPECT_TRUE(Switched(port, Upgrade("/", "Authorization: Custom let me in\r\n")));
    // Checked before the second request, which would overwrite the data with "no". The 101 has
    // been received, so the handler has finished with these strings.
    EXPECT_EQ(type, "Custom");
    EXPECT_EQ(data, "let me in");
    EXPECT_FALSE(Switched(port, Upgrade("/", "Authorization: Custom no\r\n")));
}

TEST(ServerAuthentication, EventStreamIsRefusedWithoutCredentials) {
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, [](TwynWSHTTPServer& s) {
        Users(s);
        // The event stream is switched on, so the refusal below comes from the missing credentials
        // and not from a fall-back that is off, which would also end the connection.
        s.FallBack().ServerSentEvents().Enabled = true;
    });
    TClient c(port);
    c.Send("GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
    EXPECT_TRUE(probe.HasError("Authentication Denied"));
    // Refused without an answer: the connection ends with nothing written.
    EXPECT_EQ(c.ReadToClose(), "");
    EXPECT_TRUE(c.Closed());
}

// ---------------------------------------------------------------------------------------------------
// Our own client

void UseCertificate(TwynWSHTTPServer& s) {
    // Callers check that the fixtures were made before they come here, because the two paths are
    // taken as they are. The certificate file is the chain, the key that of the leaf.
    s.SSL = true;
    s.SSLOptions().CertFile = test::CertFixtures().Chain;
    s.SSLOptions().KeyFile = test::CertFixtures().LeafKey;
}

TEST(DispatchOwnClient, SessionFlowAndURLCredentialsWithSlashAndQuestionMark) {
    for (bool tls : {false, true}) {
        if (tls) {
            WYN_REQUIRE_TOOL("openssl");
            ASSERT_EQ(test::CertFixtures().Error, "");
        }
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            Users(s);
            if (tls) UseCertificate(s);
        });
        const std::string url =
            std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/app";
        for (bool session : {true, false}) {
            ClientProbe p;
            p.Client->SetURL(url);
            if (tls) {
                p.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
                p.Client->TLSOptions().VerifyCertificate = true;
            }
            auto& auth = p.Client->Authentication();
            auth.Enabled = true;
            // One of the two ways is on in each round. The session way first asks for an id and
            // then upgrades with it, and the URL way puts user and password into the path.
            auth.URL().Enabled = !session;
            auth.Session().Enabled = session;
            auth.User = "alice";
            auth.Password = "se:cr/et?";
            ASSERT_TRUE(p.Client->Connect(5000)) << tls << session << p.ExceptionText();
            p.Client->WriteData(std::string("ping"), 0);
            EXPECT_TRUE(p.WaitForText(1)) << tls << session;
            if (session) {
                const std::string id = auth.Session().ID;
                EXPECT_EQ(id.size(), 32u);
                // The id served its upgrade: presented again it is refused.
                if (!tls) {
                    EXPECT_FALSE(Switched(port, Upgrade("/wyn/auth/session/" + id)));
                }
            }
            EXPECT_TRUE(p.Client->Disconnect(5000));
        }
        // A wrong password is refused.
        ClientProbe wrong;
        wrong.Client->SetURL(url);
        wrong.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        wrong.Client->Authentication().Enabled = true;
        wrong.Client->Authentication().URL().Enabled = true;
        wrong.Client->Authentication().User = "alice";
        // Just the final question mark is missing. A server that cut the password at that
        // character would take this for the right one, so the refusal proves that the whole
        // password is compared.
        wrong.Client->Authentication().Password = "se:cr/et";
        EXPECT_FALSE(wrong.Client->Connect(5000)) << tls;
    }
}

TEST(DispatchOwnClient, WebSocketOverHTTP2OverTLS) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            UseCertificate(s);
            s.IOHandlerOptions().IOHandlerType = kind;
            s.HTTP2Options().Enabled = true;
            s.HTTP2Options().Settings().EnableConnectProtocol = true;
        });
        ClientProbe p;
        p.Client->SetURL("wss://127.0.0.1:" + std::to_string(port) + "/chat");
        // The client asks for WebSocket over HTTP/2, and the server has to have both HTTP/2 and
        // its extended CONNECT switched on to offer it.
        p.Client->Specifications().RFC8441 = true;
        p.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        p.Client->TLSOptions().VerifyCertificate = true;
        ASSERT_TRUE(p.Client->Connect(5000)) << kind << p.ExceptionText();
        auto* conn = dynamic_cast<TwynWSConnectionClient*>(p.Client->Connection().get());
        ASSERT_NE(conn, nullptr);
        // The echo alone would not tell which way it took. The transport says that the connection
        // runs on an HTTP/2 stream and not on an upgraded HTTP/1.1 connection.
        EXPECT_EQ(conn->Transport(), trpRFC8441) << kind;
        p.Client->WriteData(std::string("over a stream"), 0);
        ASSERT_TRUE(p.WaitForText(1)) << kind;
        EXPECT_EQ(p.Texts()[0], "over a stream");
        EXPECT_TRUE(WaitFor([&] { return probe.Connects.load() == 1; })) << kind;
        EXPECT_TRUE(p.Client->Disconnect(5000)) << kind;
        EXPECT_TRUE(probe.ErrorsNow().empty()) << kind;
    }
}

// A TLS connection's server side ended from three threads at once: the application's, its own (the
// peer goes) and a DisconnectAll's. The session is closed once, by the connection's own thread.
TEST(DispatchOwnClient, ATLSConnectionEndedFromSeveralThreadsAtOnce) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    for (TwsIOHandler kind : {iohDefault, iohIOCP}) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, [&](TwynWSHTTPServer& s) {
            UseCertificate(s);
            s.IOHandlerOptions().IOHandlerType = kind;
        });
        // The rounds share one server. Each starts after the one before has brought Count down to
        // 0, so index 0 is this round's connection, and the connect counter must have reached
        // round + 1 before it is fetched.
        for (int round = 0; round < 8; ++round) {
            ClientProbe p;
            p.Client->SetURL("wss://127.0.0.1:" + std::to_string(port) + "/chat");
            p.Client->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
            p.Client->TLSOptions().VerifyCertificate = true;
            ASSERT_TRUE(p.Client->Connect(5000)) << kind << p.ExceptionText();
            ASSERT_TRUE(WaitFor([&] { return probe.Connects.load() == round + 1; })) << kind;
            TwynWSConnectionServerPtr conn = server->GetConnectionByIndex(0);
            ASSERT_NE(conn, nullptr);
            // Both threads are started first and spin on this flag, so their calls fall close
            // together with the client's own close. Starting them one after another could let the
            // first finish before the second begins.
            std::atomic<bool> go{false};
            std::thread application([&] {
                while (!go.load())
                    std::this_thread::yield();
                conn->Disconnect();
            });
            std::thread stop([&] {
                while (!go.load())
                    std::this_thread::yield();
                server->DisconnectAll();
            });
            go = true;
            p.Client->Disconnect(5000); // whoever closes first, the client ends
            application.join();
            stop.join();
            // Done after the joins, because the application thread uses this pointer by reference.
            // The test gives up its own hold on the connection before it waits for the server to
            // have none left.
            conn.reset();
            ASSERT_TRUE(WaitFor([&] { return server->Count() == 0; })) << kind << " round " << round;
        }
    }
}

TEST(DispatchTLS, OneBytePerPassIsDroppedAfterReadStartSSLPasses) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, UseCertificate);
    // One byte inside TLS, then nothing: the server gives up on its own.
    const std::string script = "import socket, ssl, sys\n"
                               "c = ssl.create_default_context(cafile=sys.argv[2])\n"
                               "s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))), "
                               "server_hostname='localhost')\n"
                               "s.sendall(b'G')\n"
                               "s.settimeout(20)\n"
                               "try:\n"
                               "    print('READ', len(s.recv(100)))\n"
                               "except Exception as e:\n"
                               "    print('CLOSED', type(e).__name__)\n";
    const auto r = test::RunCommand(
        {test::SystemPython(), "-c", script, std::to_string(port), test::CertFixtures().RootCert});
    // The client may see an orderly end, a read of 0 bytes, or an exception, and either is
    // accepted. The server's own error, checked next, shows that it gave up on the start of the
    // connection.
    EXPECT_TRUE(r.Output.find("READ 0") != std::string::npos || r.Output.find("CLOSED") != std::string::npos)
        << r.Output;
    EXPECT_TRUE(probe.HasError("Error starting SSL connection.")) << r.Output;
}

// ---------------------------------------------------------------------------------------------------
// A standard client: the ws package of node

std::string NodeClient(int aPort, const std::string& aPath, const std::vector<std::string>& aArgs) {
    // Returns the text the client printed and leaves its exit code aside, so failures show up as
    // missing lines. The run is ended after 30 seconds at the latest.
    std::vector<std::string> argv{"node", test::PeersDir() + "/ws_server_client.js",
                                  "ws://127.0.0.1:" + std::to_string(aPort) + aPath};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    return test::RunCommand(argv, {}, std::chrono::seconds(30)).Output;
}

TEST(DispatchInterop, NodeWsClients) {
    WYN_REQUIRE_TOOL("node");
    // 70000 bytes are more than a 16-bit length can express, so the message needs the 64-bit form
    // of the frame length in both directions.
    const std::string big(70000, 'z');
    const std::string basic = "Authorization: Basic " + EncodeBase64String("alice:se:cr/et?", true);
    struct Case {
        const char* Name;
        std::function<void(TwynWSHTTPServer&)> SetUp;
        std::string Path;
        std::vector<std::string> Args;
        std::vector<std::string> Expect; // lines of the client's output, in order
    } cases[] = {
        {"echo and close",
         {},
         "/",
         {"--send", "hello", "--send", big},
         {"OPEN |", "MESSAGE hello", "MESSAGE 70000 x z", "CLOSE 1000"}},
        {"permessage-deflate with context takeover",
         [](TwynWSHTTPServer& s) { s.Extensions().PerMessage_Deflate().Enabled = true; },
         "/",
         {"--deflate", "--send", big, "--send", big},
         {"OPEN |permessage-deflate", "MESSAGE 70000 x z", "MESSAGE 70000 x z", "CLOSE 1000"}},
        {"sub-protocol among several offered",
         [](TwynWSHTTPServer& s) {
             // The server's side is a list here, "a,b", and the client offers "x,b". The one name
             // in both, b, has to come back to the client as the agreed protocol.
             s.OnTCPConnect = [](TwynWSConnection* c, bool&) { c->Protocol = "a,b"; };
         },
         "/",
         {"--protocols", "x,b"},
         {"OPEN b|", "CLOSE 1000"}},
        {"origin allowed",
         [](TwynWSHTTPServer& s) { s.SecurityOptions().OriginsAllowed = "http://good*"; },
         "/",
         {"--origin", "http://good.example", "--send", "o"},
         {"OPEN |", "MESSAGE o", "CLOSE 1000"}},
        {"origin refused",
         [](TwynWSHTTPServer& s) { s.SecurityOptions().OriginsAllowed = "http://good*"; },
         "/",
         {"--origin", "http://evil.example"},
         {"UNEXPECTED 403"}},
        {"no credentials", Users, "/", {}, {"ERROR ", "CLOSE 1006"}},
        {"basic credentials",
         Users,
         "/",
         {"--header", basic, "--send", "b"},
         {"OPEN |", "MESSAGE b", "CLOSE 1000"}},
        {"URL credentials",
         Users,
         "/wyn/auth/url/alice/se%3Acr%2Fet%3F",
         {"--send", "u"},
         {"OPEN |", "MESSAGE u", "CLOSE 1000"}},
        {"refused with 4001",
         [](TwynWSHTTPServer& s) {
             s.Authentication().Enabled = true;
             // The client sees this refusal as an opened socket that closes with 4001. A refusal
             // without a close code never opens, and the client reports 1006.
             s.OnAuthentication = [](TwynWSConnection* c, const std::string&, const std::string&, bool&) {
                 static_cast<TwynWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
             };
         },
         "/",
         {},
         {"OPEN |", "CLOSE 4001"}},
    };
    for (const Case& c : cases) {
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, c.SetUp);
        const std::string out = NodeClient(port, c.Path, c.Args);
        // The position moves behind each line found, so the lines must come in this order. A line
        // listed twice, as in the compression row, has to occur twice.
        size_t at = 0;
        for (const std::string& line : c.Expect) {
            const size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.Name << ": " << line.substr(0, 60) << "\n"
                                                << out.substr(0, 400);
            if (found != std::string::npos) at = found + line.size();
        }
        // A refused upgrade never opens.
        if (c.Expect.front().rfind("OPEN", 0) != 0) {
            EXPECT_EQ(out.find("OPEN"), std::string::npos) << c.Name;
        }
    }
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

// The server's MaxMessageSize is the limit its connections enforce: a longer message closes with 1009.
TEST(ServerOptionsLive, MaxMessageSizeIsTheLimitTheConnectionsEnforce) {
    // The same message of 2000 bytes meets a limit below it and one above it, so the test shows
    // that the configured value decides and not a built-in one.
    for (int64_t limit : {int64_t(1000), int64_t(4000)}) {
        TProbe probe;
        int port = 0;
        auto server =
            NewServer(probe, port, [&](TwynWSHTTPServer& s) { s.Options().MaxMessageSize = limit; });
        TClient c(port);
        c.Send(Upgrade("/"));
        ASSERT_NE(c.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
        // A masked text of 2000 bytes, with its 16-bit length.
        std::string frame{char(0x81), char(0x80 | 126), char(2000 >> 8), char(2000 & 0xff), 1, 2, 3, 4};
        // The length field is 126, which announces two more bytes: 2000 is 7 times 256 plus 208,
        // sent as 07 d0. The mask of 1, 2, 3, 4 runs over the payload from its first byte.
        for (int i = 0; i < 2000; ++i)
            frame += char('x' ^ "\x01\x02\x03\x04"[i % 4]);
        c.Send(frame);
        if (limit < 2000) {
            // The close frame with 1009.
            const std::string closing = std::string("\x88", 1);
            // 0x03f1 is 1009, the code for a message that is too big. The two bytes are the end of
            // the close frame, so the frame's first byte, 0x88, has to be in what was read up to
            // them.
            const std::string got = c.ReadUntil(std::string("\x03\xf1", 2), 5000);
            EXPECT_NE(got.find(closing), std::string::npos) << limit;
            EXPECT_NE(got.find(std::string("\x03\xf1", 2)), std::string::npos) << limit;
        } else {
            // The echo comes back whole.
            const std::string got = c.ReadUntil(std::string(2000, 'x'), 5000);
            EXPECT_NE(got.find(std::string(2000, 'x')), std::string::npos) << limit;
        }
    }
}

} // namespace
} // namespace wyn
