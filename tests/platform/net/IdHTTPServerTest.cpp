// The HTTP server against curl (every request field the handler sees) and against a raw-socket client
// that sends what no browser would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/rtl/Streams.h"
#include "support/TestSupport.h"

using namespace wyn;
using namespace wyn::test;

namespace {

// What the handler saw of the last request.
struct Seen {
    // Strings start empty, so a field the request did not carry and a request that never came look
    // alike here; tests that must tell them apart look at HTTPFixture::Requests.
    std::string Command, RawHTTPCommand, Version, URI, Document, QueryParams, Host, RemoteIP, ContentType,
        Body, AuthType, AuthData, AuthUsername, AuthPassword, SessionID, UserAgent, Custom, FormParams;
    THTTPCommandType CommandType = hcUnknown;
    // -2 can't be mistaken for the -1 that the tests expect when a request declares no length, so
    // a Seen that was never filled fails that check.
    int64_t ContentLength = -2;
    TIdPort RemotePort = 0;
    bool AuthExists = false, KeepAlive = false;
    std::vector<std::string> Params, Cookies;
};

// One server on the loopback address together with the state its handler shares with the test. The
// handler runs on a server thread while the test waits for curl, so Last and Answer are reached
// through Lock. The constructor only configures; a test sets its hooks and options first and then
// calls Start().
struct HTTPFixture {
    TOwned<TIdHTTPServer> Owned{new TIdHTTPServer(nullptr)};
    TIdHTTPServer& Server = *Owned;
    std::mutex Lock;
    Seen Last;
    std::atomic<int> Requests{0};
    TempDir Dir;

    HTTPFixture() {
        TIdSocketHandle* b = Server.Bindings().Add();
        b->SetIP("127.0.0.1");
        // Port 0 lets the system choose a free port, so test runs side by side don't collide.
        // Port() reads the chosen one back once the server is active.
        b->SetPort(0);
        Server.KeepAlive = true;
        Server.OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
            // Recording comes before answering: by the time curl has its response and exits, Last
            // already holds this request and LastSeen() can be read without waiting.
            Record(rq);
            std::function<void(TIdHTTPRequestInfo*, TIdHTTPResponseInfo*)> answer;
            {
                // Answer is copied under the lock and called after its release. SetAnswer() can
                // then replace it during a running request, and an answer that takes Lock itself
                // does not deadlock on the non-recursive mutex.
                std::lock_guard<std::mutex> g(Lock);
                answer = Answer;
            }
            answer(rq, rs);
        };
        // Both hooks share one handler, so whichever of them the server picks for a method, the
        // request is recorded and answered the same way.
        Server.OnCommandOther = Server.OnCommandGet;
    }
    // The server has to stop before the members go: Answer, Last and Lock are declared after Owned
    // and so are destroyed before it, and a handler still running would use them after their end.
    ~HTTPFixture() { Server.SetActive(false); }

    // Copies the request into plain values, because the test looks at them after the handler has
    // returned. The Seen is built without the lock, which is held just for the final assignment
    // and the count.
    void Record(TIdHTTPRequestInfo* rq) {
        Seen s;
        s.Command = rq->Command;
        s.CommandType = rq->CommandType;
        s.RawHTTPCommand = rq->RawHTTPCommand;
        s.Version = rq->Version;
        s.URI = rq->URI;
        s.Document = rq->Document;
        s.QueryParams = rq->QueryParams;
        s.Host = rq->Host;
        s.RemoteIP = rq->RemoteIP;
        s.RemotePort = rq->RemotePort;
        s.ContentType = rq->ContentType;
        s.ContentLength = rq->ContentLength;
        s.UserAgent = rq->UserAgent;
        s.Custom = rq->RawHeaders().Values("X-Custom");
        s.FormParams = rq->FormParams;
        s.AuthExists = rq->AuthExists;
        s.AuthType = rq->AuthType;
        s.AuthData = rq->AuthData;
        s.AuthUsername = rq->AuthUsername;
        s.AuthPassword = rq->AuthPassword;
        s.KeepAlive = rq->KeepAlive;
        s.Params = rq->Params().ToStringArray();
        s.Cookies = rq->Cookies().ToStringArray();
        // There is no session when the server keeps none for this request; SessionID then stays
        // empty.
        if (rq->Session()) s.SessionID = rq->Session()->SessionID();
        // Without a body there may be no stream at all. The count of 0 asks CopyFrom for the whole
        // source, from its start, so the body arrives complete even if the server has already read
        // the stream to parse a form.
        if (rq->PostStream()) {
            TStringStream text;
            text.CopyFrom(rq->PostStream(), 0);
            s.Body = text.DataString();
        }
        std::lock_guard<std::mutex> g(Lock);
        Last = s;
        // Counts the requests that reached the handler. Tests compare it to prove that the server
        // turned a request away by itself.
        ++Requests;
    }

