/*
 * Tests TIdHTTP against a local server whose answers are described by the request URL itself: path
 * and query choose status, body, framing, redirects or raw bytes. Most tests send requests through
 * the fixture's one client, check what it returns or raises, and then use Received(n) to see what
 * reached the server and over which connection. Several end with one more ordinary request,
 * because a failed exchange must leave the client usable. Tables with named cases cover body
 * framing, charsets and broken answers. The final test uses a client of its own and a peer that
 * never reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/IdEventStream.h"
#include "platform/net/IdHTTP.h"
#include "platform/rtl/Streams.h"
#include "support/HTTPTestServerSuite.h"
#include "support/LoopbackPeer.h"

using namespace wyn;
using wyn::test::HexOf;
using wyn::test::QueryValue;

namespace {

// Gives each test a new client, so options, headers and kept connections don't carry over from one
// to the next.
class HTTPClient : public wyn::test::HTTPTestServerSuite<> {
protected:
    void SetUp() override {
        FHTTP = std::make_unique<TIdHTTP>();
        // An answer that never ends fails the test after 10 seconds instead of hanging the run.
        FHTTP->SetReadTimeout(10000);
        FHTTP->SetConnectTimeout(10000);
        HTTPTestServerSuite::SetUp();
    }

    std::unique_ptr<TIdHTTP> FHTTP;
};

// Name becomes the suffix of the test's name; Mode and Chunks go into the URL and tell the server
// how to frame the body.
struct BodyCase {
    const char* Name;
    std::string Mode;
    int Chunks;
};

class HTTPClientBodies : public HTTPClient, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HTTPClientBodies, ArriveWhole) {
    // 3045 characters, so the chunked case has enough to spread over its 7 chunks; a lost or
    // doubled piece changes the text.
    const std::string text = "The quick brown fox jumps over the lazy dog, " + std::string(3000, 'z');
    std::string got =
        FHTTP->Get(URL("/answer?mode=" + GetParam().Mode + "&chunks=" + std::to_string(GetParam().Chunks) +
                       "&text=" + QueryValue(text)));
    EXPECT_EQ(got, text);
    EXPECT_EQ(FHTTP->ResponseCode(), 200);
    EXPECT_EQ(FHTTP->Response().ContentType, "text/plain");
}

// The three ways an HTTP/1.1 body can end: after a declared length, after the last chunk, or when
// the server closes.
INSTANTIATE_TEST_SUITE_P(HTTPClient, HTTPClientBodies,
                         ::testing::Values(BodyCase{"ContentLength", "length", 1},
                                           BodyCase{"Chunked", "chunked", 7},
                                           BodyCase{"UntilClose", "close", 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HTTPClient, KeepsTheConnectionUntilTheServerClosesIt) {
    FHTTP->Get(URL("/answer?text=a"));
    FHTTP->Get(URL("/answer?text=b&mode=chunked"));
    FHTTP->Get(URL("/answer?text=c&connection=close"));
    // The client drops the connection as soon as it has read an answer marked "close", and doesn't
    // wait for the next request to find out.
    EXPECT_FALSE(FHTTP->Connected());
    FHTTP->Get(URL("/answer?text=d"));
    auto got = Received(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Connection, got[1].Connection);
    EXPECT_EQ(got[1].Connection, got[2].Connection);
    // Requests a to c share one connection, across two kinds of framing; only d needs a new one.
    EXPECT_NE(got[2].Connection, got[3].Connection);
    EXPECT_EQ(got[0].Header("Connection"), "keep-alive");
}

TEST_F(HTTPClient, NoticesAKeptConnectionTheServerClosed) {
    // A complete keep-alive answer, after which the server hangs up anyway.
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(FHTTP->Get(URL("/raw?hex=" + HexOf(raw))), "ok");
    EXPECT_EQ(FHTTP->Get(URL("/answer?text=again")), "again");
}

TEST_F(HTTPClient, BytesAfterACompleteAnswerAreNoAnswerOfTheNext) {
    // A keep-alive answer followed at once by a second, unasked one: taken as the answer of the next
    // request it would put the server's (or a smuggler's) words in another request's mouth.
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
    // keep=1 makes the server hold the connection open, so dropping it is the client's own
    // decision, taken because of the bytes left over after "ok".
    EXPECT_EQ(FHTTP->Get(URL("/raw?keep=1&hex=" + HexOf(raw))), "ok");
    EXPECT_EQ(FHTTP->Get(URL("/answer?text=again")), "again");
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].Connection, got[1].Connection);
    // A clean answer keeps its connection.
    EXPECT_EQ(FHTTP->Get(URL("/raw?keep=1&hex=" + HexOf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))),
              "ok");
    EXPECT_EQ(FHTTP->Get(URL("/answer?text=again")), "again");
    // Received counts from the start of the test, so the two new requests are at 2 and 3.
    got = Received(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].Connection, got[3].Connection);
}

TEST_F(HTTPClient, PostsAsHttp10UnlessTheOriginalProtocolIsKept) {
    TStringStream body("payload");
    FHTTP->Post(URL("/echo"), &body);
    FHTTP->HTTPOptions().Include(hoKeepOrigProtocol);
    // The first Post read the stream to its end; without going back to the start there would be
    // nothing left to send.
    body.SetPosition(0);
    FHTTP->Post(URL("/echo"), &body);
    FHTTP->Get(URL("/echo"));
    auto got = Received(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Version, "HTTP/1.0");
    EXPECT_EQ(got[0].Body, "payload");
    EXPECT_EQ(got[0].Header("Content-Length"), "7");
    EXPECT_EQ(got[1].Version, "HTTP/1.1");
    EXPECT_EQ(got[2].Version, "HTTP/1.1");
    // The first POST went out as 1.0, but that applied to the one request; the client's own
    // setting is still 1.1.
    EXPECT_EQ(FHTTP->ProtocolVersion(), pv1_1);
}

TEST_F(HTTPClient, CustomHeadersReplaceDefaultsOfTheSameNameInAnyCase) {
    FHTTP->Request().UserAgent = "default agent";
    // Written in lower case on purpose: a comparison that minds case would send both agents. The
    // two X-Twice lines replace no default, so both are kept.
    FHTTP->Request().CustomHeaders().Add("user-agent: custom agent");
    FHTTP->Request().CustomHeaders().Add("X-Twice: 1");
    FHTTP->Request().CustomHeaders().Add("X-Twice: 2");
    FHTTP->Get(URL("/echo"));
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].HeaderCount("User-Agent"), 1);
    EXPECT_EQ(got[0].Header("User-Agent"), "custom agent");
    EXPECT_EQ(got[0].HeaderCount("X-Twice"), 2);
    // The port is part of Host because it isn't the default port of http.
    EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + std::to_string(FServer->Port()));
}

TEST_F(HTTPClient, ErrorStatusRaisesWithCodeAndBodyAndKeepsTheClientUsable) {
    try {
        FHTTP->Get(URL("/answer?code=404&ctype=application/json&text=" + QueryValue("{\"error\":\"gone\"}")));
        FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
        // The exception carries the code, the body as ErrorMessage and the status line as Message,
        // so a caller can read an API's error text without asking the client again.
        EXPECT_EQ(e.ErrorCode(), 404);
        EXPECT_EQ(e.ErrorMessage(), "{\"error\":\"gone\"}");
        EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
    }
    EXPECT_EQ(FHTTP->ResponseCode(), 404);
    EXPECT_EQ(FHTTP->Get(URL("/answer?text=fine")), "fine");
    // Listed replies do not raise.
    EXPECT_EQ(FHTTP->Get(URL("/answer?code=409&text=conflict"), {409}), "conflict");
}

// BodyHex holds the bytes as sent and Text the expected result, which is UTF-8 whatever the
// charset was.
struct CharsetCase {
    const char* Name;
    std::string ContentType;
    std::string BodyHex;
    std::string Text;
};

class HTTPClientCharsets : public HTTPClient, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(HTTPClientCharsets, DecodeByTheDeclaredCharset) {
    const CharsetCase& c = GetParam();
    EXPECT_EQ(FHTTP->Get(URL("/answer?ctype=" + QueryValue(c.ContentType) + "&hex=" + c.BodyHex)), c.Text);
}

// Byte e9 shows the differences: as Latin-1 it is U+00E9 and becomes C3 A9; us-ascii has no such
// character, so the replacement character EF BF BD appears; with no or an unknown charset each
// byte counts as the character of that number, which gives C3 A9 again.
INSTANTIATE_TEST_SUITE_P(
    HTTPClient, HTTPClientCharsets,
    ::testing::Values(
        CharsetCase{"Latin1", "text/plain; charset=ISO-8859-1", "636166e9", "caf\xC3\xA9"},
        CharsetCase{"Utf8", "text/plain; charset=utf-8", "636166c3a9", "caf\xC3\xA9"},
        CharsetCase{"QuotedUtf8", "text/plain; charset=\"UTF-8\"", "636166c3a9", "caf\xC3\xA9"},
        CharsetCase{"AsciiReplacesHighBytes", "text/plain; charset=us-ascii", "636166e9", "caf\xEF\xBF\xBD"},
        CharsetCase{"JsonDefaultsToUtf8", "application/json", "22c3a922", "\"\xC3\xA9\""},
        CharsetCase{"NoneIsOneCharPerByte", "application/octet-stream", "e9", "\xC3\xA9"},
        CharsetCase{"UnknownIsOneCharPerByte", "text/plain; charset=x-unknown", "e9", "\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HTTPClient, HeadReadsNoBodyAndTheConnectionGoesOn) {
    FHTTP->Head(URL("/answer?text=" + std::string(50, 'h')));
    EXPECT_EQ(FHTTP->ResponseCode(), 200);
    // The 50 bytes are announced but never sent. A client that waited for them would run into the
    // read time-out, and one that assumed a broken answer would not reuse the connection.
    EXPECT_EQ(FHTTP->Response().ContentLength, 50);
    EXPECT_EQ(FHTTP->Get(URL("/answer?text=next")), "next");
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Method, "HEAD");
    EXPECT_EQ(got[0].Connection, got[1].Connection);
}

TEST_F(HTTPClient, DeleteSendsContentOnlyWithABody) {
    FHTTP->Delete(URL("/echo"));
    TStringStream body("{\"ids\":[1]}");
    FHTTP->Delete(URL("/echo"), &body);
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Method, "DELETE");
    // Without a body the header is left out altogether, not sent as 0.
    EXPECT_FALSE(got[0].HasHeader("Content-Length"));
    EXPECT_EQ(got[0].Body, "");
    EXPECT_EQ(got[1].Body, "{\"ids\":[1]}");
}

TEST_F(HTTPClient, PutAndPatchSendTheirBodies) {
    TStringStream body("changed");
    // /echo returns the request as text, so the response shows the request line and body that were
    // sent.
    EXPECT_NE(FHTTP->Put(URL("/echo"), &body).find("PUT /echo HTTP/1.1"), std::string::npos);
    body.SetPosition(0);
    EXPECT_NE(FHTTP->Patch(URL("/echo"), &body).find("\r\n\r\nchanged"), std::string::npos);
}

TEST_F(HTTPClient, SendsBasicCredentials) {
    FHTTP->Request().BasicAuthentication = true;
    FHTTP->Request().Username = "user";
    FHTTP->Request().Password = "p:ss";
    FHTTP->Get(URL("/echo"));
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    // The Base64 form of "user:p:ss". The colon in the password needs no escape, since the
    // receiver splits at the first one.
    EXPECT_EQ(got[0].Header("Authorization"), "Basic dXNlcjpwOnNz");
}

TEST_F(HTTPClient, FollowsRedirectsWhenAskedAndNotBeyondTheMaximum) {
    std::string target = URL("/answer?text=arrived");
    EXPECT_THROW(FHTTP->Get(URL("/redirect?to=" + QueryValue(target))), EIdHTTPProtocolException);
    FHTTP->SetHandleRedirects(true);
    // This target is only a path, so the client has to complete it with scheme, host and port of
    // the URL it came from.
    EXPECT_EQ(FHTTP->Get(URL("/redirect?to=" + QueryValue("/answer?text=arrived"))), "arrived");
    EXPECT_EQ(FHTTP->RedirectCount(), 1);
    // A POST answered by 303 continues as a GET without the body.
    TStringStream body("data");
    FHTTP->HTTPOptions().Include(hoKeepOrigProtocol);
    FHTTP->Post(URL("/redirect?code=303&to=" + QueryValue("/echo")), &body);
    // Five so far: the redirect that raised, the redirect and its target, then the POST and the
    // GET that followed it.
    auto got = Received(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].Method, "POST");
    EXPECT_EQ(got[4].Method, "GET");
    EXPECT_EQ(got[4].Path, "/echo");
    EXPECT_EQ(got[4].Body, "");
    FHTTP->SetRedirectMaximum(2);
    // Three redirects lie before /echo, one more than allowed. Each hop decodes one layer of the
    // target, so the inner ones are encoded repeatedly.
    std::string loop = "/redirect?to=" + QueryValue("/redirect?to=" + QueryValue("/redirect?to=%2Fecho"));
    EXPECT_THROW(FHTTP->Get(URL(loop)), EIdHTTPException);
}

// Raw is everything the server sends before it closes the connection.
struct BrokenCase {
    const char* Name;
    std::string Raw;
    detail::THTTPReadError Reason; // hreNone: the silent close exception
};

class HTTPClientBroken : public HTTPClient, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(HTTPClientBroken, AnswersRaiseAndTheNextRequestWorks) {
    const BrokenCase& c = GetParam();
    // Malformed answers raise EIdHTTPInvalidResponse with a reason. One that merely stops too
    // early counts as a closed connection, and the second handler accepts that only for cases
    // marked hreNone.
    try {
        FHTTP->Get(URL("/raw?hex=" + HexOf(c.Raw)));
        FAIL() << "no exception";
    } catch (const EIdHTTPInvalidResponse& e) {
        EXPECT_EQ(e.Reason(), c.Reason) << e.Message();
    } catch (const EIdConnClosedGracefully&) {
        EXPECT_EQ(c.Reason, detail::hreNone);
    }
    // Passes only if the client gave up the broken connection and didn't read its remains as this
    // answer.
    EXPECT_EQ(FHTTP->Get(URL("/answer?text=ok")), "ok");
}

// "xyz" has no hexadecimal digit to begin a chunk size. Truncated delivers 5 of its 100 bytes, and
// Nothing closes before the first one.
INSTANTIATE_TEST_SUITE_P(
    HTTPClient, HTTPClientBroken,
    ::testing::Values(
        BrokenCase{"NotHTTP", "SSH-2.0-Server\r\n", detail::hreBadStatusLine},
        BrokenCase{"BadHeader", "HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", detail::hreBadHeaderLine},
        BrokenCase{"BadChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
                   detail::hreBadChunkSize},
        // A coding nobody here undoes: the bytes would pass for the body still compressed.
        BrokenCase{"GzipThenChunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                   detail::hreUnsupportedTransferCoding},
        BrokenCase{"Truncated", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", detail::hreNone},
        BrokenCase{"Nothing", "", detail::hreNone}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HTTPClient, RefusesAnAnnouncedBodyOverTheLimit) {
    detail::THTTPReaderLimits limits;
    limits.MaxBodySize = 100;
    FHTTP->SetReaderLimits(limits);
    try {
        // 101 bytes against a limit of 100, the smallest body that must be refused.
        FHTTP->Get(URL("/answer?text=" + std::string(101, 'x')));
        FAIL() << "no exception";
    } catch (const EIdHTTPInvalidResponse& e) {
        EXPECT_EQ(e.Reason(), detail::hreBodyTooLarge);
    }
}

TEST_F(HTTPClient, ABodyHandlerThatDisconnectsEndsTheReadSilently) {
    TIdEventStream events;
    int blocks = 0;
    // Runs in the middle of Get, so the connection disappears while the client is still reading
    // the body.
    events.OnWrite = [&](const TIdBytes&, int64_t&) {
        ++blocks;
        FHTTP->Disconnect();
    };
    try {
        FHTTP->Get(URL("/sse?events=5"), &events);
        FAIL() << "no exception";
    } catch (const EIdSilentException& e) {
        // Caught by the base class and then narrowed, which checks both that the abort counts as
        // silent and that it is this particular kind.
        EXPECT_NE(dynamic_cast<const EIdHTTPReadAborted*>(&e), nullptr) << e.Message();
    }
    // The server was asked for five events; after the disconnect no further block may reach the
    // handler.
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(FHTTP->Get(URL("/answer?text=after")), "after");
}

TEST_F(HTTPClient, RefusesWhatCannotBeSent) {
    EXPECT_THROW(FHTTP->Get("ftp://127.0.0.1/x"), EIdUnknownProtocol);
    EXPECT_THROW(FHTTP->Get("http:///nohost"), EIdHTTPException);
    EXPECT_THROW(FHTTP->Get("http://127.0.0.1:99999/"), EIdHTTPException);
    // Same host and port, but https, for which this client has been given nothing to encrypt with.
    // It must refuse and not fall back to plain text.
    EXPECT_THROW(FHTTP->Get(FServer->BaseURL().replace(0, 4, "https") + "/"), EIdHTTPException);
    // The line break would end X-Injected early and make "Evil: 1" a header of its own.
    FHTTP->Request().CustomHeaders().SetValues("X-Injected", "a\r\nEvil: 1");
    EXPECT_THROW(FHTTP->Get(URL("/echo")), EIdHTTPException);
    // A NUL ends the line early for many servers and proxies: refused the same way.
    FHTTP->Request().CustomHeaders().SetValues("X-Injected", std::string("a\0Evil: 1", 9));
    EXPECT_THROW(FHTTP->Get(URL("/echo")), EIdHTTPException);
    // SetValues replaces the entry of that name, so nothing of the refused value remains and the
    // same client can send again.
    FHTTP->Request().CustomHeaders().SetValues("X-Injected", "fine");
    EXPECT_NO_THROW(FHTTP->Get(URL("/echo")));
}

TEST_F(HTTPClient, SendsAnEncodedRequestTarget) {
    FHTTP->Get(URL("/echo?q=a b&x=%41"));
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    // The space is encoded, while the existing "%41" is neither decoded to "A" nor encoded again
    // to "%2541".
    EXPECT_EQ(got[0].Query, "q=a%20b&x=%41");
}

// A server that takes the connection and never reads: the request's write ends with the read time-out
// instead of blocking for good.
TEST(HTTPClientWrites, APlainWriteToAServerThatStopsReadingTimesOut) {
    wyn::test::LoopbackPeer peer("stall");
    ASSERT_NE(peer.Port(), 0);
    TIdHTTP http;
    http.SetConnectTimeout(10000);
    http.SetReadTimeout(300);
    TMemoryStream body;
    // 32 MiB, meant to exceed what the socket buffers on both sides take up, so that the write
    // really blocks.
    body.SetSize(int64_t(32) << 20);
    std::promise<std::string> outcome;
    // Posts on its own thread so that the test can limit the wait. Each path sets the promise, and
    // the last handler matters because an exception leaving a thread's function would terminate
    // the whole program.
    std::thread poster([&] {
        try {
            http.Post("http://127.0.0.1:" + std::to_string(peer.Port()) + "/", &body, nullptr);
            outcome.set_value("no exception");
        } catch (const EIdException& e) {
            outcome.set_value(std::string(e.ClassName()));
        } catch (...) {
            outcome.set_value("other exception");
        }
    });
    auto result = outcome.get_future();
    // Far beyond the time-out; a write without one would never end while the peer lives.
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) http.Disconnect(); // lets the blocked writer go before the test fails
    // The join has to come before the ASSERT, which returns from the test: destroying a thread
    // that is still joinable terminates the program.
    poster.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.get(), "EIdSocketError");
}

} // namespace
