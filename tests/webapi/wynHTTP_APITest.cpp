/*
 * Drives the REST client base against a test server and checks both ends: what a call returns or
 * raises, and what the server recorded of the request. The path and query of each URL tell the
 * server how to answer. Where the request itself matters, the test collects it afterwards and
 * compares it in sending order. Failures leave a call as exceptions unless OnHTTPAPIException is
 * set. The tests at the end start servers of their own, because they need TLS or a server that
 * stays silent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdHTTP.h"
#include "platform/net/IdMultipartFormData.h"
#include "platform/rtl/Encoding.h"
#include "platform/rtl/StringList.h"
#include "support/HTTPTestServerSuite.h"
#include "webapi/wynHTTP_API.h"

using namespace wyn;
using wyn::test::HTTPTestServer;
using wyn::test::QueryValue;

namespace {

// The REST base with its protected log switch reachable, as the derived clients use it.
class RestClient : public TwynHTTPAPI_client {
public:
    using TwynHTTPAPI_client::SetLog;
    using TwynHTTPAPI_client::SetLogFileName;
};

// Runs every case over plain HTTP; the HTTPS road is in wynHTTP_ClientTest (it needs the TLS handler).
class RestBase : public wyn::test::HTTPTestServerSuite<> {
protected:
    // The test framework builds a new fixture object for each test, so a handler, cap or log file
    // set on this client does not reach the next test.
    RestClient FClient;
};

TEST_F(RestBase, NewClientAsksForTls12) {
    EXPECT_EQ(FClient.TLSOptions().Version, tls1_2);
}

TEST_F(RestBase, GetSendsExactlyTheGivenHeaders) {
    TStringList headers;
    headers.Add("X-One: 1");
    // Given in lower case on purpose of the checks below: the header has to arrive once and be
    // found as "Accept", with the caller's value.
    headers.Add("accept: application/json");
    EXPECT_NE(FClient.Get(URL("/echo"), &headers).find("GET /echo HTTP/1.1"), std::string::npos);
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].HeaderCount("X-One"), 1);
    EXPECT_EQ(got[0].Header("X-One"), "1");
    EXPECT_EQ(got[0].HeaderCount("Accept"), 1);
    EXPECT_EQ(got[0].Header("Accept"), "application/json");
    EXPECT_EQ(got[0].Header("User-Agent"), "Mozilla/5.0 (wynWebSockets 2023.6.0)");
}

TEST_F(RestBase, ErrorStatusRaisesWithTheBodyAfterTheStatus) {
    const std::string body = "{\"error\":{\"message\":\"not here\"}}";
    try {
        // The exception text is the status line, a full stop with a blank, and then the body, so a
        // service's own error message reaches the caller.
        FClient.Get(URL("/answer?code=404&ctype=application/json&text=" + QueryValue(body)));
        FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 404);
        EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found. " + body);
    }
}

TEST_F(RestBase, ReportedFailuresGiveEmptyTextAndOneEvent) {
    int events = 0;
    std::string message;
    // With this handler set, a failing call hands its exception over and returns empty text
    // instead of raising. Callers then have to tell a failure from an empty answer by the event.
    FClient.OnHTTPAPIException = [&](TObject* Sender, Exception& E) {
        EXPECT_EQ(Sender, &FClient);
        ++events;
        message = E.Message();
    };
    // A refused connection.
    wyn::test::RefusingLoopbackPort closed;
    EXPECT_EQ(FClient.Get("http://127.0.0.1:" + std::to_string(closed.Port()) + "/"), "");
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(message.empty());
    // An error status: reported with the body appended.
    EXPECT_EQ(FClient.Post(URL("/answer?code=401&text=denied"), "{}"), "");
    // The counter runs on from the refused connection, so 2 means that this call raised exactly
    // one event.
    EXPECT_EQ(events, 2);
    EXPECT_EQ(message, "HTTP/1.1 401 Unauthorized. denied");
}

TEST_F(RestBase, PostGoesOutAsHttp10UnlessForced) {
    FClient.Post(URL("/echo"), "{\"a\":1}");
    // The last argument forces HTTP/1.1; the call before leaves it out and goes out as HTTP/1.0.
    FClient.Post(URL("/echo"), "{\"a\":2}", nullptr, nullptr, true);
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Version, "HTTP/1.0");
    EXPECT_EQ(got[0].Body, "{\"a\":1}");
    EXPECT_EQ(got[1].Version, "HTTP/1.1");
    EXPECT_EQ(got[1].Body, "{\"a\":2}");
}

TEST_F(RestBase, PostAnswersAreUtf8WhateverTheyDeclareOthersFollowTheirCharset) {
    // The UTF-8 bytes of "café" declared as ISO-8859-1.
    std::string url =
        URL("/answer?ctype=" + QueryValue("text/plain; charset=ISO-8859-1") + "&hex=636166c3a9");
    // Read as UTF-8, the five bytes come back unchanged. The other methods follow the declared
    // charset: C3 and A9 each become a character of their own, written in UTF-8 as C3 83 and C2
    // A9, so the result has seven bytes.
    EXPECT_EQ(FClient.Post(url, ""), "caf\xC3\xA9");
    EXPECT_EQ(FClient.Get(url), "caf\xC3\x83\xC2\xA9");
    EXPECT_EQ(FClient.Delete(url), "caf\xC3\x83\xC2\xA9");
    EXPECT_EQ(FClient.Put(url, "x"), "caf\xC3\x83\xC2\xA9");
    EXPECT_EQ(FClient.Patch(url, "x"), "caf\xC3\x83\xC2\xA9");
}

TEST_F(RestBase, AnAnswerThatIsNotUTF8IsStillDecoded) {
    // A byte that starts no UTF-8 sequence: decoded as the UTF-8 reader does, not passed through raw.
    EXPECT_EQ(FClient.Post(URL("/answer?hex=ff61"), ""), TEncoding::UTF8()->GetString(TBytes{0xFF, 0x61}));
}

TEST_F(RestBase, AnswersBeyondTheCapAreRefused) {
    // The default cap refuses an announced gigabyte at once, before a byte of it is read.
    std::string huge =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{";
    try {
        // The raw answer announces 1073741824 bytes but carries just one, so the refusal has to
        // come from the announced length.
        FClient.Post(URL("/raw?hex=" + wyn::test::HexOf(huge)), "{}");
        FAIL() << "no exception";
    } catch (const EIdHTTPInvalidResponse& e) {
        EXPECT_EQ(e.Reason(), detail::hreBodyTooLarge) << e.Message();
        EXPECT_NE(e.Message().find("too large"), std::string::npos) << e.Message();
    }
    // A body that grows past the cap without announcing its size is refused as well.
    FClient.MaxAnswerSize = 1000;
    // The text has 2000 characters: over the cap of 1000, under the later one of 4000. A chunked
    // answer names no total, so the client has to count while it reads.
    std::string url = URL("/answer?mode=chunked&chunks=4&text=" + std::string(2000, 'a'));
    try {
        FClient.Get(url);
        FAIL() << "no exception";
    } catch (const EIdHTTPInvalidResponse& e) {
        EXPECT_EQ(e.Reason(), detail::hreBodyTooLarge) << e.Message();
    }
    // The same URL passes once the cap is raised, which also shows that the client stays usable
    // after a refusal.
    FClient.MaxAnswerSize = 4000;
    EXPECT_EQ(FClient.Get(url), std::string(2000, 'a'));
}

TEST_F(RestBase, PostSendsTheBodyAsUtf8) {
    FClient.Post(URL("/echo"), "{\"q\":\"\xC3\xA9\"}");
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Body, "{\"q\":\"\xC3\xA9\"}");
}

TEST_F(RestBase, DeleteSendsContentOnlyWithABody) {
    FClient.Delete(URL("/echo"));
    FClient.Delete(URL("/echo"), nullptr, "{\"ids\":[\"a\"]}");
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Method, "DELETE");
    // Without a body there must be no Content-Length at all, not even one of zero.
    EXPECT_FALSE(got[0].HasHeader("Content-Length"));
    EXPECT_EQ(got[1].Method, "DELETE");
    EXPECT_EQ(got[1].Body, "{\"ids\":[\"a\"]}");
}

TEST_F(RestBase, PatchAndPutSendTheirBodies) {
    FClient.Patch(URL("/echo"), "{\"replicas\":2}");
    FClient.Put(URL("/echo"), "{\"put\":true}");
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Method, "PATCH");
    EXPECT_EQ(got[0].Body, "{\"replicas\":2}");
    EXPECT_EQ(got[1].Method, "PUT");
    EXPECT_EQ(got[1].Body, "{\"put\":true}");
}

TEST_F(RestBase, MultipartPostCarriesItsContentType) {
    TIdMultiPartFormDataStream form;
    form.AddFormField("purpose", "fine-tune");
    std::string answer =
        FClient.Post(URL("/answer?ctype=" + QueryValue("text/plain; charset=ISO-8859-1") + "&hex=e9"),
                     "ignored", nullptr, &form);
    // E9 alone is not valid UTF-8 but is a letter in ISO-8859-1, so the result tells the two
    // decodings apart. A post with a form thus differs from a text post, which ignores the
    // declared charset.
    EXPECT_EQ(answer, "\xC3\xA9"); // decoded by its charset, not as UTF-8
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    // The value has to be the form's own, because it names the boundary at which the receiver
    // splits the parts.
    EXPECT_EQ(got[0].Header("Content-Type"), form.RequestContentType());
    EXPECT_NE(got[0].Body.find("name=\"purpose\"\r\n\r\nfine-tune\r\n"), std::string::npos);
}

TEST_F(RestBase, EveryCallUsesAConnectionOfItsOwn) {
    FClient.Get(URL("/answer?text=1"));
    FClient.Get(URL("/answer?text=2"));
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].Connection, got[1].Connection);
}

TEST_F(RestBase, LogsEachCallWhenAsked) {
    wyn::test::TempDir dir;
    FClient.SetLog(true);
    FClient.SetLogFileName(dir.File("rest.log"));
    TStringList headers;
    headers.Add("Api-Key: pinecone-key-123");
    FClient.Get(URL("/echo"), &headers);
    // The file is read while the client still exists, so the entry has to be on disk when Get
    // returns.
    std::string log = wyn::test::ReadFileBytes(dir.File("rest.log"));
    EXPECT_NE(log.find("GET /echo HTTP/1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("Api-Key:***"), std::string::npos) << log;
    // The header's name stays in the log with its value masked; the key must not turn up anywhere
    // else in the file either.
    EXPECT_EQ(log.find("pinecone-key-123"), std::string::npos) << log;
}

} // namespace

namespace {

TEST(RestBaseTimeOut, ASilentServerEndsTheCallOnPlainHTTPAndTLS) {
    EXPECT_EQ(TwynHTTPAPI_client().ReadTimeout, 600000);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HTTPTestServer server(tls);
        TwynHTTPAPI_client client;
        client.TLSOptions().RootCertFile = server.CAFile();
        client.ReadTimeout = 300;
        auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(client.Post(server.BaseURL() + "/silent?seconds=20", "{}"), EIdReadTimeout);
        // The server would stay silent for 20 seconds. The bound of 10 lies well below that and
        // far above the short timeout, so it separates the two even on a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(RestBaseTLS, CallsGoOverHTTPS) {
    HTTPTestServer server(true);
    TwynHTTPAPI_client client;
    client.TLSOptions().RootCertFile = server.CAFile();
    EXPECT_EQ(client.Get(server.BaseURL() + "/answer?text=over-tls"), "over-tls");
    // The rule that a text post is read as UTF-8 whatever its charset says holds over TLS too.
    EXPECT_EQ(client.Post(server.BaseURL() + "/answer?ctype=" + QueryValue("text/plain; charset=ISO-8859-1") +
                              "&hex=636166c3a9",
                          "{}"),
              "caf\xC3\xA9");
    try {
        client.Get(server.BaseURL() + "/answer?code=404&text=" + QueryValue("{\"e\":1}"));
        FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found. {\"e\":1}");
    }
    // The call that ended in 404 counts as well. Index 1 is the post, which goes out as HTTP/1.0
    // here too.
    auto got = server.WaitForRequests(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].Version, "HTTP/1.0");
}

} // namespace