    // For use while the server runs; a request already being answered keeps the copy it took.
    // Tests that assign Answer directly do so before Start(), when no handler thread can be
    // reading it.
    void SetAnswer(std::function<void(TIdHTTPRequestInfo*, TIdHTTPResponseInfo*)> AAnswer) {
        std::lock_guard<std::mutex> g(Lock);
        Answer = std::move(AAnswer);
    }
    // Settings are not changed under a running server.
    void Restart(const std::function<void()>& AChange) {
        Server.SetActive(false);
        AChange();
        Server.SetActive(true);
    }

    // Echoes a few things back so that the client side is checked too (guarded by Lock).
    std::function<void(TIdHTTPRequestInfo*, TIdHTTPResponseInfo*)> Answer = [](TIdHTTPRequestInfo* rq,
                                                                               TIdHTTPResponseInfo* rs) {
        rs->ContentType = "text/plain";
        rs->CharSet = "utf-8";
        // The body's length follows from the path: "/h" gives "doc=/h", 6 bytes, which is the
        // Content-Length the HEAD test looks for.
        rs->ContentText = "doc=" + rq->Document;
        rs->CustomHeaders().Add("X-Answer: 42");
        // Only name and value are set. The Path, HttpOnly and SameSite attributes that the GET
        // test finds in the Set-Cookie line are therefore the defaults of TIdServerCookie.
        TIdServerCookie c;
        c.Name = "flavour";
        c.Value = "oat";
        rs->AddCookie(c);
    };

    void Start() { Server.SetActive(true); }
    std::string Port() { return std::to_string(Server.Bindings().Items(0)->Port()); }
    std::string URL(const std::string& APath) { return "http://127.0.0.1:" + Port() + APath; }
    Seen LastSeen() {
        std::lock_guard<std::mutex> g(Lock);
        return Last;
    }
    // Runs curl and waits for it. -sS hides the progress meter but keeps error messages, and
    // --max-time turns a server that hangs into a non-zero exit code after 10 seconds instead of a
    // stuck test.
    CommandResult Curl(std::vector<std::string> AArgs) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
        argv.insert(argv.end(), AArgs.begin(), AArgs.end());
        return RunCommand(argv);
    }
};

bool Has(const std::vector<std::string>& AList, const std::string& AItem) {
    return std::find(AList.begin(), AList.end(), AItem) != AList.end();
}

} // namespace

