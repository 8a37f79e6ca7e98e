// The HTTP/2 connection layer over real TCP connections: a test listener on the network pack's TCP server
// reads the preface and serves each connection through the layer (200 with a body, 404, redirects,
// uploads, pushes, an extended CONNECT stream), and independent clients talk to it: nghttp, curl, h2load
// and python3-h2 scripts. In-process checks read what the layer writes with a client-side framer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "IndyTestSupport.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdIntercept.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

using namespace wyn;
using wyn::test::TcpPair;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow the server down several times: fewer requests keep the load tests at a few seconds.
constexpr int kLoadRequests = 1000;
constexpr int kOneConnectionRequests = 3000;
#else
constexpr int kLoadRequests = 5000;
constexpr int kOneConnectionRequests = 10000;
#endif

std::string BodyOf(size_t aSize) {
    std::string s(aSize, 'a');
    for (size_t i = 0; i < aSize; ++i)
        s[i] = char('a' + i % 26);
    return s;
}

class H2Connection : public TwynWSConnection_Indy {
public:
    H2Connection() { SetTransport(trpHTTP2); }
    std::atomic<int> GoAways{0};
    void DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData) override {
        ++GoAways;
        TwynWSConnection_Indy::DoHTTP2GoAway(aErrorCode, aDebugData);
    }

protected:
    void DoHandshake() override {}
    std::string GetURL() override { return "http://127.0.0.1/"; }
};

// What the framers hold while a connection is served: records of streams and pending read entries.
struct LiveCount {
    int Streams = 0, ReadEntries = 0, QueuedData = 0;
    int Total() const { return Streams + ReadEntries + QueuedData; }
};

LiveCount CountLive(H2Connection& c) {
    c.DoEnterCS();
    LiveCount n{c.GetHTTP2FrameRead().Streams().Count(), c.GetHTTP2FrameRead().ReadStreamFrames().Count(),
                c.GetHTTP2FrameWrite().WriteDataFrames().Count()};
    c.DoLeaveCS();
    return n;
}

// Stands in for the server component: one TCP server on 127.0.0.1 (port 0); each connection's thread
// checks the preface, sends the SETTINGS and runs the read loop, answering requests by path.
class H2Listener {
public:
    bool AsyncAnswers = false; // answers written by a worker thread instead of the reading thread
    bool Pinging = false;      // a thread pings the peer while the connection is served
    bool EnableConnect = false;
    std::function<void(H2Connection&)> OnServe; // runs on the connection's thread before the read loop

    H2Listener() : FOwned(new TIdTCPServer(nullptr)), FServer(*FOwned) {
        FServer.Bindings().Add()->SetIP("127.0.0.1");
        // Frames go out one write each: Nagle would hold every small one back for the peer's delayed ACK.
        FServer.UseNagle = false;
        FServer.OnExecute = [this](TIdContext* aContext) { Serve(aContext); };
    }
    ~H2Listener() { FServer.SetActive(false); }
    void Start() { FServer.SetActive(true); }
    std::string Port() { return std::to_string(FServer.Bindings().Items(0)->Port()); }
    std::string URL(const std::string& aPath) { return "http://127.0.0.1:" + Port() + aPath; }

    std::atomic<int> Connections{0}, GoAways{0}, Requests{0};
    std::atomic<int> MaxLive{0}, LiveAtEnd{-1};
    std::mutex Lock;
    std::vector<std::string> Errors;

private:
    struct Job {
        int32_t Stream;
        std::string Path;
    };

    void Answer(H2Connection& c, const TStringList& aHeaders, const TBytes& aBytes, int32_t aRequest,
                int32_t aPush) {
        const std::string path = aHeaders.Values(":path");
        const int n = ++Requests;
        if (n % 100 == 0) {
            const int live = CountLive(c).Total();
            int seen = MaxLive.load();
            while (live > seen && !MaxLive.compare_exchange_weak(seen, live)) {
            }
        }
        if (aPush > 0) {
            c.WriteHTTP2Text("pushed " + path, "text/css", aPush, nullptr);
        } else if (aHeaders.Values(":method") == "CONNECT" && aHeaders.Values(":protocol") == "websocket") {
            // The WebSocket is a connection of its own, bound to the stream; it echoes.
            auto ws = NewWSConnection<H2Connection>();
            ws->OnMessage = [raw = ws.get()](TwynWSConnection*, const std::string& t) { raw->WriteData(t); };
            ws->OnBinary = [raw = ws.get()](TwynWSConnection*, TMemoryStream* d) { raw->WriteData(d); };
            c.AcceptRFC8441Stream(aRequest, ws);
        } else if (path == "/") {
            SendHTTPTextResponse(&c, "hello over h2", "text/plain", aRequest, nullptr);
        } else if (path.rfind("/size/", 0) == 0) {
            TStringStream body(BodyOf(size_t(std::stoul(path.substr(6)))));
            c.WriteHTTP2Response200(&body, "text/plain", aRequest, nullptr);
        } else if (path == "/upload") {
            c.WriteHTTP2Text("received " + std::to_string(aBytes.size()), "text/plain", aRequest, nullptr);
        } else if (path == "/pushy") {
            TIdHTTPRequestInfo request;
            request.Host = aHeaders.Values(":authority");
            TIdHTTPResponseInfo response(nullptr, &request, nullptr);
            response.ContentText = "pushy body";
            TStringList promises;
            promises.Add("/style.css");
            promises.Add("/app.js");
            c.WriteHTTP2Response(&request, &response, 0, aRequest, &promises);
        } else if (path == "/moved") {
            c.WriteHTTPRedirect("/", nullptr); // the request's stream, though none is named
        } else {
            c.WriteHTTPStatus(404, "Not Found", nullptr);
        }
    }

