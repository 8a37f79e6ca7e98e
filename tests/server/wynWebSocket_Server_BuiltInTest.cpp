// The built-in files as a browser fetches them: curl against a running server, plain and TLS, IPv4 and
// IPv6, with the fall-back scripts put before the client when they are on.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "server/wynWebSocket_Server_HTTPResponse.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

// Runs curl against a server inside the test process and compares what comes back, byte for byte,
// with the resource files of the source tree. NewServer starts the server with the settings a test
// hands it, Curl splits the answer into head and body, and Filled over Source builds the expected
// text with the same host, port and TLS mark the server has to put in. The port is known only once
// NewServer has returned, so expectations are built after it. The smart pointer deactivates the
// server before it frees it.
struct TFree {
    void operator()(TwynWSHTTPServer* s) const {
        s->SetActive(false);
        TObject::Free(s);
    }
};
using TServerPtr = std::unique_ptr<TwynWSHTTPServer, TFree>;

// The port is written to aPort and the test's settings are applied before SetActive(true), so the
// server starts with them in force. The caller gets a running server and may connect at once.
TServerPtr NewServer(int& aPort, const std::function<void(TwynWSHTTPServer&)>& aSetUp) {
    TServerPtr s(new TwynWSHTTPServer(nullptr));
    s->SetNotifyEvents(neNoSync);
    aPort = test::FreeLoopbackPort();
    s->SetPort(aPort);
    aSetUp(*s);
    s->SetActive(true);
    return s;
}

struct TAnswer {
    std::string Head, Body;
    // aLine has to be followed directly by a line break: "Content-Type: text/html" does not match
    // a field that goes on with a charset. This needs a Head that still ends in the break of its
    // last field, which Curl sees to.
    bool Has(const std::string& aLine) const { return Head.find(aLine + "\r\n") != std::string::npos; }
};

// With -i the head is printed before the body, and --path-as-is sends the path unnormalised. The
// 20-second limit keeps a server that never answers from hanging the test.
TAnswer Curl(const std::vector<std::string>& aArgs) {
    std::vector<std::string> argv{"curl", "-s", "-S", "-i", "--max-time", "20", "--path-as-is"};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    auto result = test::RunCommand(argv);
    TAnswer a;
    // For "HTTP/1.1 200 OK\r\n\r\nab" the end is found at 15: Head takes 17 characters, with the
    // break of the last line, and Body starts at 19 with "ab". Output without an empty line goes
    // whole into Head and leaves Body empty.
    const size_t end = result.Output.find("\r\n\r\n");
    if (end == std::string::npos) {
        a.Head = result.Output;
        return a;
    }
    a.Head = result.Output.substr(0, end + 2);
    a.Body = result.Output.substr(end + 4);
    return a;
}

// The expected text is read from the source tree at run time, so an edited resource changes the
// expectation with it, and a server built with older resources fails.
std::string Source(const std::string& aName) {
    return test::ReadFileBytes(std::string(WYN_SOURCE_DIR) + "/server/resources/" + aName);
}

std::string Filled(const std::string& aText, const std::string& aHost, int aPort, const std::string& aSSL) {
    std::string out = aText;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{%host%}", aHost},
                              {"{%port%}", std::to_string(aPort)},
                              {"{%ssl%}", aSSL}}) {
        // The search goes on behind the inserted value: a four-digit port put in at 10 continues
        // at 14. A value that held its own key would therefore not be replaced again without end.
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
            out.replace(at, key.size(), value);
    }
    return out;
}