TEST(HTTPServer, GetShowsEveryRequestFieldAndTheResponseComesBack) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    f.Start();
    auto r = f.Curl({"-i", "-H", "X-Custom: v1", "-H", "Cookie: a=1; b=two", "-A", "tester/1",
                     f.URL("/dir%20x/%2541b?q=x+y&z=%26")});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    Seen s = f.LastSeen();
    EXPECT_EQ(s.Command, "GET");
    EXPECT_EQ(s.CommandType, hcGET);
    // The raw command keeps the request line byte for byte, while URI below loses the query and
    // Document is decoded as well.
    EXPECT_EQ(s.RawHTTPCommand, "GET /dir%20x/%2541b?q=x+y&z=%26 HTTP/1.1");
    EXPECT_EQ(s.Version, "HTTP/1.1");
    EXPECT_EQ(s.URI, "/dir%20x/%2541b");
    // "%25" decodes to "%", so "%2541b" becomes "%41b"; a second pass would turn that into "Ab"
    // and name another document.
    EXPECT_EQ(s.Document, "/dir x/%41b"); // decoded once only
    EXPECT_EQ(s.QueryParams, "q=x+y&z=%26");
    // The query is split at "&" before decoding. Done the other way round, the "%26" in z would
    // become a separator and cut the value off.
    EXPECT_EQ(s.Params, (std::vector<std::string>{"q=x y", "z=&"}));
    EXPECT_EQ(s.Host, "127.0.0.1:" + f.Port());
    EXPECT_EQ(s.RemoteIP, "127.0.0.1");
    EXPECT_GT(s.RemotePort, 0);
    EXPECT_EQ(s.UserAgent, "tester/1");
    EXPECT_EQ(s.Custom, "v1");
    EXPECT_EQ(s.Cookies, (std::vector<std::string>{"a=1", "b=two"}));
    EXPECT_FALSE(s.AuthExists);
    // A GET without a body declares no length, which is told apart from a declared length of 0.
    EXPECT_EQ(s.ContentLength, -1);
    EXPECT_TRUE(s.KeepAlive);
    EXPECT_NE(r.Output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // 15 is "doc=" with 4 bytes plus the decoded "/dir x/%41b" with 11.
    EXPECT_NE(r.Output.find("Content-Length: 15\r\n"), std::string::npos);
    EXPECT_NE(r.Output.find("X-Answer: 42\r\n"), std::string::npos);
    EXPECT_NE(r.Output.find("Set-Cookie: flavour=oat; Path=/; HttpOnly; SameSite=Lax\r\n"),
              std::string::npos);
    EXPECT_NE(r.Output.find("Server: wynWebSockets 2023.6.0\r\n"), std::string::npos);
    EXPECT_NE(r.Output.find("\r\n\r\ndoc=/dir x/%41b"), std::string::npos);
}

TEST(HTTPServer, HeadSendsTheLengthButNoBodyAndConnectionsAreKept) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    f.Start();
    auto r = f.Curl({"-I", f.URL("/h")});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(f.LastSeen().CommandType, hcHEAD);
    EXPECT_NE(r.Output.find("Content-Length: 6\r\n"), std::string::npos) << r.Output;
    // The length above is the one a GET would announce. If the body followed it, those bytes would
    // be taken for the start of the next response on a kept connection.
    EXPECT_EQ(r.Output.find("doc="), std::string::npos);
    // Two requests in one run share the connection.
    auto two = f.Curl({"-v", f.URL("/one"), f.URL("/two")});
    ASSERT_EQ(two.ExitCode, 0) << two.Output;
    EXPECT_NE(two.Output.find("doc=/one"), std::string::npos) << two.Output;
    EXPECT_NE(two.Output.find("doc=/two"), std::string::npos);
    // The phrase is curl's own, from the notes that -v writes to stderr, so this check needs
    // RunCommand to return stderr along with stdout.
    EXPECT_NE(two.Output.find("Re-using existing connection"), std::string::npos) << two.Output;
    // Without KeepAlive on the server each answer closes.
    f.Restart([&] { f.Server.KeepAlive = false; });
    auto closed = f.Curl({"-i", f.URL("/c")});
    // HTTP/1.1 connections persist by default, so a server that wants to end one has to say so in
    // a header; curl would otherwise expect to reuse it.
    EXPECT_NE(closed.Output.find("Connection: close\r\n"), std::string::npos) << closed.Output;
}