    void Serve(TIdContext* aContext) {
        TIdTCPConnection* tcp = aContext->Connection();
        TIdBytes preface;
        tcp->IOHandler()->ReadBytes(preface, 24, false);
        if (!IsHTTP2Preface(std::string(preface.begin(), preface.end()))) {
            tcp->Disconnect();
            return;
        }
        ++Connections;
        auto c = NewWSConnection<H2Connection>();
        BindWSConnectionTCP(c.get(), tcp);
        c->ReadTimeOut = 5;
        std::mutex jobsLock;
        std::condition_variable jobsReady;
        std::deque<Job> jobs;
        std::atomic<bool> done{false}; // set under jobsLock, read by the pinger without it
        c->OnHTTP2Request = [&, raw = c.get()](TwynWSConnection*, const TStringList& aHeaders,
                                               const TBytes& aBytes, int32_t aRequest, int32_t aPush,
                                               TStream*) {
            if (AsyncAnswers && aPush == 0) {
                std::lock_guard<std::mutex> hold(jobsLock);
                jobs.push_back({aRequest, aHeaders.Values(":path")});
                jobsReady.notify_one();
                return;
            }
            Answer(*raw, aHeaders, aBytes, aRequest, aPush);
        };
        c->OnMessage = [raw = c.get()](TwynWSConnection*, const std::string& t) { raw->WriteData(t); };
        c->OnBinary = [raw = c.get()](TwynWSConnection*, TMemoryStream* d) { raw->WriteData(d); };
        std::thread worker, pinger;
        if (AsyncAnswers)
            worker = std::thread([&] {
                std::unique_lock<std::mutex> hold(jobsLock);
                while (true) {
                    jobsReady.wait(hold, [&] { return done || !jobs.empty(); });
                    if (jobs.empty()) return;
                    Job j = jobs.front();
                    jobs.pop_front();
                    hold.unlock();
                    try {
                        TStringStream body(BodyOf(size_t(std::stoul(j.Path.substr(6)))));
                        c->WriteHTTP2Response200(&body, "text/plain", j.Stream, nullptr);
                    } catch (const std::exception&) {
                    }
                    hold.lock();
                }
            });
        if (Pinging)
            pinger = std::thread([&] {
                while (!done && !c->Disconnected()) {
                    try {
                        c->Ping("12345678");
                    } catch (const std::exception&) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        if (EnableConnect) c->GetHTTP2FrameWrite().Frame_Settings().EnableConnectProtocol = true;
        if (OnServe) OnServe(*c);
        try {
            c->DoHTTP2WriteSettings();
            while (!c->Disconnected() && c->Active()) {
                if (tcp->IOHandler()->InputBufferIsEmpty()) tcp->IOHandler()->CheckForDataOnSource(50);
                c->DoReadData(true);
            }
        } catch (const EIdConnClosedGracefully&) {
        } catch (const std::exception& e) {
            if (!c->Disconnected() && c->Active()) {
                std::lock_guard<std::mutex> hold(Lock);
                Errors.push_back(e.what());
            }
        }
        {
            std::lock_guard<std::mutex> hold(jobsLock);
            done = true;
            jobsReady.notify_all();
        }
        if (worker.joinable()) worker.join();
        if (pinger.joinable()) pinger.join();
        LiveAtEnd = CountLive(*c).Total();
        GoAways += c->GoAways.load();
        c->EndStreamConnections();
        c->MarkFreed();
        try {
            tcp->Disconnect();
        } catch (const std::exception&) {
        }
    }

    TOwned<TIdTCPServer> FOwned;
    TIdTCPServer& FServer;
};

std::string RunTool(const std::vector<std::string>& aArgv, int* aExit = nullptr,
                    const std::string& aInput = {}) {
    auto r = wyn::test::RunCommand(aArgv, aInput, std::chrono::seconds(60));
    if (aExit) *aExit = r.ExitCode;
    return r.Output;
}

std::string Checks(H2Listener& aListener, const std::string& aMode) {
    return RunTool(
        {wyn::test::SystemPython(), wyn::test::PeersDir() + "/h2_server_checks.py", aListener.Port(), aMode});
}

} // namespace

// --- Independent clients against the test listener

TEST(HTTP2Interop, CurlGets200WithItsBodyAnd404) {
    WYN_REQUIRE_TOOL("curl");
    if (RunTool({"curl", "-V"}).find(" HTTP2") == std::string::npos) {
        if (wyn::test::RunningUnderCI()) FAIL() << "curl without HTTP/2 under CI";
        GTEST_SKIP() << "this curl has no HTTP/2";
    }
    H2Listener s;
    s.Start();
    for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
             {"/", "hello over h2|200"}, {"/missing", "|404"}, {"/moved", "|302"}, {"/size/70000", ""}}) {
        int exit = -1;
        std::string out = RunTool({"curl", "-s", "--http2-prior-knowledge", "-o", "-", "-w",
                                   "|%{http_code}|%{http_version}", s.URL(path)},
                                  &exit);
        EXPECT_EQ(exit, 0) << path << ": " << out;
        if (want.empty())
            EXPECT_EQ(out, BodyOf(70000) + "|200|2") << path;
        else
            EXPECT_EQ(out, want + "|2") << path;
    }
    EXPECT_EQ(s.GoAways.load(), 0);
}

struct NghttpCase {
    const char* Name;
    std::vector<std::string> Options;
    const char* Path;
    const char* Status;
    const char* Body; // expected in the output; null when -n drops it
};