TEST(ServerBuiltInFiles, ScriptsAsTheRequestNamesThem) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    auto server = NewServer(port, [](TwynWSHTTPServer& s) {
        s.FallBack().Flash().Enabled = true;
        s.FallBack().ServerSentEvents().Enabled = true;
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto fill = [&](const std::string& aName) { return Filled(Source(aName), "127.0.0.1", port, ""); };
    const std::string client = fill("wynWebSockets.js");
    // The order is fixed: event source, Flash, then the client script, each followed by a line
    // break. The variable client has no break of its own, which is why the row without fall-backs
    // adds one.
    const std::string withFallBacks = fill("wynWebSocketsEventSource.js") + "\r\n" +
                                      fill("wynWebSocketsFlash.js") + "\r\n" + client + "\r\n";
    struct Case {
        std::string Path;
        std::string Body; // empty: not one of the built-in files
    } cases[] = {
        {"/wynWebSockets.js", withFallBacks},
        {"/any/path/wynWebSockets.js", withFallBacks},
        // The registry ignores case; the rule that adds the fall-backs does not.
        {"/wynwebsockets.js", client + "\r\n"},
        {"/wynWebSockets.js?v=2", withFallBacks},
        {"/wynWebSocketsFlash.js", fill("wynWebSocketsFlash.js") + "\r\n"},
        {"/app.js", ""},
        {"/wynWebSockets.html", ""}, // HTMLFiles is off by default
        {"/favicon.ico", ""},
    };
    for (const auto& c : cases) {
        TAnswer a = Curl({base + c.Path});
        // An empty Body marks a row the built-in files must not answer. Such a row checks that
        // some HTTP answer came, without the script type and without content.
        if (c.Body.empty()) {
            // Left to the HTTP side, which answers with its own empty page here.
            EXPECT_EQ(a.Head.rfind("HTTP/1.1 ", 0), 0u) << c.Path << "\n" << a.Head;
            EXPECT_FALSE(a.Has("Content-Type: text/javascript; charset=utf-8")) << c.Path;
            EXPECT_EQ(a.Body, "") << c.Path;
            continue;
        }
        // rfind with position 0 can match at the very start alone, so this is a prefix test on the
        // status line.
        EXPECT_EQ(a.Head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.Path << "\n" << a.Head;
        EXPECT_TRUE(a.Has("Content-Type: text/javascript; charset=utf-8")) << a.Head;
        EXPECT_TRUE(a.Has("Connection: close")) << a.Head;
        EXPECT_EQ(a.Body, c.Body) << c.Path;
    }
}

TEST(ServerBuiltInFiles, ScriptsOffLeaveTheRequestToTheHTTPSide) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    // The other tests get their scripts without touching this option, so it is on unless switched
    // off as here.
    auto server = NewServer(port, [](TwynWSHTTPServer& s) { s.Options().JavascriptFiles = false; });
    TAnswer a = Curl({"http://127.0.0.1:" + std::to_string(port) + "/wynWebSockets.js"});
    EXPECT_EQ(a.Head.rfind("HTTP/1.1 ", 0), 0u) << a.Head;
    EXPECT_FALSE(a.Has("Content-Type: text/javascript; charset=utf-8")) << a.Head;
    EXPECT_EQ(a.Body, "");
}

// A HEAD of a built-in file is its GET's head: the same status, type and length, and no body, over
// HTTP/1.1 and HTTP/2.
TEST(ServerBuiltInFiles, HeadAnswersAsTheGetWithoutTheBody) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    auto server = NewServer(port, [](TwynWSHTTPServer& s) {
        s.Options().HTMLFiles = true;
        s.FallBack().ServerSentEvents().Enabled = true;
        s.HTTP2Options().Enabled = true;
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (const char* path : {"/wynWebSockets.js", "/wynWebSockets.html", "/x/wynWebSocketsEventSource.js"}) {
        SCOPED_TRACE(path);
        const TAnswer get = Curl({base + path});
        ASSERT_EQ(get.Head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get.Head;
        ASSERT_FALSE(get.Body.empty());
        // The heads are compared whole, so two requests for the same file must get identical
        // fields. Content-Length still has to give the size of the GET's body, although nothing
        // follows it.
        const TAnswer head = Curl({"-I", base + path});
        EXPECT_EQ(head.Head, get.Head);
        EXPECT_TRUE(head.Has("Content-Length: " + std::to_string(get.Body.size()))) << head.Head;
        EXPECT_EQ(head.Body, "");
        // The head goes to /dev/null, which leaves the -w line as the output: protocol version 2,
        // status 200 and 0 bytes of body.
        auto h2 = test::RunCommand({"curl", "-s", "-S", "-I", "--http2-prior-knowledge", "--max-time", "20",
                                    "-o", "/dev/null", "-w",
                                    "%{http_version} %{response_code} %{size_download}", base + path});
        EXPECT_EQ(h2.Output, "2 200 0") << h2.Output;
    }
    // A name no built-in file has is not answered here, for HEAD as for GET.
    const TAnswer none = Curl({"-I", base + "/app.js"});
    EXPECT_FALSE(none.Has("Content-Type: text/javascript; charset=utf-8")) << none.Head;
}

// The page names the address the client reached: bracketed on IPv6, and "wss" on TLS.
TEST(ServerBuiltInFiles, ThePageCarriesTheAddressTheClientReached) {
    WYN_REQUIRE_TOOL("curl");
    ASSERT_TRUE(test::CertFixtures().Error.empty()) << test::CertFixtures().Error;
    for (bool tls : {false, true}) {
        int port = 0;
        auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
            s.Options().HTMLFiles = true;
            if (!tls) return;
            s.SSL = true;
            s.SSLOptions().CertFile = test::CertFixtures().Chain;
            s.SSLOptions().KeyFile = test::CertFixtures().LeafKey;
        });
        // Both variants connect to ::1. Over TLS the URL says localhost, yet the page must say
        // [::1], so the host comes from the address reached and not from the name asked for. The
        // -g keeps curl from reading the brackets as a range.
        const std::string p = std::to_string(port);
        // The certificate names localhost: resolve it to ::1 so the name is checked and IPv6 is used.
        TAnswer a = tls ? Curl({"--cacert", test::CertFixtures().RootCert, "--resolve",
                                "localhost:" + p + ":::1", "https://localhost:" + p + "/wynWebSockets.html"})
                        : Curl({"-g", "http://[::1]:" + p + "/wynWebSockets.html"});
        EXPECT_EQ(a.Head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << tls << "\n" << a.Head;
        EXPECT_TRUE(a.Has("Content-Type: text/html")) << a.Head;
        EXPECT_EQ(a.Body, Filled(Source("wynWebSockets.html"), "[::1]", port, tls ? "s" : "") + "\r\n");
        // The comparison above would still hold if the template lost its placeholders; this one
        // demands that the finished address is really in the page.
        EXPECT_NE(a.Body.find(std::string(tls ? "wss" : "ws") + "://[::1]:" + p), std::string::npos);
    }
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

// Over HTTP/2 the files are answered on the request's own stream.
TEST(ServerBuiltInFiles, HTTP2AnswersOnTheRequestsStream) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    auto server = NewServer(port, [](TwynWSHTTPServer& s) {
        s.HTTP2Options().Enabled = true;
        s.Options().HTMLFiles = true;
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* Path;
        const char* Type;
    } cases[] = {{"/wynWebSockets.html", "text/html"},
                 {"/wynWebSockets.js", "text/javascript; charset=utf-8"}};
    for (const auto& c : cases) {
        // Without -i the output is the body followed by the -w line, for example "\n2 200
        // text/html". Path + 1 drops the leading slash, which leaves the name of the resource
        // file.
        auto r = test::RunCommand({"curl", "-s", "-S", "--http2-prior-knowledge", "--max-time", "20", "-w",
                                   "\n%{http_version} %{response_code} %{content_type}", base + c.Path});
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
        const std::string body = Filled(Source(c.Path + 1), "127.0.0.1", port, "") + "\r\n";
        EXPECT_EQ(r.Output, body + "\n2 200 " + c.Type) << c.Path;
    }
}

// Over TLS with HTTP/2 on, an application's answer names the HTTP/2 port in one Alt-Svc field, on both
// protocol versions.
TEST(ServerBuiltInFiles, AltSvcNamesTheTLSPortOnce) {
    WYN_REQUIRE_TOOL("curl");
    ASSERT_TRUE(test::CertFixtures().Error.empty()) << test::CertFixtures().Error;
    int port = 0;
    auto server = NewServer(port, [](TwynWSHTTPServer& s) {
        s.HTTP2Options().Enabled = true;
        s.SSL = true;
        s.SSLOptions().CertFile = test::CertFixtures().Chain;
        s.SSLOptions().KeyFile = test::CertFixtures().LeafKey;
        s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* aResponse) {
            aResponse->ContentText = "app";
            aResponse->SetResponseNo(200);
        };
    });
    const std::string p = std::to_string(port);
    for (const char* version : {"--http1.1", "--http2"}) {
        TAnswer a = Curl({version, "--cacert", test::CertFixtures().RootCert, "--resolve",
                          "localhost:" + p + ":127.0.0.1", "https://localhost:" + p + "/app"});
        // HTTP/2 carries field names in lower case and HTTP/1.1 may not, so the head is lowered
        // before one pattern is looked for in both.
        std::string head = a.Head;
        for (char& ch : head)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const std::string field = "\r\nalt-svc: h2=\":" + p + "\"\r\n";
        const size_t at = head.find(field);
        EXPECT_NE(at, std::string::npos) << version << "\n" << a.Head;
        // The second search starts behind the name just found, 2 characters for the line break and
        // 7 for "alt-svc". Another field of that name anywhere after it fails the test.
        EXPECT_EQ(head.find("alt-svc", at + 2 + 7), std::string::npos) << version << "\n" << a.Head;
        EXPECT_EQ(a.Body, "app") << version;
    }
}

} // namespace
} // namespace wyn