TEST(HTTPServer, FormPostChunkedUploadAndMultipartBodies) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    f.Start();
    auto form = f.Curl({"-d", "a=1&b=x+y%26&c", f.URL("/form")});
    ASSERT_EQ(form.ExitCode, 0) << form.Output;
    Seen s = f.LastSeen();
    EXPECT_EQ(s.CommandType, hcPOST);
    EXPECT_EQ(s.ContentType, "application/x-www-form-urlencoded");
    // 14 bytes: the undecoded "a=1&b=x+y%26&c" as it was sent, not the shorter decoded values.
    EXPECT_EQ(s.ContentLength, 14);
    EXPECT_EQ(s.FormParams, "a=1&b=x+y%26&c");
    // A name without "=" stays in the list as a bare "c" and is not dropped or given an empty
    // value.
    EXPECT_EQ(s.Params, (std::vector<std::string>{"a=1", "b=x y&", "c"}));
    // Parsing the form doesn't use up the body: the handler still finds the same bytes in
    // PostStream.
    EXPECT_EQ(s.Body, "a=1&b=x+y%26&c");

    std::string big;
    // A repeating alphabet rather than one letter, so that a piece lost or swapped while the
    // chunks are joined shows up in the comparison.
    for (int i = 0; i < 20000; ++i)
        big += char('a' + i % 26);
    WriteFileBytes(f.Dir.File("up.bin"), big);
    // --data-binary sends the file unchanged. The chunked coding carries no total length, hence
    // the -1 below, and Body must equal the file with the chunk framing removed.
    auto chunked = f.Curl({"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary",
                           "@" + f.Dir.File("up.bin"), f.URL("/up")});
    ASSERT_EQ(chunked.ExitCode, 0) << chunked.Output;
    s = f.LastSeen();
    EXPECT_EQ(s.CommandType, hcPUT);
    EXPECT_EQ(s.ContentLength, -1);
    EXPECT_EQ(s.Body, big);

    // Multipart into the application's own stream, which the done hook keeps.
    std::atomic<TMemoryStream*> kept{nullptr};
    f.Restart([&] {
        // Called with the request's headers to supply the stream for its body. Other content types
        // leave v untouched.
        f.Server.OnCreatePostStream = [&](TIdContext*, TIdHeaderList* h, TStream*& v) {
            if (h->Values("Content-Type").find("multipart/form-data") != std::string::npos)
                v = new TMemoryStream();
        };
        f.Server.OnDoneWithPostStream = [&](TIdContext*, TIdHTTPRequestInfo* rq, bool& canFree) {
            // With canFree false the server gives the stream up and the test owns it, so the
            // delete at the end is needed. The cast holds because the one request sent after this
            // restart is multipart and therefore got the TMemoryStream made above.
            canFree = false;
            kept = static_cast<TMemoryStream*>(rq->PostStream());
        };
    });
    // The second line starts with "--" as a boundary line does, yet it belongs to the file; it
    // must come through as content.
    WriteFileBytes(f.Dir.File("part.txt"), "file body\r\n--not a boundary\r\n");
    auto multi = f.Curl({"-F", "field=value", "-F", "upload=@" + f.Dir.File("part.txt"), f.URL("/multi")});
    ASSERT_EQ(multi.ExitCode, 0) << multi.Output;
    s = f.LastSeen();
    EXPECT_EQ(s.ContentType.rfind("multipart/form-data; boundary=", 0), 0u) << s.ContentType;
    EXPECT_NE(s.Body.find("name=\"field\"\r\n\r\nvalue\r\n"), std::string::npos) << s.Body;
    EXPECT_NE(s.Body.find("filename=\"part.txt\""), std::string::npos);
    EXPECT_NE(s.Body.find("file body\r\n--not a boundary\r\n"), std::string::npos);
    // The done hook may run after the response has gone out, so curl can be finished before kept
    // is set; hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return kept != nullptr; }, std::chrono::seconds(5)));
    EXPECT_EQ(int64_t(s.Body.size()), kept.load()->Size()); // not freed: still readable here
    delete kept.load();
}