class HTTP2Nghttp : public testing::TestWithParam<NghttpCase> {};

TEST_P(HTTP2Nghttp, GetsTheAnswer) {
    WYN_REQUIRE_TOOL("nghttp");
    const NghttpCase& k = GetParam();
    H2Listener s;
    s.Start();
    wyn::test::TempDir dir;
    std::vector<std::string> argv{"nghttp", "-v"};
    for (const auto& o : k.Options) {
        if (o == "@upload") {
            const std::string file = dir.File("upload.bin");
            wyn::test::WriteFileBytes(file, BodyOf(100000));
            argv.insert(argv.end(), {"-d", file});
        } else {
            argv.push_back(o);
        }
    }
    argv.push_back(s.URL(k.Path));
    int exit = -1;
    const std::string out = RunTool(argv, &exit);
    EXPECT_EQ(exit, 0) << out.substr(0, 4000);
    EXPECT_NE(out.find(std::string(") :status: ") + k.Status + "\n"), std::string::npos)
        << out.substr(0, 4000);
    EXPECT_NE(out.find("recv SETTINGS frame <length=0, flags=0x01, stream_id=0>"), std::string::npos);
    if (k.Body) {
        EXPECT_NE(out.find(k.Body), std::string::npos) << out.substr(0, 4000);
    }
    // The answer ends its stream (DATA with END_STREAM, or HEADERS with END_STREAM and END_HEADERS), and
    // nghttp says goodbye on its own: no GOAWAY comes from the server.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(recv (DATA|HEADERS) frame <length=\d+, flags=0x0[15], stream_id=\d+>)")))
        << out.substr(0, 4000);
    EXPECT_EQ(out.find("recv GOAWAY"), std::string::npos);
    EXPECT_EQ(s.GoAways.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, HTTP2Nghttp,
    testing::Values(
        NghttpCase{"Plain", {"-n"}, "/", "200", nullptr}, NghttpCase{"Body", {}, "/", "200", "hello over h2"},
        NghttpCase{"NotFound", {"-n"}, "/missing", "404", nullptr},
        NghttpCase{"Padding", {"-b", "20"}, "/", "200", "hello over h2"},
        NghttpCase{"SmallWindows", {"-n", "-w", "10", "-W", "12"}, "/size/200000", "200", nullptr},
        NghttpCase{"HeaderTableZero", {"-c", "0"}, "/", "200", "hello over h2"},
        NghttpCase{"Upload", {"@upload"}, "/upload", "200", "received 100000"},
        NghttpCase{"UploadSmallWindow", {"@upload", "-w", "10"}, "/upload", "200", "received 100000"}),
    [](const testing::TestParamInfo<NghttpCase>& i) { return std::string(i.param.Name); });

TEST(HTTP2Interop, H2loadEndsWithoutErrorsOrGoAway) {
    WYN_REQUIRE_TOOL("h2load");
    wyn::test::TempDir dir;
    const std::string file = dir.File("upload.bin");
    wyn::test::WriteFileBytes(file, BodyOf(3000));
    const std::string n = std::to_string(kLoadRequests);
    for (bool upload : {false, true}) {
        H2Listener s;
        s.Start();
        std::vector<std::string> argv{"h2load", "-n", n, "-c", "4", "-m", "10"};
        if (upload) argv.insert(argv.end(), {"-d", file});
        argv.push_back(s.URL(upload ? "/upload" : "/size/1000"));
        int exit = -1;
        const std::string out = RunTool(argv, &exit);
        EXPECT_EQ(exit, 0) << out;
        EXPECT_NE(out.find("requests: " + n + " total, " + n + " started, " + n + " done, " + n +
                           " succeeded, 0 failed, 0 errored"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("status codes: " + n + " 2xx"), std::string::npos) << out;
        EXPECT_EQ(s.GoAways.load(), 0) << "upload " << upload;
        std::lock_guard<std::mutex> hold(s.Lock);
        EXPECT_TRUE(s.Errors.empty()) << s.Errors.front();
    }
}

// Live objects (stream records, pending read entries and queued DATA in the two framers), sampled every
// 100 requests and when the connection ends, stay bounded by the streams in flight over 10,000 requests
// on one connection (3,000 under the sanitizers).
TEST(HTTP2Interop, LiveObjectsStayFlatOverTenThousandRequestsOnOneConnection) {
    WYN_REQUIRE_TOOL("h2load");
    H2Listener s;
    s.Start();
    int exit = -1;
    const std::string n = std::to_string(kOneConnectionRequests);
    const std::string out = RunTool({"h2load", "-n", n, "-c", "1", "-m", "10", s.URL("/size/100")}, &exit);
    EXPECT_EQ(exit, 0) << out;
    EXPECT_NE(out.find(n + " succeeded, 0 failed, 0 errored"), std::string::npos) << out;
    ASSERT_TRUE(wyn::test::WaitUntil([&] { return s.LiveAtEnd.load() >= 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(s.Connections.load(), 1);
    EXPECT_GT(s.MaxLive.load(), 0);
    EXPECT_LE(s.MaxLive.load(), 3 * 10 + 3); // at most the 10 streams in flight, each with its entries
    EXPECT_LE(s.LiveAtEnd.load(), 3);
}

// --- python3-h2 scripts

TEST(HTTP2Interop, Python3H2Checks) {
    H2Listener s;
    s.Start();
    for (auto [mode, want] : std::vector<std::pair<std::string, std::string>>{
             {"ping-first", "ok goaway code=1 debug=b'First frame received must be settings.', then closed"},
             {"ping", "ok ping echoed"},
             {"settings-ack", "ok settings acknowledged"},
             {"window", "ok 1000 octets before WINDOW_UPDATE, all 5000 after"},
             {"push-off", "ok no promise"},
             {"push-on",
              "ok two promises on even streams before the answer's data, pushed answers complete"}}) {
        EXPECT_EQ(Checks(s, mode), want + "\n") << mode;
    }
    EXPECT_EQ(s.GoAways.load(), 1); // the PING that came first
}

// Frames no well-behaved client sends, each on a connection of its own, then a PING: what the server
// answered before the PING's ACK (or the GOAWAY and close).
TEST(HTTP2Interop, HostileClientsAreAnsweredByTheRules) {
    H2Listener s;
    // Small enough for a body within the first window to pass it.
    s.OnServe = [](H2Connection& c) {
        c.GetHTTP2FrameRead().SetMaxBodySize(50000);
        c.HTTP2MaxQueuedBytes = 250000;
    };
    s.Start();
    struct Case {
        const char* Name;
        const char* Want;
    } cases[] = {
        // Stream 201 is the 101st open one, 203 the 102nd.
        {"streams-beyond-limit", "ok RST_STREAM 201 7, RST_STREAM 203 7"},
        // A request on a stream of the server's numbering, a push from a client: connection errors.
        {"even-stream", "ok GOAWAY 1, closed"},
        {"client-push", "ok GOAWAY 1, closed"},
        // A field no peer may send refuses its request alone (the fields never reach the handler); the
        // next request is answered.
        {"field:x-a|one\\r\\nx-injected: yes", "ok RST_STREAM 1 1, HEADERS 3 200"},
        {"field:x-a|nul\\x00", "ok RST_STREAM 1 1, HEADERS 3 200"},
        {"field:x-a| padded", "ok RST_STREAM 1 1, HEADERS 3 200"},
        {"field:x-role=admin|v", "ok RST_STREAM 1 1, HEADERS 3 200"},
        {"field:x a|b", "ok RST_STREAM 1 1, HEADERS 3 200"},
        {"field:x-fine|v", "ok HEADERS 1 200, HEADERS 3 200"},
        // A body beyond the limit is answered 413 before it is all sent, then the stream reset NO_ERROR.
        {"body:64000", "ok HEADERS 1 413, RST_STREAM 1 0"},
        {"body:60000:announced", "ok HEADERS 1 413, RST_STREAM 1 0"},
        {"body:50000:announced", "ok HEADERS 1 200"},
        // Floods end the connection calmly.
        {"ping-flood", "ok GOAWAY 11, closed"},
        {"settings-flood", "ok GOAWAY 11, closed"},
        {"continuation-flood", "ok GOAWAY 11, closed"},
        {"empty-data-flood", "ok GOAWAY 11, closed"},
        {"rapid-reset", "ok GOAWAY 11, closed"},
        // Answers the peer never reads stop at the queue's bound: three of 100000 octets are queued, the
        // requests after them are refused before a handler sees them.
        {"unread-answers",
         "ok HEADERS 1 200, HEADERS 3 200, HEADERS 5 200, RST_STREAM 7 7, RST_STREAM 9 7, "
         "RST_STREAM 11 7, RST_STREAM 13 7, RST_STREAM 15 7, RST_STREAM 17 7, RST_STREAM 19 7"},
    };
    for (const Case& c : cases) {
        const std::string out =
            RunTool({wyn::test::SystemPython(), wyn::test::PeersDir() + "/h2_server_checks.py", s.Port(),
                     "hostile", c.Name});
        EXPECT_EQ(out, std::string(c.Want) + "\n") << c.Name;
    }
}

// Responses written by a worker thread while the reading thread acknowledges and credits and another
// thread pings: frames and header-table updates never mix (the client decodes every block and body).
TEST(HTTP2Interop, ConcurrentPingsAndResponsesKeepTheFramesWhole) {
    H2Listener s;
    s.AsyncAnswers = true;
    s.Pinging = true;
    s.Start();
    const std::string out = Checks(s, "concurrent");
    EXPECT_EQ(out.rfind("ok 100 bodies exact, ", 0), 0u) << out;
    std::lock_guard<std::mutex> hold(s.Lock);
    EXPECT_TRUE(s.Errors.empty()) << s.Errors.front();
}

TEST(HTTP2Interop, ExtendedConnectCarriesWebSocketFramesUnderASmallWindow) {
    H2Listener s;
    s.EnableConnect = true;
    s.Start();
    EXPECT_EQ(Checks(s, "rfc8441"), "ok text, 3000-octet binary, pong and close through the stream\n");
}

// --- What the layer writes, read back with a client-side framer

namespace {

// The server's end of a loopback pair speaking HTTP/2; the client end's bytes are read by a framer in
// the client role, which records every frame.
struct Wire {
    TcpPair Pair;
    std::shared_ptr<H2Connection> Server = NewWSConnection<H2Connection>();
    TwynHTTP2_Frame Reader;
    std::vector<std::string> Frames;  // "TYPE stream flags..." per frame
    std::vector<std::string> Headers; // the text of each HEADERS block's lines
    int32_t OfferedStreams = -1;      // MAX_CONCURRENT_STREAMS of the server's SETTINGS, when given

    Wire() {
        BindWSConnectionTCP(Server.get(), &Pair.Server);
        Reader.SetFrameRole(h2frClientRead);
        Reader.OnReadFrameSettings = [this](TObject*, TwynHTTP2_Frame_Settings& f) {
            Frames.push_back(std::string("SETTINGS") + (f.ACK ? " ack" : ""));
            if (!f.ACK && f.Has(3)) OfferedStreams = f.MaxConcurrentStreams;
        };
        Reader.OnReadFrameHeaders = [this](TObject*, TwynHTTP2_Frame_Headers& f) {
            Frames.push_back("HEADERS " + std::to_string(f.StreamIdentifier) + (f.EndStream ? " end" : ""));
            Headers.push_back(f.Headers.Text());
        };
        Reader.OnReadFrameGoAway = [this](TObject*, TwynHTTP2_Frame_GoAway& f) {
            Frames.push_back("GOAWAY " + std::to_string(f.ErrorCode) + " last " +
                             std::to_string(f.LastStreamid));
        };
        Reader.OnReadFrameRSTStream = [this](TObject*, TwynHTTP2_Frame_RSTStream& f) {
            Frames.push_back("RST_STREAM " + std::to_string(f.StreamIdentifier) + " " +
                             std::to_string(f.ErrorCode));
        };
        Reader.OnReadFramePing = [this](TObject*, TwynHTTP2_Frame_Ping& f) {
            Frames.push_back(std::string("PING ") + std::string(f.PayLoad().begin(), f.PayLoad().end()));
        };
    }
    ~Wire() { Server->MarkFreed(); }
    // The client's SETTINGS and a GET on stream 1, as a client-side framer writes them.
    void SendGet(const std::string& aPath) {
        TwynHTTP2_Frame out;
        out.SetFrameRole(h2frClientWrite);
        std::string bytes;
        out.OnWriteBytes = [&](TObject*, const TBytes& b) { bytes.append(b.begin(), b.end()); };
        out.Frame_Settings().WriteBytes();
        TwynHTTP2_Frame_Headers& h = out.Frame_Headers();
        for (const char* line : {":method: GET", ":scheme: http", ":authority: a.test"})
            h.Headers.Add(line);
        h.Headers.Add(":path: " + aPath);
        h.EndHeaders = h.EndStream = true;
        h.WriteBytes();
        TcpPair::Write(Pair.Client, bytes);
    }
    void Drain() {
        const std::string bytes = TcpPair::ReadAvailable(Pair.Client, 100);
        Reader.ReadBytes(TBytes(bytes.begin(), bytes.end()));
    }
    // The client's SETTINGS and aCount GETs on streams 1, 3, ... in one write, then aTail, and the
    // server reads all of it.
    void SendBurst(int aCount, const std::string& aTail = {}) {
        TwynHTTP2_Frame out;
        out.SetFrameRole(h2frClientWrite);
        std::string bytes;
        out.OnWriteBytes = [&](TObject*, const TBytes& b) { bytes.append(b.begin(), b.end()); };
        out.Frame_Settings().WriteBytes();
        for (int i = 0; i < aCount; ++i) {
            TwynHTTP2_Frame_Headers& h = out.Frame_Headers();
            h.Clear();
            for (const char* line : {":method: GET", ":scheme: http", ":authority: a.test", ":path: /"})
                h.Headers.Add(line);
            h.StreamIdentifier = 0;
            h.EndHeaders = h.EndStream = true;
            h.WriteBytes();
        }
        TcpPair::Write(Pair.Client, bytes + aTail);
        ASSERT_TRUE(Pair.Server.IOHandler()->CheckForDataOnSource(2000));
        while (!Server->Disconnected() &&
               (Server->GetInputBufferSize() > 0 || Pair.Server.IOHandler()->CheckForDataOnSource(100)))
            Server->DoReadData(true);
    }
};

} // namespace

TEST(HTTP2Connection, StatusGoesOnTheRequestStreamWithTwoFieldsAndEndsIt) {
    Wire w;
    w.Server->DoHTTP2WriteSettings();
    EXPECT_TRUE(w.Server->Enabled());
    EXPECT_EQ(w.Server->GetHTTP2FrameRead().MaxConcurrentStreams(), kHTTP2MaxConcurrentStreams);
    w.Server->WriteHTTP2Status(404, "Not Found", 3);
    // Through the HTTP/1.1 writer: no stream is named and no request is being raised, so nothing is sent.
    EXPECT_THROW(w.Server->WriteHTTPStatus(500, "Internal", nullptr), TwynWSException);
    w.Drain();
    ASSERT_EQ(w.Frames, (std::vector<std::string>{"SETTINGS", "HEADERS 3 end"}));
    EXPECT_EQ(w.OfferedStreams, 100); // what the reader holds the peer to
    EXPECT_EQ(w.Headers[0], ":status=404\r\nserver=wynWebSockets 2023.6.0\r\n");
}

TEST(HTTP2Connection, HeaderValuesWithLineBreaksAreRefusedBeforeAnythingIsSent) {
    Wire w;
    TStringList bad;
    bad.Add("x-a: one\r\nx-b: two");
    EXPECT_THROW(w.Server->WriteHTTP2Redirect("/", &bad, 1), TwynWSException);
    EXPECT_THROW(w.Server->WriteHTTP2Redirect("/\nx", nullptr, 1), TwynWSException);
    EXPECT_THROW(w.Server->WriteHTTP2Text("t", "text/plain\r\nx-c: 1", 1, nullptr), TwynWSException);
    EXPECT_EQ(TcpPair::ReadAvailable(w.Pair.Client, 50), "");
}

TEST(HTTP2Connection, CloseSendsGoAwayWithTheCodeOfTheCloseAndDisconnects) {
    struct Case {
        int32_t CloseCode; // 0: Close without a code
        uint32_t ErrorCode;
    };
    for (Case k : {Case{0, h2erNO_ERROR}, Case{1000, h2erNO_ERROR}, Case{1002, h2erPROTOCOL_ERROR},
                   Case{1011, h2erINTERNAL_ERROR}, Case{4000, h2erINTERNAL_ERROR}}) {
        Wire w;
        if (k.CloseCode == 0)
            w.Server->Close();
        else
            w.Server->Close(k.CloseCode);
        w.Drain();
        EXPECT_EQ(w.Frames, (std::vector<std::string>{"GOAWAY " + std::to_string(k.ErrorCode) + " last 0"}))
            << k.CloseCode;
        EXPECT_TRUE(w.Server->Disconnected());
        EXPECT_FALSE(w.Pair.Server.Connected());
    }
}

// Nothing is written on a stream once it is closed for sending: a request the peer reset before it was
// raised never reaches the handler, and a second answer to a stream writes nothing.
TEST(HTTP2Connection, NothingIsWrittenOnAClosedStream) {
    Wire w;
    std::vector<int32_t> raised;
    w.Server->OnHTTP2Request = [&](TwynWSConnection*, const TStringList&, const TBytes&, int32_t aRequest,
                                   int32_t, TStream*) {
        raised.push_back(aRequest);
        w.Server->WriteHTTP2Status(204, "No Content", aRequest);
        w.Server->WriteHTTP2Text("again", "text/plain", aRequest, nullptr);
    };
    w.Server->DoHTTP2WriteSettings();
    TwynHTTP2_Frame out;
    out.SetFrameRole(h2frClientWrite);
    std::string bytes;
    out.OnWriteBytes = [&](TObject*, const TBytes& b) { bytes.append(b.begin(), b.end()); };
    out.Frame_Settings().WriteBytes();
    for (int i = 0; i < 2; ++i) {
        TwynHTTP2_Frame_Headers& h = out.Frame_Headers();
        h.Clear();
        for (const char* line : {":method: GET", ":scheme: http", ":authority: a.test", ":path: /"})
            h.Headers.Add(line);
        h.StreamIdentifier = 0;
        h.EndHeaders = h.EndStream = true;
        h.WriteBytes();
    }
    TwynHTTP2_Frame_RSTStream& rs = out.Frame_RSTStream();
    rs.StreamIdentifier = 1;
    rs.ErrorCode = h2erCANCEL;
    rs.WriteBytes();
    TcpPair::Write(w.Pair.Client, bytes);
    ASSERT_TRUE(w.Pair.Server.IOHandler()->CheckForDataOnSource(2000));
    while (w.Server->GetInputBufferSize() > 0 || w.Pair.Server.IOHandler()->CheckForDataOnSource(100))
        w.Server->DoReadData(true);
    w.Drain();
    EXPECT_EQ(raised, (std::vector<int32_t>{3}));
    EXPECT_EQ(w.Frames, (std::vector<std::string>{"SETTINGS", "SETTINGS ack", "HEADERS 3 end"}));
    EXPECT_EQ(w.Server->GetHTTP2FrameWrite().WriteDataFrames().Count(), 0);
}

// What the reading thread answers while it works through one read goes out in one write, in the order
// it was written (the header compression depends on it); an answer another thread writes meanwhile goes
// after what was gathered before it.
TEST(HTTP2Connection, AnswersToABurstGoOutTogetherInTheOrderTheyWereWritten) {
    for (bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "stream 1 answered by another thread" : "all on the reading thread");
        Wire w;
        std::vector<std::string> data;
        w.Reader.OnReadFrameData = [&](TObject*, TwynHTTP2_Frame_Data& f) {
            data.push_back(std::to_string(f.StreamIdentifier) + " " +
                           std::string(f.Data.begin(), f.Data.end()));
        };
        w.Server->OnHTTP2Request = [&](TwynWSConnection*, const TStringList&, const TBytes&, int32_t aRequest,
                                       int32_t, TStream*) {
            auto answer = [&w, aRequest] {
                TStringList extra;
                extra.Add("x-stream: " + std::to_string(aRequest));
                w.Server->WriteHTTP2Text("answer " + std::to_string(aRequest), "text/plain", aRequest,
                                         &extra);
            };
            if (otherThread && aRequest == 1)
                std::thread(answer).join();
            else
                answer();
        };
        w.Server->DoHTTP2WriteSettings();
        std::atomic<int> sends{0};
        TIdConnectionIntercept counter;
        counter.OnSend = [&](TObject*, TIdBytes&) { ++sends; };
        w.Pair.Server.SetIntercept(&counter);
        w.SendBurst(4);
        w.Pair.Server.SetIntercept(nullptr);
        w.Drain();
        EXPECT_EQ(w.Frames, (std::vector<std::string>{"SETTINGS", "SETTINGS ack", "HEADERS 1", "HEADERS 3",
                                                      "HEADERS 5", "HEADERS 7"}));
        EXPECT_EQ(data, (std::vector<std::string>{"1 answer 1", "3 answer 3", "5 answer 5", "7 answer 7"}));
        ASSERT_EQ(w.Headers.size(), 4u);
        EXPECT_NE(w.Headers[3].find("x-stream=7"), std::string::npos) << w.Headers[3];
        if (!otherThread) {
            EXPECT_EQ(sends.load(), 1);
        }
    }
}

// A connection error ends the connection with GOAWAY: what was gathered before it still goes, first.
TEST(HTTP2Connection, WhatWasGatheredGoesBeforeTheGoAway) {
    Wire w;
    w.Server->DoHTTP2WriteSettings();
    // A PING on a stream is a connection error.
    const std::string ping("\0\0\x08\x06\0\0\0\0\x01"
                           "12345678",
                           17);
    w.SendBurst(0, ping);
    EXPECT_TRUE(w.Server->Disconnected());
    w.Drain();
    EXPECT_EQ(w.Frames, (std::vector<std::string>{"SETTINGS", "SETTINGS ack", "GOAWAY 1 last 0"}));
}

// A peer that reads nothing: the writer gives up after the write time-out (and says so) instead of
// holding the connection for ever.
TEST(HTTP2Connection, AWriterBlockedOnAPeerThatDoesNotReadGivesUp) {
    Wire w;
    w.Server->HTTP2WriteTimeout = 200;
    w.Server->DoHTTP2WriteSettings();
    {
        TwynConnectionLock hold(*w.Server);
        TwynHTTP2_Frame& wf = w.Server->GetHTTP2FrameWrite();
        wf.SetWriteDataFramesInitialWindowSize(0x7fffffff);
        wf.SetWriteDataFramesWindowSize(0, 0x7fffffff - 65535);
    }
    // Far more than the two sockets' buffers hold.
    EXPECT_ANY_THROW(w.Server->WriteHTTP2Text(BodyOf(32 << 20), "text/plain", 1, nullptr));
}

TEST(HTTP2Connection, PingOfTheConnectionIsAnHTTP2Ping) {
    Wire w;
    w.Server->DoHTTP2WriteSettings();
    w.Server->Ping("beat");
    w.Drain();
    EXPECT_EQ(w.Frames, (std::vector<std::string>{"SETTINGS", std::string("PING beat\0\0\0\0", 13)}));
    EXPECT_GT(w.Server->LastPingTicks(), 0u);
}

TEST(HTTP2Connection, UnsupportedAuthorizationSchemeIsAnswered401OnItsStreamAndRaisedAgain) {
    Wire w;
    w.Server->OnHTTP2Request = [](TwynWSConnection*, const TStringList&, const TBytes&, int32_t, int32_t,
                                  TStream*) {
        throw EIdHTTPUnsupportedAuthorisationScheme(RSHTTPUnsupportedAuthorisationScheme);
    };
    w.Server->DoHTTP2WriteSettings();
    w.SendGet("/private");
    ASSERT_TRUE(w.Pair.Server.IOHandler()->CheckForDataOnSource(2000));
    EXPECT_THROW(w.Server->DoReadData(true), EIdHTTPUnsupportedAuthorisationScheme);
    w.Drain();
    EXPECT_EQ(w.Frames, (std::vector<std::string>{"SETTINGS", "SETTINGS ack", "HEADERS 1 end"}));
    ASSERT_EQ(w.Headers.size(), 1u);
    // The refusal names the scheme to use.
    EXPECT_EQ(w.Headers[0], ":status=401\r\nserver=wynWebSockets 2023.6.0\r\n"
                            "www-authenticate=Bearer realm=\"wynWebSockets 2023.6.0\"\r\n");
    EXPECT_FALSE(w.Server->Disconnected());
}

// The stream window the server's SETTINGS grant is the one it holds the peer to once the peer has
// acknowledged them: DATA past it resets that stream with FLOW_CONTROL_ERROR, DATA up to it is taken,
// and the connection goes on. Before the acknowledgement the peer may still count with the default.
TEST(HTTP2Connection, DataPastTheGrantedStreamWindowResetsThatStream) {
    for (const bool acknowledged : {true, false}) {
        Wire w;
        std::vector<size_t> bodies;
        w.Server->OnHTTP2Request = [&](TwynWSConnection*, const TStringList&, const TBytes& aBytes,
                                       int32_t aRequest, int32_t, TStream*) {
            bodies.push_back(aBytes.size());
            w.Server->WriteHTTP2Status(204, "No Content", aRequest);
        };
        w.Server->GetHTTP2FrameWrite().Frame_Settings().InitialWindowSize = 1000;
        w.Server->DoHTTP2WriteSettings();
        TwynHTTP2_Frame out;
        out.SetFrameRole(h2frClientWrite);
        std::string bytes;
        out.OnWriteBytes = [&](TObject*, const TBytes& b) { bytes.append(b.begin(), b.end()); };
        out.Frame_Settings().WriteBytes();
        if (acknowledged) {
            out.Frame_Settings().ACK = true;
            out.Frame_Settings().WriteBytes();
        }
        auto data = [&](int32_t aStream, size_t aSize) {
            const char header[9] = {char(aSize >> 16), char(aSize >> 8), char(aSize), 0, 1, 0, 0, 0,
                                    char(aStream)};
            bytes.append(header, 9);
            bytes.append(aSize, 'x');
        };
        for (size_t size : {size_t(1001), size_t(1000)}) {
            TwynHTTP2_Frame_Headers& h = out.Frame_Headers();
            h.Clear();
            for (const char* line : {":method: POST", ":scheme: http", ":authority: a.test", ":path: /up"})
                h.Headers.Add(line);
            h.StreamIdentifier = 0;
            h.EndHeaders = true;
            h.EndStream = false;
            h.WriteBytes();
            data(h.StreamIdentifier, size); // ends the stream
        }
        TcpPair::Write(w.Pair.Client, bytes);
        ASSERT_TRUE(w.Pair.Server.IOHandler()->CheckForDataOnSource(2000));
        while (!w.Server->Disconnected() &&
               (w.Server->GetInputBufferSize() > 0 || w.Pair.Server.IOHandler()->CheckForDataOnSource(100)))
            w.Server->DoReadData(true);
        w.Drain();
        std::vector<std::string> want{"SETTINGS", "SETTINGS ack"};
        if (acknowledged) {
            EXPECT_EQ(bodies, (std::vector<size_t>{1000}));
            want.push_back("RST_STREAM 1 " + std::to_string(h2erFLOW_CONTROL_ERROR));
        } else {
            EXPECT_EQ(bodies, (std::vector<size_t>{1001, 1000}));
            want.push_back("HEADERS 1 end");
        }
        want.push_back("HEADERS 3 end");
        EXPECT_EQ(w.Frames, want) << acknowledged;
    }
}

// A WebSocket is never begun on a stream already closed for sending (answered, or reset by the peer):
// the accept is refused and the connection stays an HTTP/2 connection.
TEST(HTTP2Connection, AcceptingAWebSocketOnAClosedStreamIsRefused) {
    for (const bool resetByPeer : {false, true}) {
        Wire w;
        bool refused = false;
        auto accept = [&] {
            try {
                w.Server->AcceptRFC8441Stream(1, NewWSConnection<H2Connection>());
            } catch (const TwynWSException&) {
                refused = true;
            }
        };
        if (!resetByPeer)
            w.Server->OnHTTP2Request = [&](TwynWSConnection*, const TStringList&, const TBytes&,
                                           int32_t aRequest, int32_t, TStream*) {
                w.Server->WriteHTTP2Status(204, "No Content", aRequest);
                accept();
            };
        w.Server->DoHTTP2WriteSettings();
        TBytes tail;
        if (resetByPeer) {
            TwynHTTP2_Frame out;
            out.SetFrameRole(h2frClientWrite);
            out.OnWriteBytes = [&](TObject*, const TBytes& b) {
                tail.insert(tail.end(), b.begin(), b.end());
            };
            TwynHTTP2_Frame_RSTStream& rs = out.Frame_RSTStream();
            rs.StreamIdentifier = 1;
            rs.ErrorCode = h2erCANCEL;
            rs.WriteBytes();
        }
        w.SendBurst(1, std::string(tail.begin(), tail.end()));
        if (resetByPeer) accept();
        w.Drain();
        EXPECT_TRUE(refused) << resetByPeer;
        EXPECT_EQ(w.Server->Transport(), trpHTTP2) << resetByPeer;
        EXPECT_EQ(w.Server->RFC8441StreamIdentifier(), 0) << resetByPeer;
        // Nothing but the one answer (or none, when reset) went on the stream.
        std::vector<std::string> want{"SETTINGS", "SETTINGS ack"};
        if (!resetByPeer) want.push_back("HEADERS 1 end");
        EXPECT_EQ(w.Frames, want) << resetByPeer;
    }
}

// --- The client's side of a WebSocket stream

namespace {

// A client connection that opens its WebSocket over HTTP/2: its handshake reads the server's frames
// until the extended CONNECT is answered.
class H2ClientConnection : public TwynWSConnection_Indy {
public:
    H2ClientConnection() {
        HTTP2ClientSide = true;
        Masked = true;
        SetTransport(trpRFC8441);
        OnMessage = [this](TwynWSConnection*, const std::string& t) {
            std::lock_guard<std::mutex> hold(Lock);
            Texts.push_back(t);
        };
        OnBinary = [this](TwynWSConnection*, TMemoryStream* d) {
            std::lock_guard<std::mutex> hold(Lock);
            Binaries.push_back(d->ToBytes());
        };
    }
    std::mutex Lock;
    std::vector<std::string> Texts;
    std::vector<TBytes> Binaries;

protected:
    void DoHandshake() override {
        DoHTTP2Read();
        if (RFC8441AnswerStatus() == 200) SetEnabled(true);
    }
    std::string GetURL() override { return "ws://127.0.0.1/chat"; }
};

} // namespace

TEST(HTTP2Connection, ClientOpensAWebSocketStreamWithExtendedConnect) {
    H2Listener s;
    s.EnableConnect = true;
    s.Start();
    TIdTCPClient tcp;
    tcp.SetReadTimeout(5000);
    tcp.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
    auto c = NewWSConnection<H2ClientConnection>();
    BindWSConnectionTCP(c.get(), &tcp);
    c->WriteHTTP2Preface();
    c->DoHTTP2WriteSettings();
    EXPECT_FALSE(c->Enabled());
    TStringList lines;
    for (const char* line : {":method: CONNECT", ":protocol: websocket", ":scheme: http", ":path: /chat",
                             ":authority: 127.0.0.1", "sec-websocket-version: 13"})
        lines.Add(line);
    EXPECT_EQ(c->WriteRFC8441Connect(lines), 1);
    // Nothing WebSocket goes out before the stream is answered.
    EXPECT_THROW(c->WriteBytes(TBytes{1, 2, 3}), TwynWSException);
    wyn::test::ReadThread reader(*c, false);
    ASSERT_TRUE(wyn::test::WaitUntil([&] { return c->Enabled(); }, std::chrono::seconds(10)));
    EXPECT_EQ(c->RFC8441StreamIdentifier(), 1);
    // Larger than the stream's first window both ways: both sides wait for the other's credit.
    const std::string big = BodyOf(150000);
    c->WriteData("over a stream");
    TStringStream binary(big);
    c->WriteData(&binary);
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(c->Lock);
            return !c->Texts.empty() && !c->Binaries.empty();
        },
        std::chrono::seconds(10)))
        << reader.Error();
    {
        std::lock_guard<std::mutex> hold(c->Lock);
        EXPECT_EQ(c->Texts, (std::vector<std::string>{"over a stream"}));
        EXPECT_EQ(std::string(c->Binaries[0].begin(), c->Binaries[0].end()), big);
    }
    reader.Stop();
    c->MarkFreed();
}