TEST(HTTPServer, AuthorizationBasicBearerAndUnknownSchemes) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    // Fills in the user for Bearer only. For other schemes handled stays as it came, which is what
    // leaves the Negotiate request below to the server's own refusal.
    f.Server.OnParseAuthentication = [](TIdContext*, const std::string& type, const std::string& data,
                                        std::string& user, std::string&, bool& handled) {
        if (SameText(type, "Bearer")) {
            user = "token:" + data;
            handled = true;
        }
    };
    f.Start();
    auto basic = f.Curl({"-u", "alice:pa:ss:word", f.URL("/b")});
    ASSERT_EQ(basic.ExitCode, 0) << basic.Output;
    Seen s = f.LastSeen();
    EXPECT_TRUE(s.AuthExists);
    EXPECT_EQ(s.AuthType, "Basic");
    EXPECT_EQ(s.AuthUsername, "alice");
    EXPECT_EQ(s.AuthPassword, "pa:ss:word"); // split at the first ":" only

    auto bearer = f.Curl({"-H", "Authorization: Bearer abc.def", f.URL("/t")});
    ASSERT_EQ(bearer.ExitCode, 0) << bearer.Output;
    s = f.LastSeen();
    EXPECT_EQ(s.AuthType, "Bearer");
    EXPECT_EQ(s.AuthData, "abc.def");
    // The hook supplied this name; AuthData above still holds the token as sent.
    EXPECT_EQ(s.AuthUsername, "token:abc.def");

    // Earlier requests of this test already counted, so the check is against this value and not
    // against 0.
    int before = f.Requests;
    auto unknown = f.Curl({"-i", "-H", "Authorization: Negotiate xyz", f.URL("/n")});
    ASSERT_EQ(unknown.ExitCode, 0) << unknown.Output;
    EXPECT_NE(unknown.Output.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << unknown.Output;
    EXPECT_NE(unknown.Output.find("\r\n\r\nUnsupported authorization scheme."), std::string::npos);
    EXPECT_EQ(f.Requests, before); // the handler never ran

    // A realm answers 401 with the challenge and the default page.
    f.SetAnswer([](TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) { rs->AuthRealm = "area"; });
    auto realm = f.Curl({"-i", f.URL("/r")});
    EXPECT_NE(realm.Output.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << realm.Output;
    EXPECT_NE(realm.Output.find("WWW-Authenticate: Basic realm=\"area\"\r\n"), std::string::npos);
    EXPECT_NE(realm.Output.find("<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"), std::string::npos);
}

TEST(HTTPServer, SessionLivesAcrossRequestsUntilItsTimeOut) {
    WYN_REQUIRE_TOOL("curl");
    // Before the server: its stop ends the sessions, which still reports here.
    std::mutex m;
    std::vector<std::string> started, ended;
    HTTPFixture f;
    f.Server.SessionState = true;
    f.Server.AutoStartSession = true;
    // Milliseconds: long enough for two curl runs in a row, and shorter than the 600 the test
    // sleeps later.
    f.Server.SessionTimeOut = 400;
    f.Server.OnSessionStart = [&](TIdHTTPSession* s) {
        std::lock_guard<std::mutex> g(m);
        started.push_back(s->SessionID());
    };
    f.Server.OnSessionEnd = [&](TIdHTTPSession* s) {
        std::lock_guard<std::mutex> g(m);
        ended.push_back(s->SessionID());
    };
    // Keeps a counter in the session. The first request finds no "n", counts from 0 and answers 1;
    // the next one answers 2 only if it got the same session. The session is locked around the
    // read and the write, since two requests with the same cookie could otherwise both read the
    // old number.
    f.Answer = [](TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
        TIdHTTPSession* s = rq->Session();
        s->Lock();
        int n = s->Content().Values("n").empty() ? 0 : std::stoi(s->Content().Values("n"));
        s->Content().SetValues("n", std::to_string(n + 1));
        s->Unlock();
        rs->ContentText = std::to_string(n + 1);
    };
    f.Start();
    const std::string jar = f.Dir.File("jar");
    // -c writes the cookies to the jar at the end and -b reads them at the start, so separate curl
    // runs behave like one browser that returns its session cookie.
    auto one = f.Curl({"-c", jar, "-b", jar, f.URL("/s")});
    std::string first = f.LastSeen().SessionID;
    auto two = f.Curl({"-c", jar, "-b", jar, f.URL("/s")});
    EXPECT_EQ(one.Output, "1");
    EXPECT_EQ(two.Output, "2");
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(f.LastSeen().SessionID, first);
    // The jar separates its fields by tabs, so this finds the cookie's name directly followed by
    // its value.
    EXPECT_NE(ReadFileBytes(jar).find("WYNSESSIONID\t" + first), std::string::npos);
    EXPECT_EQ(f.Server.SessionList().Count(), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The cookie still carries the expired id. The counter starts over at 1, which shows that
    // neither the id nor the old content was revived.
    auto three = f.Curl({"-c", jar, "-b", jar, f.URL("/s")});
    EXPECT_EQ(three.Output, "1"); // a new session
    EXPECT_NE(f.LastSeen().SessionID, first);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(started.size(), 2u);
        EXPECT_TRUE(Has(ended, first));
    }
    // The stop calls OnSessionEnd, which takes m. The block above has released it by now, and it
    // is taken again only after SetActive returns; holding it across the stop would deadlock.
    f.Server.SetActive(false);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(ended.size(), 2u); // the stop ended the live one
}

TEST(HTTPServer, UnknownSessionGoesToTheInvalidSessionHook) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    f.Server.SessionState = true;
    std::string invalid;
    // Setting go to false ends the request with the response prepared here, so the handler must
    // not run. The fixture's Lock also guards invalid, which is written on a server thread.
    f.Server.OnInvalidSession = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs, bool& go,
                                    const std::string& id) {
        std::lock_guard<std::mutex> g(f.Lock);
        invalid = id;
        go = false;
        rs->SetResponseNo(403);
    };
    f.Start();
    auto r = f.Curl({"-i", "-b", "WYNSESSIONID=FEEDFACE", f.URL("/x")});
    EXPECT_NE(r.Output.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << r.Output;
    std::lock_guard<std::mutex> g(f.Lock);
    EXPECT_EQ(invalid, "FEEDFACE");
    EXPECT_EQ(f.Requests, 0);
}

TEST(HTTPServer, AResponseIsWrittenOnceEvenWhenTheHandlerWroteIt) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    std::atomic<bool> secondRefused{false};
    // Sends a complete response by itself, after which a second header must raise, and text set
    // later must neither be sent nor make the server write another response.
    f.Answer = [&](TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
        rs->ContentText = "mine";
        rs->WriteHeader();
        rs->WriteContent();
        try {
            rs->WriteHeader();
        } catch (const EIdHTTPHeaderAlreadyWritten&) {
            secondRefused = true;
        }
        rs->ContentText = "again";
    };
    f.Start();
    // Two URLs in one run, so that stray bytes after the first response would end up in front of
    // the second.
    auto r = f.Curl({"-i", f.URL("/w"), f.URL("/w")});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_TRUE(secondRefused);
    EXPECT_EQ(r.Output.find("again"), std::string::npos) << r.Output;
    // Two whole answers, nothing in between that would break the second.
    size_t firstAt = r.Output.find("\r\n\r\nmine");
    ASSERT_NE(firstAt, std::string::npos);
    // The match is "\r\n\r\n" plus "mine", 8 bytes, so the next status line has to start exactly 8
    // further on.
    EXPECT_EQ(r.Output.find("HTTP/1.1 200 OK", firstAt), firstAt + 8) << r.Output;
}

TEST(HTTPServer, ThrowingHandlerGivesAPlain500) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    // The text stands for details that clients must not see: the response may carry the status,
    // but not the exception's message.
    f.Answer = [](TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) { throw Exception("secret internals"); };
    f.Start();
    auto r = f.Curl({"-i", f.URL("/boom")});
    EXPECT_NE(r.Output.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("secret internals"), std::string::npos);
}

TEST(HTTPServer, HostileRequestsEndInA4xxOrAClose) {
    WYN_REQUIRE_TOOL("curl");
    HTTPFixture f;
    f.Server.MaxReadBufferSize = 16000; // the head cap follows it below Limits.MaxHeadSize
    // Short limits make the slow cases end well within the 30 seconds each script run is given.
    f.Server.Limits.HeadTimeout = 300;
    f.Server.Limits.IdleTimeout = 1000;
    f.Start();
    // Name selects what the script sends; Expect is its entire output, so an additional line fails
    // the case too.
    struct Case {
        const char* Name;
        const char* Expect;
    };
    // Each case expects the connection to be closed as well: after a request the server refused or
    // never got whole, it can't tell where a next one would begin. short_body expects the close
    // without any status.
    const std::vector<Case> cases = {
        {"long_line", "STATUS 414\nCLOSED\n"},    {"many_headers", "STATUS 431\nCLOSED\n"},
        {"big_head", "STATUS 431\nCLOSED\n"},     {"dup_length", "STATUS 400\nCLOSED\n"},
        {"both_lengths", "STATUS 400\nCLOSED\n"}, {"chunk_overflow", "STATUS 400\nCLOSED\n"},
        {"huge_length", "STATUS 413\nCLOSED\n"},  {"short_body", "NOSTATUS\nCLOSED\n"},
        {"drip", "STATUS 408\nCLOSED\n"},         {"binary", "STATUS 400\nCLOSED\n"},
    };
    for (const Case& c : cases) {
        auto r = RunCommand({SystemPython(), PeersDir() + "/http_hostile.py", f.Port(), c.Name}, {},
                            std::chrono::seconds(30));
        EXPECT_EQ(r.ExitCode, 0) << c.Name << ": " << r.Output;
        EXPECT_EQ(r.Output, c.Expect) << c.Name;
    }
    EXPECT_EQ(f.Requests, 0); // none reached the handler
    // The server still answers.
    auto ok = f.Curl({f.URL("/after")});
    EXPECT_EQ(ok.Output, "doc=/after");
}
