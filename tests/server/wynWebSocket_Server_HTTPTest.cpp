// Plain HTTP on the server's port, against curl, nghttp and h2load on loopback: files under the
// document root (and what must not be served from there), Basic authorization, the API object, the
// fall-back posts, forwarding to a Python backend, push links, over HTTP/1 and HTTP/2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The ASan allocator's live bytes (its interface header is not installed everywhere).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "OpenSSLTestSupport.h"
#include "ServerTestSupport.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "server/wynWebSocket_Server.h"
#include "support/LoopbackPeer.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Component_Bases.h"

namespace wyn {
namespace {

namespace fs = std::filesystem;

struct TStopAndFree {
    void operator()(TwynWSHTTPServer* aServer) const {
        aServer->SetActive(false);
        TObject::Free(aServer);
    }
};
using TServerPtr = std::unique_ptr<TwynWSHTTPServer, TStopAndFree>;

// A server on a free loopback port with HTTP/2 on; the handlers answer "handler <document>" with 404
// so that a request that fell through to them is told apart from a served file.
TServerPtr NewHTTPServer(int& aPort, const std::function<void(TwynWSHTTPServer&)>& aSetUp = {}) {
    TServerPtr s(new TwynWSHTTPServer(nullptr));
    s->SetNotifyEvents(neNoSync);
    aPort = test::FreeLoopbackPort();
    s->SetPort(aPort);
    s->HTTP2Options().Enabled = true;
    auto fallBack = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
        r->SetResponseNo(404);
        r->ContentType = "text/plain";
        r->ContentText = "handler " + q->Command + " " + q->Document;
    };
    s->OnCommandGet = fallBack;
    s->OnCommandOther = fallBack;
    if (aSetUp) aSetUp(*s);
    s->SetActive(true);
    return s;
}

// The Guid a connect handler keeps under aLock, once it has one (empty after 10 s without).
std::string AwaitGuid(std::mutex& aLock, const std::string& aGuid) {
    std::string id;
    test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(aLock);
            id = aGuid;
            return !id.empty();
        },
        std::chrono::seconds(10));
    return id;
}

struct TReply {
    int Status = 0;
    std::string Head, Body, Raw;
    bool HasHeader(const std::string& aLine) const {
        std::string lower = Head, want = aLine;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : want)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("\n" + want) != std::string::npos;
    }
    // The value of a header (name in any case), empty when absent.
    std::string Header(const std::string& aName) const {
        std::string lower = Head;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find("\n" + aName + ": ");
        if (at == std::string::npos) return {};
        const size_t from = at + aName.size() + 3;
        return Head.substr(from, Head.find('\r', from) - from);
    }
};

// One curl run with -i: the last status line, its head and the body.
TReply Curl(int aPort, const std::string& aPath, const std::vector<std::string>& aArgs, bool aHTTP2 = false) {
    std::vector<std::string> argv{"curl", "-s", "-i", "--path-as-is", "--max-time", "20"};
    if (aHTTP2) argv.push_back("--http2-prior-knowledge");
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(aPort) + aPath);
    TReply r;
    r.Raw = test::RunCommand(argv, {}, std::chrono::seconds(30)).Output;
    size_t at = r.Raw.rfind("HTTP/");
    // The last answer's head (a 100 Continue may come first).
    while (at != std::string::npos && at > 0 && r.Raw[at - 1] != '\n')
        at = r.Raw.rfind("HTTP/", at - 1);
    if (at == std::string::npos) return r;
    const size_t end = r.Raw.find("\r\n\r\n", at);
    r.Head = r.Raw.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end != std::string::npos) r.Body = r.Raw.substr(end + 4);
    const size_t sp = r.Head.find(' ');
    if (sp != std::string::npos) r.Status = std::atoi(r.Head.c_str() + sp + 1);
    return r;
}

// A root folder with files, and a secret beside it that no request may reach.
struct TDocumentRoot {
    fs::path Base, Root;
    TDocumentRoot() {
        char tmpl[] = "/tmp/wyn-docroot-XXXXXX";
        Base = ::mkdtemp(tmpl);
        Root = Base / "root";
        fs::create_directories(Root / "dir");
        fs::create_directories(Root / "sub");
        Write(Base / "x", "SECRET outside the root");
        Write(Root / "index.html", "<p>hello</p>");
        Write(Root / "sub" / "a.txt", "plain text");
        fs::create_symlink(Base / "x", Root / "out");
        fs::create_directory_symlink(Root / "sub", Root / "linkdir");
        ::mkfifo((Root / "fifo").c_str(), 0600);
    }
    ~TDocumentRoot() {
        std::error_code ec;
        fs::remove_all(Base, ec);
    }
    static void Write(const fs::path& aPath, const std::string& aText) {
        std::ofstream(aPath, std::ios::binary) << aText;
    }
};

// The file is opened with openat2 where the kernel has it, by the walk of one folder at a time where it
// has not: both hold to the same rules.
class ServerHTTPDocumentRootOpen : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { detail::UseOpenat2ForDocumentRoot(GetParam()); }
    void TearDown() override { detail::UseOpenat2ForDocumentRoot(true); }
};

INSTANTIATE_TEST_SUITE_P(Ways, ServerHTTPDocumentRootOpen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Openat2" : "Walk";
                         });

TEST_P(ServerHTTPDocumentRootOpen, ServesFilesBeneathTheRootAndNothingElse) {
    WYN_REQUIRE_TOOL("curl");
    TDocumentRoot docs;
    int port = 0;
    auto server =
        NewHTTPServer(port, [&](TwynWSHTTPServer& s) { s.SetDocumentRoot(docs.Root.string() + "/"); });
    struct Case {
        std::string Path;
        int Status; // 0: anything but 200
        std::string Body, ContentType;
    } cases[] = {
        {"/index.html", 200, "<p>hello</p>", "text/html"},
        {"/sub/a.txt", 200, "plain text", "text/plain"},
        {"/sub/./a.txt", 200, "plain text", "text/plain"},
        {"/../x", 0, "", ""},
        {"/%2e%2e/x", 0, "", ""},
        {"/a/../../x", 0, "", ""},
        {"/..%2fx", 0, "", ""},
        {"/sub/..%5c..%5cx", 0, "", ""},
        {"/out", 404, "handler GET /out", ""},
        {"/linkdir/a.txt", 404, "handler GET /linkdir/a.txt", ""},
        {"/dir", 404, "handler GET /dir", ""},
        {"/fifo", 404, "handler GET /fifo", ""},
        {"/missing.html", 404, "handler GET /missing.html", ""},
    };
    for (bool h2 : {false, true}) {
        for (const Case& c : cases) {
            const TReply r = Curl(port, c.Path, {}, h2);
            SCOPED_TRACE(c.Path + (h2 ? " over HTTP/2" : " over HTTP/1") + "\n" + r.Raw);
            if (c.Status == 0) {
                EXPECT_TRUE(r.Status != 200 && r.Status != 0);
            } else {
                EXPECT_EQ(r.Status, c.Status);
            }
            EXPECT_EQ(r.Body.find("SECRET"), std::string::npos);
            if (!c.Body.empty()) {
                EXPECT_EQ(r.Body, c.Body);
            }
            if (!c.ContentType.empty()) {
                EXPECT_TRUE(r.HasHeader("content-type: " + c.ContentType));
            }
        }
        // HEAD: the length of the file, no body.
        const TReply head = Curl(port, "/index.html", {"-I"}, h2);
        EXPECT_EQ(head.Status, 200) << head.Raw;
        EXPECT_TRUE(head.HasHeader("content-length: 12")) << head.Raw;
        EXPECT_TRUE(head.Body.empty()) << head.Raw;
        // A client that holds this version gets 304 without the body.
        const std::string modified = head.Header("last-modified");
        ASSERT_FALSE(modified.empty()) << head.Raw;
        const TReply again = Curl(port, "/index.html", {"-H", "If-Modified-Since: " + modified}, h2);
        EXPECT_EQ(again.Status, 304) << again.Raw;
        EXPECT_TRUE(again.Body.empty()) << again.Raw;
    }
}

TEST(ServerHTTPDocumentRoot, AFileChangedOnDiskIsServedFresh) {
    WYN_REQUIRE_TOOL("curl");
    TDocumentRoot docs;
    const fs::path file = docs.Root / "page.txt";
    TDocumentRoot::Write(file, "first version");
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) { s.SetDocumentRoot(docs.Root.string()); });
    // Each change leaves what a check of the name alone would miss: the same size, the same
    // modification time, or both.
    struct Case {
        const char* What;
        std::function<void()> Change;
        std::string Body;
    } cases[] = {
        {"rewritten in place, same size, modification time put back",
         [&] {
             struct stat before {};
             ::stat(file.c_str(), &before);
             TDocumentRoot::Write(file, "other version");
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         "other version"},
        {"replaced by another file of the same size",
         [&] {
             TDocumentRoot::Write(docs.Root / "next.txt", "third version");
             fs::rename(docs.Root / "next.txt", file);
         },
         "third version"},
        {"grown", [&] { TDocumentRoot::Write(file, "fourth version, longer"); }, "fourth version, longer"},
        {"replaced by a link to a file outside",
         [&] {
             fs::remove(file);
             fs::create_symlink(docs.Base / "x", file);
         },
         "handler GET /page.txt"},
    };
    std::string expected = "first version";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Asked for over both protocols (they share what is kept), then changed.
        for (bool h2 : {false, true})
            EXPECT_EQ(Curl(port, "/page.txt", {}, h2).Body, expected);
        c.Change();
        expected = c.Body;
        for (bool h2 : {false, true})
            EXPECT_EQ(Curl(port, "/page.txt", {}, h2).Body, expected);
    }
}

// The most memory this process held while aRun ran, above what it held before, in kB. Under ASan its
// allocator's live bytes are sampled (its quarantine keeps freed blocks resident, so the resident peak
// says nothing there); otherwise the kernel's resident peak, reset first.
long PeakGrowthkB(const std::function<void()>& aRun) {
#if defined(__SANITIZE_ADDRESS__)
    const size_t before = __sanitizer_get_current_allocated_bytes();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{before};
    std::thread sampler([&] {
        while (!done.load()) {
            const size_t now = __sanitizer_get_current_allocated_bytes();
            if (now > peak.load()) peak.store(now);
            std::this_thread::yield();
        }
    });
    aRun();
    done = true;
    sampler.join();
    return long((peak.load() - before) / 1024);
#else
    auto hwm = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1L;
    };
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = hwm();
    aRun();
    return before < 0 ? -1 : hwm() - before;
#endif
}

// A file of aSize octets whose every 64 KiB block differs from the others, so that a misplaced block shows.
void WritePatterned(const fs::path& aPath, int64_t aSize) {
    std::ofstream f(aPath, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (int64_t at = 0, n = 0; at < aSize; at += int64_t(block.size()), ++n) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char('a' + (n * 7 + int64_t(i)) % 26);
        f.write(block.data(), std::streamsize(std::min<int64_t>(aSize - at, int64_t(block.size()))));
    }
}

// Compared a block at a time: two copies of a large file in memory would blur what the tests measure.
bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (true) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
    }
}

TEST(ServerHTTPDocumentRoot, ALargeFileIsStreamedNotHeld) {
    WYN_REQUIRE_TOOL("curl");
    TDocumentRoot docs;
    const int64_t size = int64_t(100) << 20;
    WritePatterned(docs.Root / "big.bin", size);
    const fs::path got = docs.Base / "got.bin";
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) { s.SetDocumentRoot(docs.Root.string()); });
    // HTTP/1 and HTTP/2 (h2c) alike: the whole file, byte for byte, and never all of it in memory.
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1");
        std::error_code ec;
        fs::remove(got, ec);
        std::vector<std::string> argv{"curl",       "-s", "-o",
                                      got.string(), "-w", "%{http_code} %{size_download}"};
        if (h2) argv.push_back("--http2-prior-knowledge");
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/big.bin");
        test::CommandResult r;
        const long grown = PeakGrowthkB([&] { r = test::RunCommand(argv, {}, std::chrono::seconds(60)); });
        EXPECT_EQ(r.Output, "200 " + std::to_string(size));
        EXPECT_TRUE(SameBytes(got, docs.Root / "big.bin"));
        // A file held whole would add its 100 MiB.
        EXPECT_GE(grown, 0);
        EXPECT_LT(grown, 32 * 1024);
    }
}

TEST(ServerHTTPDocumentRoot, AFileBeyondSixteenMiBIsServedWholeOverHTTP2WithTLS) {
    WYN_REQUIRE_TOOL("curl");
    const test::TCertFixtures& certs = test::CertFixtures();
    ASSERT_TRUE(certs.Error.empty()) << certs.Error;
    TDocumentRoot docs;
    const int64_t size = int64_t(24) << 20;
    WritePatterned(docs.Root / "big.bin", size);
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.SetDocumentRoot(docs.Root.string());
        s.SSL = true;
        s.SSLOptions().CertFile = certs.LeafCert;
        s.SSLOptions().KeyFile = certs.LeafKey;
    });
    const fs::path got = docs.Base / "got.bin";
    const auto r = test::RunCommand({"curl", "-s", "-k", "--http2", "-o", got.string(), "-w",
                                     "%{http_version} %{http_code} %{size_download}",
                                     "https://127.0.0.1:" + std::to_string(port) + "/big.bin"},
                                    {}, std::chrono::seconds(60));
    EXPECT_EQ(r.Output, "2 200 " + std::to_string(size));
    EXPECT_TRUE(SameBytes(got, docs.Root / "big.bin"));
}

// The descriptors this process holds open on aPath.
int OpenDescriptorsOf(const fs::path& aPath) {
    const fs::path target = fs::canonical(aPath);
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        if (fs::read_symlink(e.path(), link) == target) ++n;
    }
    return n;
}

// The server's HTTP/2 connection (the test has one client).
std::shared_ptr<TwynWSConnectionServer> OnlyHTTP2Connection(TwynWSHTTPServer& aServer) {
    for (const TwynWSConnectionServerPtr& c : aServer.ConnectionsSnapshot())
        if (c && c->SpeaksHTTP2()) return c;
    return nullptr;
}

TEST(ServerHTTPDocumentRoot, AClientThatOpensNoWindowHoldsNoFileInMemory) {
    WYN_REQUIRE_TOOL("python3");
    TDocumentRoot docs;
    // Below the bound that once held answers to 16 MiB, so that only reading as the window opens keeps
    // all eight streams answered and the server's memory flat.
    const int64_t size = int64_t(12) << 20;
    const int streams = 8;
    WritePatterned(docs.Root / "big.bin", size);
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) { s.SetDocumentRoot(docs.Root.string()); });
    std::unique_ptr<test::PeerProcess> peer;
    const long grown = PeakGrowthkB([&] {
        peer = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{test::SystemPython(), test::PeersDir() + "/h2_stalled_reader.py",
                                     std::to_string(port), "/big.bin", std::to_string(streams)});
        ASSERT_TRUE(peer->WaitForLog("answered")) << peer->Log();
        // Every answer waits in the send queue for a window that never opens.
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                auto c = OnlyHTTP2Connection(*server);
                if (!c) return false;
                TwynConnectionLock hold(*c);
                return c->GetHTTP2FrameWrite().WriteDataFrames().Count() == streams;
            },
            std::chrono::seconds(20)));
    });
    EXPECT_NE(peer->Log().find("answered 200 200 200 200 200 200 200 200"), std::string::npos) << peer->Log();
    auto conn = OnlyHTTP2Connection(*server);
    ASSERT_TRUE(conn);
    {
        TwynConnectionLock hold(*conn);
        // What waits is read from disk when it may go, not held.
        EXPECT_LT(conn->GetHTTP2FrameWrite().WriteDataFrames().QueuedBytes(), 1 << 20);
    }
    // Eight answers held whole would add 96 MiB.
    EXPECT_GE(grown, 0);
    EXPECT_LT(grown, 16 * 1024);
    // One open file per waiting answer; a reset stream's file is closed, and the rest with the connection.
    EXPECT_EQ(OpenDescriptorsOf(docs.Root / "big.bin"), streams);
    ::kill(peer->Pid(), SIGUSR1);
    ASSERT_TRUE(peer->WaitForLog("reset")) << peer->Log();
    EXPECT_TRUE(test::WaitUntil([&] { return OpenDescriptorsOf(docs.Root / "big.bin") == streams / 2; },
                                std::chrono::seconds(20)))
        << OpenDescriptorsOf(docs.Root / "big.bin");
    conn.reset();
    ::kill(peer->Pid(), SIGUSR1);
    ASSERT_TRUE(peer->WaitForLog("closed")) << peer->Log();
    EXPECT_TRUE(test::WaitUntil([&] { return OpenDescriptorsOf(docs.Root / "big.bin") == 0; },
                                std::chrono::seconds(20)))
        << OpenDescriptorsOf(docs.Root / "big.bin");
}

// ---------------------------------------------------------------------------------------------------
// Basic

TEST(ServerHTTPBasic, RefusesWithTheRealmAndLetsOptionsAndGoodCredentialsThrough) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    auto server = NewHTTPServer(port, [](TwynWSHTTPServer& s) {
        s.Authentication().Enabled = true;
        s.Authentication().Basic().Enabled = true;
        s.Authentication().AuthUsers().Add("alice=s3cret");
        s.Authentication().Basic().CustomHeaders().Add("X-Refused-By: test");
        s.OnAuthentication = [](TwynWSConnection*, const std::string& u, const std::string& p, bool& ok) {
            ok = u == "bob" && p == "hook";
        };
    });
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1");
        const TReply options = Curl(port, "/x", {"-X", "OPTIONS"}, h2);
        EXPECT_EQ(options.Status, 404) << options.Raw;
        EXPECT_EQ(options.Body, "handler OPTIONS /x") << options.Raw;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"-u", "alice:wrong"}, {"-u", "mallory:s3cret"}}) {
            const TReply refused = Curl(port, "/x", args, h2);
            EXPECT_EQ(refused.Status, 401) << refused.Raw;
            EXPECT_TRUE(refused.HasHeader("WWW-Authenticate: Basic realm=\"wynWebSockets 2023.6.0\""))
                << refused.Raw;
            EXPECT_TRUE(refused.HasHeader("Server: wynWebSockets 2023.6.0")) << refused.Raw;
            EXPECT_TRUE(refused.HasHeader("X-Refused-By: test")) << refused.Raw;
            EXPECT_EQ(refused.Body.find("handler"), std::string::npos) << refused.Raw;
            // One answer: no second status line follows the refusal.
            EXPECT_EQ(refused.Raw.rfind("HTTP/"), 0u) << refused.Raw;
        }
        for (const char* user : {"ALICE:s3cret", "bob:hook"}) {
            const TReply ok = Curl(port, "/x", {"-u", user}, h2);
            EXPECT_EQ(ok.Body, "handler GET /x") << ok.Raw;
        }
    }
}

// A hook that refuses an unknown scheme with its own 401 gives the request's only answer; unanswered,
// the scheme gets the server's own refusal.
TEST(ServerHTTPBasic, AnUnknownSchemeGetsOneAnswer) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    auto server = NewHTTPServer(port, [](TwynWSHTTPServer& s) {
        s.OnUnknownAuthentication = [](TwynWSConnection* c, const std::string&, const std::string& aData,
                                       std::string& aUser, std::string&, bool& aHandled) {
            if (aData == "letmein") {
                aUser = "token-user";
                aHandled = true;
            } else if (aData == "refuse") {
                TStringList headers;
                headers.Add("X-Hook: refused");
                headers.Add("Content-Length: 0");
                dynamic_cast<TwynWSConnectionServer*>(c)->WriteHTTPStatus(401, "Unauthorized", &headers);
            }
        };
    });
    const TReply passed = Curl(port, "/x", {"-H", "Authorization: Custom letmein"});
    EXPECT_EQ(passed.Body, "handler GET /x") << passed.Raw;
    // Everything the server sends until it closes: the hook's answer alone.
    test::TClient raw(port);
    ASSERT_TRUE(raw.Send("GET /x HTTP/1.1\r\nHost: a\r\nAuthorization: Custom refuse\r\n\r\n"));
    const std::string hooked = raw.ReadUntil(std::string("\x01never"), 5000);
    EXPECT_EQ(hooked.rfind("HTTP/1.1 401", 0), 0u) << hooked;
    EXPECT_NE(hooked.find("X-Hook: refused"), std::string::npos) << hooked;
    EXPECT_EQ(hooked.rfind("HTTP/"), 0u) << hooked;
    EXPECT_EQ(hooked.find("Unsupported"), std::string::npos) << hooked;
    const TReply unknown = Curl(port, "/x", {"-H", "Authorization: Custom other"});
    EXPECT_EQ(unknown.Status, 401) << unknown.Raw;
    EXPECT_EQ(unknown.Raw.rfind("HTTP/"), 0u) << unknown.Raw;
    EXPECT_EQ(unknown.Body.find("handler"), std::string::npos) << unknown.Raw;
}

// A token check of the tests' own: the token "good" passes; a provider guards "/private" only.
class TFakeOAuth2 : public IwynServerOAuth2 {
public:
    bool DoProcessHTTP(TwynWSConnection*, TStringList*, IwynRequestAnswer&) override { return false; }
    bool IsOAuth2TokenValid(TwynWSConnection*, TStringList* aHeaders, IwynRequestAnswer&) override {
        return GetBearerToken(*aHeaders) == "good";
    }
    bool IsOAuth2TokenValid(TwynWSConnection*, const std::string& aToken) override {
        return aToken == "good";
    }
    bool IsOAuth2Unauthorized(TwynWSConnection*) override { return true; }
    bool IsPrivateEndpoint(const std::string& aDocument) override {
        return !Provider || aDocument.rfind("/private", 0) == 0;
    }
    bool Provider = false;
};

// An assigned authorization server or provider guards a plain-HTTP server too, on both protocols.
TEST(ServerHTTPBasic, TokensAreCheckedOnAPlainHTTPServer) {
    WYN_REQUIRE_TOOL("curl");
    for (bool provider : {false, true}) {
        TFakeOAuth2 oauth;
        oauth.Provider = provider;
        int port = 0;
        auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
            s.Authentication().Enabled = true;
            if (provider) {
                s.Authentication().OAuth().SetOAuth2Provider(&oauth);
            } else {
                s.Authentication().OAuth().SetOAuth2(&oauth);
            }
        });
        struct Case {
            std::string Path, Token;
            bool Passes;
        } cases[] = {
            {"/private/a", "good", true},
            {"/private/a", "bad", false},
            {"/private/a", "", false},
            {"/public", "", provider},
        };
        for (bool h2 : {false, true}) {
            for (const Case& c : cases) {
                std::vector<std::string> args;
                if (!c.Token.empty()) args = {"-H", "Authorization: Bearer " + c.Token};
                const TReply r = Curl(port, c.Path, args, h2);
                SCOPED_TRACE(std::string(provider ? "provider " : "server ") + (h2 ? "HTTP/2 " : "HTTP/1 ") +
                             c.Path + " [" + c.Token + "]\n" + r.Raw);
                if (c.Passes) {
                    EXPECT_EQ(r.Body, "handler GET " + c.Path);
                } else {
                    EXPECT_EQ(r.Status, 401);
                    EXPECT_EQ(r.Body.find("handler"), std::string::npos);
                }
            }
        }
    }
}

// A token refused on one HTTP/2 stream answers that stream alone: the requests that came in the same
// bytes are served at once, not when the client next sends something.
TEST(ServerHTTPBasic, AnHTTP2RequestRefusedForItsTokenHoldsUpNoOther) {
    TFakeOAuth2 oauth;
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.Authentication().Enabled = true;
        s.Authentication().OAuth().SetOAuth2(&oauth);
    });
    // Both requests leave in one write; the answers are read until both streams ended.
    const char* const script =
        "import socket, sys, h2.connection, h2.events\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
        "c = h2.connection.H2Connection()\n"
        "c.initiate_connection()\n"
        "for sid, token in ((1, 'bad'), (3, 'good'), (5, 'bad')):\n"
        "    c.send_headers(sid, [(':method', 'GET'), (':path', '/private/%d' % sid), (':scheme', 'http'),\n"
        "                         (':authority', 'a'), ('authorization', 'Bearer ' + token)], "
        "end_stream=True)\n"
        "s.sendall(c.data_to_send())\n"
        "status, body, ended = {}, {}, set()\n"
        "try:\n"
        "    while len(ended) < 3:\n"
        "        chunk = s.recv(65536)\n"
        "        if not chunk: break\n"
        "        for e in c.receive_data(chunk):\n"
        "            if isinstance(e, h2.events.ResponseReceived):\n"
        "                status[e.stream_id] = dict(e.headers)[b':status'].decode()\n"
        "            if isinstance(e, h2.events.DataReceived):\n"
        "                body[e.stream_id] = body.get(e.stream_id, b'') + e.data\n"
        "                c.acknowledge_received_data(len(e.data), e.stream_id)\n"
        "            if isinstance(e, h2.events.StreamEnded): ended.add(e.stream_id)\n"
        "        s.sendall(c.data_to_send())\n"
        "except socket.timeout:\n"
        "    print('timed out')\n"
        "for sid in (1, 3, 5): print(sid, status.get(sid), body.get(sid, b''))\n";
    const auto r = test::RunCommand({test::SystemPython(), "-c", script, std::to_string(port)}, {},
                                    std::chrono::seconds(30));
    EXPECT_EQ(r.Output.find("timed out"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("1 401 b''"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("3 404 b'handler GET /private/3'"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("5 401 b''"), std::string::npos) << r.Output;
}

// A sign-in provider of the tests' own whose handler answers a request without a good token with a
// redirect to its login, as the library's unknown-token handler may.
class TRedirectingProvider : public TFakeOAuth2 {
public:
    TRedirectingProvider() { Provider = true; }
    bool IsOAuth2TokenValid(TwynWSConnection*, TStringList* aHeaders, IwynRequestAnswer& aAnswer) override {
        if (GetBearerToken(*aHeaders) == "good") return true;
        aAnswer.WriteRedirect("/login");
        return false;
    }
    bool IsPrivateEndpoint(const std::string&) override { return true; }
};

// The handler's answer is the request's only one: no 401 of the server's own follows it, on a page
// request or on a post of the fall-back.
TEST(ServerHTTPBasic, AProvidersOwnAnswerIsTheOnlyOne) {
    TRedirectingProvider provider;
    int port = 0;
    std::mutex lock;
    std::string guid;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.FallBack().ServerSentEvents().Enabled = true;
        s.Authentication().Enabled = true;
        s.Authentication().OAuth().SetOAuth2Provider(&provider);
        s.OnConnect = [&](TwynWSConnection* c) {
            std::lock_guard<std::mutex> hold(lock);
            guid = c->Guid();
        };
    });
    // An event stream signed in with a good token: the target of the post.
    test::TClient stream(port);
    ASSERT_TRUE(stream.Send("GET /e HTTP/1.1\r\nHost: a\r\nAccept: text/event-stream\r\n"
                            "Authorization: Bearer good\r\n\r\n"));
    const std::string id = AwaitGuid(lock, guid);
    ASSERT_FALSE(id.empty());
    for (const std::string& request :
         {std::string("GET /page HTTP/1.1\r\nHost: a\r\n\r\n"),
          "POST /wyn/xhr/" + id + " HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"}) {
        SCOPED_TRACE(request);
        test::TClient c(port);
        ASSERT_TRUE(c.Send(request));
        // Everything the server sends until it closes.
        const std::string got = c.ReadUntil(std::string("\x01never"), 10000);
        EXPECT_EQ(got.rfind("HTTP/1.1 302 ", 0), 0u) << got;
        EXPECT_NE(got.find("Location: /login\r\n"), std::string::npos) << got;
        EXPECT_EQ(got.find("HTTP/", 1), std::string::npos) << got;
        EXPECT_TRUE(c.ClosedByPeer()) << got;
    }
}

// ---------------------------------------------------------------------------------------------------
// The API object and the sub-protocol posts

class TTestAPI : public TwynWSAPI_server {
public:
    using TwynWSAPI_server::TwynWSAPI_server;
    bool DoHTTPRequest(const TwynHTTPRequest& aRequest, TwynHTTPResponse& aResponse) override {
        if (aRequest.Document != "/api/echo") return false;
        aResponse.Code = 201;
        aResponse.ContentType = "application/json";
        aResponse.Content = "{\"method\":\"" + aRequest.Method + "\",\"q\":\"" + aRequest.QueryParams +
                            "\",\"body\":\"" + aRequest.Content + "\"}";
        return true;
    }
};

class TTestProtocol : public TwynWSProtocol_server {
public:
    using TwynWSProtocol_server::TwynWSProtocol_server;
    void DoHTTPPost(TwynWSConnection*, const std::string& aPath, std::string& aAnswer,
                    const std::string& aBody) override {
        aAnswer = "chat got [" + aBody + "] for [" + aPath + "]";
    }
};

TEST(ServerHTTPHandlers, TheAPIObjectAndARegisteredProtocolAnswer) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    TTestAPI api(nullptr);
    TTestProtocol chat(nullptr, "chat");
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.RegisterAPI(&api);
        s.RegisterProtocol(&chat);
    });
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1");
        const TReply a = Curl(port, "/api/echo?k=v", {"-d", "payload"}, h2);
        EXPECT_EQ(a.Status, 201) << a.Raw;
        EXPECT_EQ(a.Body, "{\"method\":\"POST\",\"q\":\"k=v\",\"body\":\"payload\"}") << a.Raw;
        EXPECT_TRUE(a.HasHeader("content-type: application/json")) << a.Raw;
        const TReply other = Curl(port, "/api/other", {}, h2);
        EXPECT_EQ(other.Body, "handler GET /api/other") << other.Raw;

        const TReply p = Curl(port, "/wyn/protocol/chat/room/1", {"-d", "hi there"}, h2);
        EXPECT_EQ(p.Status, 200) << p.Raw;
        EXPECT_EQ(p.Body, "chat got [hi there] for [room/1]") << p.Raw;
        const TReply none = Curl(port, "/wyn/protocol/nobody/x", {"-d", "x"}, h2);
        EXPECT_EQ(none.Status, 404) << none.Raw;
    }
    server->SetActive(false);
    server->UnRegisterProtocol(&chat);
    server->UnRegisterAPI(&api);
}

TEST(ServerHTTPHandlers, WithoutAHandlerBothProtocolsStillAnswer) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    auto server = NewHTTPServer(port, [](TwynWSHTTPServer& s) {
        s.OnCommandGet = nullptr;
        s.OnCommandOther = nullptr;
    });
    for (const char* method : {"GET", "DELETE"}) {
        const TReply h1 = Curl(port, "/nothing", {"-X", method});
        const TReply h2 = Curl(port, "/nothing", {"-X", method}, true);
        EXPECT_NE(h1.Status, 0) << h1.Raw;
        EXPECT_EQ(h2.Status, h1.Status) << method << "\n" << h1.Raw << "\n" << h2.Raw;
    }
}

TEST(ServerHTTPHandlers, AnOversizedFallBackPostGets413) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    TTestProtocol chat(nullptr, "chat");
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.MaxReadBufferSize = 1000;
        s.RegisterProtocol(&chat);
    });
    const std::string big(1001, 'a');
    for (bool h2 : {false, true}) {
        const TReply r = Curl(port, "/wyn/protocol/chat/x", {"-d", big}, h2);
        EXPECT_EQ(r.Status, 413) << r.Raw;
        const TReply ok = Curl(port, "/wyn/protocol/chat/x", {"-d", big.substr(1)}, h2);
        EXPECT_EQ(ok.Status, 200) << ok.Raw;
    }
    server->SetActive(false);
    server->UnRegisterProtocol(&chat);
}

// An XHR post over HTTP/2 reaches the event stream it names as that connection's message, and the
// HTTP/2 connection goes on serving the next request.
TEST(ServerHTTPHandlers, AnXHRPostOverHTTP2ReachesItsEventStream) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    std::mutex lock;
    std::string guid;
    std::vector<std::string> messages; // "guid:text"
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.FallBack().ServerSentEvents().Enabled = true;
        s.OnConnect = [&](TwynWSConnection* c) {
            std::lock_guard<std::mutex> hold(lock);
            guid = c->Guid();
        };
        s.OnMessage = [&](TwynWSConnection* c, const std::string& aText) {
            std::lock_guard<std::mutex> hold(lock);
            messages.push_back(c->Guid() + ":" + aText);
        };
    });
    test::PeerProcess sse({"curl", "-N", "-s", "-H", "Accept: text/event-stream",
                           "http://127.0.0.1:" + std::to_string(port) + "/e"});
    ASSERT_TRUE(sse.WaitForLog("retry: 3000\r\n\r\n")) << sse.Log();
    const std::string id = AwaitGuid(lock, guid);
    ASSERT_FALSE(id.empty());
    // Two requests on one HTTP/2 connection, one after the other: the post, then a GET.
    const char* const script =
        "import socket, sys, h2.connection, h2.events\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "c = h2.connection.H2Connection()\n"
        "c.initiate_connection()\n"
        "s.sendall(c.data_to_send())\n"
        "def ask(sid, method, path, body):\n"
        "    c.send_headers(sid, [(':method', method), (':path', path), (':scheme', 'http'),\n"
        "                         (':authority', 'a')], end_stream=not body)\n"
        "    if body: c.send_data(sid, body, end_stream=True)\n"
        "    s.sendall(c.data_to_send())\n"
        "    status, data = None, b''\n"
        "    while True:\n"
        "        chunk = s.recv(65536)\n"
        "        if not chunk: return 'closed', data\n"
        "        for e in c.receive_data(chunk):\n"
        "            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:\n"
        "                status = dict(e.headers)[b':status'].decode()\n"
        "            if isinstance(e, h2.events.DataReceived) and e.stream_id == sid:\n"
        "                data += e.data\n"
        "                c.acknowledge_received_data(len(e.data), sid)\n"
        "            if isinstance(e, h2.events.StreamEnded) and e.stream_id == sid:\n"
        "                s.sendall(c.data_to_send())\n"
        "                return status, data\n"
        "        s.sendall(c.data_to_send())\n"
        "print('POST', *ask(1, 'POST', '/wyn/xhr/' + sys.argv[2], 'h\u00e9llo'.encode()))\n"
        "print('GET', *ask(3, 'GET', '/after', b''))\n";
    const auto r = test::RunCommand({test::SystemPython(), "-c", script, std::to_string(port), id}, {},
                                    std::chrono::seconds(30));
    EXPECT_NE(r.Output.find("POST 200 b''"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("GET 404 b'handler GET /after'"), std::string::npos) << r.Output;
    // Over HTTP/1 the same; a Guid that names no event stream gets no answer there (the connection is
    // let go) and a 404 on its HTTP/2 stream.
    const TReply h1 = Curl(port, "/wyn/xhr/" + id, {"-d", "second"});
    EXPECT_EQ(h1.Status, 200) << h1.Raw;
    for (const std::string& other : {std::string("00000000000000000000000000000000"), std::string()}) {
        const TReply none = Curl(port, "/wyn/xhr/" + other, {"-d", "lost"});
        EXPECT_EQ(none.Status, 0) << none.Raw;
        const TReply none2 = Curl(port, "/wyn/xhr/" + other, {"-d", "lost"}, true);
        EXPECT_EQ(none2.Status, 404) << none2.Raw;
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(messages, (std::vector<std::string>{id + ":héllo", id + ":second"}));
}

// With Basic on, a post to an event stream that started with credentials needs them too.
TEST(ServerHTTPHandlers, AnXHRPostPassesTheGateOfItsEventStream) {
    WYN_REQUIRE_TOOL("curl");
    int port = 0;
    std::mutex lock;
    std::string guid;
    std::vector<std::string> messages;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.FallBack().ServerSentEvents().Enabled = true;
        s.Authentication().Enabled = true;
        s.Authentication().Basic().Enabled = true;
        s.Authentication().AuthUsers().Add("alice=pw");
        s.OnConnect = [&](TwynWSConnection* c) {
            std::lock_guard<std::mutex> hold(lock);
            guid = c->Guid();
        };
        s.OnMessage = [&](TwynWSConnection*, const std::string& aText) {
            std::lock_guard<std::mutex> hold(lock);
            messages.push_back(aText);
        };
    });
    test::PeerProcess sse({"curl", "-N", "-s", "-u", "alice:pw", "-H", "Accept: text/event-stream",
                           "http://127.0.0.1:" + std::to_string(port) + "/e"});
    ASSERT_TRUE(sse.WaitForLog("retry: 3000\r\n\r\n")) << sse.Log();
    const std::string id = AwaitGuid(lock, guid);
    ASSERT_FALSE(id.empty());
    for (bool h2 : {false, true}) {
        const TReply refused = Curl(port, "/wyn/xhr/" + id, {"-d", "without"}, h2);
        EXPECT_EQ(refused.Status, 401) << refused.Raw;
        const TReply wrong = Curl(port, "/wyn/xhr/" + id, {"-u", "alice:no", "-d", "wrong"}, h2);
        EXPECT_EQ(wrong.Status, 401) << wrong.Raw;
        const TReply ok = Curl(port, "/wyn/xhr/" + id, {"-u", "alice:pw", "-d", h2 ? "two" : "one"}, h2);
        EXPECT_EQ(ok.Status, 200) << ok.Raw;
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "two"}));
}

// A page of another origin on the fall-back: the event stream, the post's preflight and the posts answer
// with Access-Control-Allow-Origin for the origins SecurityOptions accept; any other origin is refused
// (its stream as its upgrade would be, its post with 403), and with no origins set no page of another
// origin is answered for. A binary posted as Base64 reaches OnBinary, over HTTP/1.1 and HTTP/2.
TEST(ServerHTTPHandlers, TheFallBackAnswersPagesOfTheOriginsItAccepts) {
    WYN_REQUIRE_TOOL("curl");
    for (const std::string& allowed : {std::string("http://good.test, http://*.other.test"), std::string()}) {
        SCOPED_TRACE(allowed);
        int port = 0;
        std::mutex lock;
        std::vector<std::string> guids, messages;
        auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
            s.FallBack().ServerSentEvents().Enabled = true;
            s.SecurityOptions().OriginsAllowed = allowed;
            s.OnConnect = [&](TwynWSConnection* c) {
                std::lock_guard<std::mutex> hold(lock);
                guids.push_back(c->Guid());
            };
            s.OnMessage = [&](TwynWSConnection*, const std::string& aText) {
                std::lock_guard<std::mutex> hold(lock);
                messages.push_back("text " + aText);
            };
            s.OnBinary = [&](TwynWSConnection*, TMemoryStream* aData) {
                const TBytes b = aData->ToBytes();
                std::lock_guard<std::mutex> hold(lock);
                messages.push_back("binary " + std::string(b.begin(), b.end()));
            };
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        const std::string good = allowed.empty() ? "http://elsewhere.test" : "http://a.other.test";
        test::PeerProcess sse({"curl", "-N", "-s", "-i", "-H", "Accept: text/event-stream", "-H",
                               "Origin: " + good, url + "/e"});
        ASSERT_TRUE(sse.WaitForLog("retry: 3000\r\n\r\n")) << sse.Log();
        EXPECT_EQ(sse.Log().find("Access-Control-Allow-Origin: " + good + "\r\n") != std::string::npos,
                  !allowed.empty())
            << sse.Log();
        std::string id;
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(lock);
                if (!guids.empty()) id = guids[0];
                return !id.empty();
            },
            std::chrono::seconds(10)));

        const TReply preflight =
            Curl(port, "/wyn/xhr/" + id,
                 {"-X", "OPTIONS", "-H", "Origin: " + good, "-H", "Access-Control-Request-Method: POST", "-H",
                  "Access-Control-Request-Headers: content-type"});
        if (allowed.empty()) {
            EXPECT_EQ(preflight.Status, 403) << preflight.Raw;
            EXPECT_EQ(preflight.Header("access-control-allow-origin"), "") << preflight.Raw;
        } else {
            EXPECT_EQ(preflight.Status, 204) << preflight.Raw;
            EXPECT_EQ(preflight.Header("access-control-allow-origin"), good) << preflight.Raw;
            EXPECT_EQ(preflight.Header("access-control-allow-methods"), "POST") << preflight.Raw;
            EXPECT_EQ(preflight.Header("access-control-allow-headers"), "Content-Type") << preflight.Raw;
        }
        for (bool h2 : {false, true}) {
            const TReply post =
                Curl(port, "/wyn/xhr/" + id,
                     {"-H", "Origin: " + good, "-H", "Content-Type: text/plain", "-d", "hi"}, h2);
            EXPECT_EQ(post.Status, 200) << post.Raw;
            EXPECT_EQ(post.Header("access-control-allow-origin"), allowed.empty() ? "" : good) << post.Raw;
            const TReply binary =
                Curl(port, "/wyn/xhr/" + id,
                     {"-H", "Content-Type: application/base64", "--data-binary", "AP9h"}, h2);
            EXPECT_EQ(binary.Status, 200) << binary.Raw;
            const TReply bad = Curl(port, "/wyn/xhr/" + id,
                                    {"-H", "Content-Type: application/base64", "--data-binary", "A!"}, h2);
            EXPECT_EQ(bad.Status, 400) << bad.Raw;
        }
        if (!allowed.empty()) {
            // An origin no mask accepts: no stream, no post, no preflight answer for it.
            const std::string evil = "http://evil.test";
            const auto refused =
                test::RunCommand({"curl", "-N", "-s", "-i", "--max-time", "10", "-H",
                                  "Accept: text/event-stream", "-H", "Origin: " + evil, url + "/e"},
                                 {}, std::chrono::seconds(20));
            EXPECT_EQ(refused.Output, "");
            for (bool h2 : {false, true}) {
                const TReply post = Curl(port, "/wyn/xhr/" + id, {"-H", "Origin: " + evil, "-d", "evil"}, h2);
                EXPECT_EQ(post.Status, 403) << post.Raw;
            }
            const TReply p2 = Curl(port, "/wyn/xhr/" + id, {"-X", "OPTIONS", "-H", "Origin: " + evil});
            EXPECT_EQ(p2.Status, 403) << p2.Raw;
        }
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(guids.size(), 1u);
        const std::string bin = std::string("binary ") + '\0' + "\xFF" + "a";
        EXPECT_EQ(messages, (std::vector<std::string>{"text hi", bin, "text hi", bin}));
    }
}

// ---------------------------------------------------------------------------------------------------
// Push links

TEST(ServerHTTP2Push, LinksArePromisedToAPeerThatTakesPushes) {
    WYN_REQUIRE_TOOL("nghttp");
    TDocumentRoot docs;
    TDocumentRoot::Write(docs.Root / "style.css", "p{}");
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.SetDocumentRoot(docs.Root.string());
        TStringList links;
        links.Add("/style.css");
        s.PushPromiseAddPreLoadLinks("/index.html", links);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
    const auto pushed = test::RunCommand({"nghttp", "-v", url}, {}, std::chrono::seconds(30));
    EXPECT_NE(pushed.Output.find("recv PUSH_PROMISE frame"), std::string::npos) << pushed.Output;
    EXPECT_NE(pushed.Output.find(":path: /style.css"), std::string::npos) << pushed.Output;
    const auto refused = test::RunCommand({"nghttp", "-v", "--no-push", url}, {}, std::chrono::seconds(30));
    EXPECT_NE(refused.Output.find("<p>hello</p>"), std::string::npos) << refused.Output;
    EXPECT_EQ(refused.Output.find("PUSH_PROMISE"), std::string::npos) << refused.Output;
    // A document without links promises nothing.
    const auto other =
        test::RunCommand({"nghttp", "-v", "http://127.0.0.1:" + std::to_string(port) + "/style.css"}, {},
                         std::chrono::seconds(30));
    EXPECT_NE(other.Output.find("p{}"), std::string::npos) << other.Output;
    EXPECT_EQ(other.Output.find("PUSH_PROMISE"), std::string::npos) << other.Output;
}

TEST(ServerHTTP2Load, H2loadGetsAndPostsOnManyStreams) {
    WYN_REQUIRE_TOOL("h2load");
    TDocumentRoot docs;
    int port = 0;
    std::atomic<int> posts{0};
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.SetDocumentRoot(docs.Root.string());
        s.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
            if (q->CommandType == hcPOST && q->PostStream() && q->PostStream()->Size() == 12) ++posts;
            r->ContentText = "posted";
        };
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const auto get = test::RunCommand({"h2load", "-n", "400", "-c", "4", "-m", "8", url + "/index.html"}, {},
                                      std::chrono::seconds(60));
    EXPECT_NE(get.Output.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << get.Output;
    EXPECT_NE(get.Output.find("status codes: 400 2xx"), std::string::npos) << get.Output;
    const std::string body = (docs.Root / "index.html").string();
    const auto post =
        test::RunCommand({"h2load", "-n", "200", "-c", "2", "-m", "4", "-d", body, url + "/post"}, {},
                         std::chrono::seconds(60));
    EXPECT_NE(post.Output.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << post.Output;
    EXPECT_EQ(posts.load(), 200);
}

// ---------------------------------------------------------------------------------------------------
// Forwarding

const char* const kBackend = "import http.server, sys\n"
                             "class H(http.server.BaseHTTPRequestHandler):\n"
                             "    def answer(self):\n"
                             "        n = int(self.headers.get('Content-Length') or 0)\n"
                             "        body = self.rfile.read(n) if n else b''\n"
                             "        text = ('%s %s\\n' % (self.command, self.path)).encode() + "
                             "bytes(self.headers) + b'BODY:' + body\n"
                             "        print('REQUEST', self.command, self.path, flush=True)\n"
                             "        self.send_response(202)\n"
                             "        self.send_header('X-Backend', 'yes')\n"
                             "        self.send_header('Content-Type', 'text/plain')\n"
                             "        self.send_header('Content-Length', str(len(text)))\n"
                             "        self.end_headers()\n"
                             "        self.wfile.write(text)\n"
                             "    do_GET = do_POST = do_PUT = do_DELETE = answer\n"
                             "    def log_message(self, *a): pass\n"
                             "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                             "print('LISTENING', s.server_address[1], flush=True)\n"
                             "s.serve_forever()\n";

TEST(ServerHTTPForward, RequestsGoToTheBackendWithTheirHeadersFiltered) {
    WYN_REQUIRE_TOOL("curl");
    test::PeerProcess backend({test::SystemPython(), "-c", kBackend});
    const int backendPort = backend.WaitForPort();
    ASSERT_GT(backendPort, 0) << backend.Log();
    test::RefusingLoopbackPort refusing;
    std::atomic<int> after{0}, failures{0};
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.OnBeforeForwardHTTP = [&](TwynWSConnection*, TIdHTTPRequestInfo* q, TwynWSServerForwardHTTP* f) {
            if (q->Document.rfind("/local", 0) == 0) return;
            f->Enabled = true;
            const bool dead = q->Document.rfind("/dead", 0) == 0;
            f->URL = "http://127.0.0.1:" + std::to_string(dead ? refusing.Port() : backendPort);
        };
        s.OnAfterForwardHTTP = [&](TwynWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                   const std::exception* e) {
            ++after;
            if (e) ++failures;
        };
    });
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1");
        after = 0;
        failures = 0;
        const TReply r =
            Curl(port, "/api/x?y=1", {"-H", "X-Custom: kept", "-H", "Location: dropped", "-d", "data"}, h2);
        EXPECT_EQ(r.Status, 202) << r.Raw;
        EXPECT_EQ(r.Body.rfind("POST /api/x?y=1\n", 0), 0u) << r.Raw;
        std::string seen = r.Body;
        for (char& c : seen)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(seen.find("x-custom: kept"), std::string::npos) << r.Raw;
        EXPECT_EQ(r.Body.find("dropped"), std::string::npos) << r.Raw;
        EXPECT_NE(r.Body.find("X-Forwarded-For: 127.0.0.1"), std::string::npos) << r.Raw;
        EXPECT_NE(r.Body.find("X-Forwarded-Host: 127.0.0.1:" + std::to_string(port)), std::string::npos)
            << r.Raw;
        EXPECT_NE(r.Body.find("BODY:data"), std::string::npos) << r.Raw;
        EXPECT_TRUE(r.HasHeader("X-Backend: yes")) << r.Raw;
        // An encoded line break stays encoded: the backend sees no header of it.
        const TReply inject = Curl(port, "/a%0d%0aX-Injected:%20yes", {}, h2);
        EXPECT_EQ(inject.Body.find("\nX-Injected"), std::string::npos) << inject.Raw;
        EXPECT_NE(inject.Body.find("GET /a%0d%0aX-Injected:%20yes"), std::string::npos) << inject.Raw;
        const TReply dead = Curl(port, "/dead", {}, h2);
        EXPECT_EQ(dead.Status, 500) << dead.Raw;
        const TReply local = Curl(port, "/local", {}, h2);
        EXPECT_EQ(local.Body, "handler GET /local") << local.Raw;
        EXPECT_EQ(after.load(), 3);
        EXPECT_EQ(failures.load(), 1);
    }
}

TEST(ServerHTTPForward, NothingIsForwardedWithoutCredentials) {
    WYN_REQUIRE_TOOL("curl");
    test::PeerProcess backend({test::SystemPython(), "-c", kBackend});
    const int backendPort = backend.WaitForPort();
    ASSERT_GT(backendPort, 0) << backend.Log();
    int port = 0;
    auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
        s.Authentication().Enabled = true;
        s.Authentication().Basic().Enabled = true;
        s.Authentication().AuthUsers().Add("alice=pw");
        s.OnBeforeForwardHTTP = [&](TwynWSConnection*, TIdHTTPRequestInfo*, TwynWSServerForwardHTTP* f) {
            f->Enabled = true;
            f->URL = "http://127.0.0.1:" + std::to_string(backendPort);
        };
    });
    for (bool h2 : {false, true}) {
        const TReply refused = Curl(port, "/secret", {}, h2);
        EXPECT_EQ(refused.Status, 401) << refused.Raw;
        const TReply ok = Curl(port, "/open", {"-u", "alice:pw"}, h2);
        EXPECT_EQ(ok.Status, 202) << ok.Raw;
    }
    EXPECT_TRUE(backend.WaitForLog("REQUEST GET /open"));
    EXPECT_EQ(backend.Log().find("/secret"), std::string::npos) << backend.Log();
}

// The forward client's bounds: a backend that keeps us waiting (before its status line, or after its
// head) and one that brings more than MaxForwardResponseSize end the forward with a 500, never with the
// backend's status over a body that did not all come; a whole error answer keeps its status.
TEST(ServerHTTPForward, AStalledOrOversizedAnswerEndsTheForwardWithA500) {
    WYN_REQUIRE_TOOL("curl");
    const std::string big(5000, 'x');
    struct Case {
        const char* Name;
        std::string Sent; // what the backend sends before it goes quiet (keeping the connection)
        int Status;
    } cases[] = {
        {"nothing at all", "", 500},
        {"a head and part of the body", "HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\npartial", 500},
        {"a body beyond the cap", "HTTP/1.1 200 OK\\r\\nContent-Length: 5000\\r\\n\\r\\n" + big, 500},
        // The backend's own error status still passes on.
        {"a whole error answer", "HTTP/1.1 404 Not Found\\r\\nContent-Length: 0\\r\\n\\r\\n", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::LoopbackPeer backend("silent", {"--data", c.Sent});
        ASSERT_GT(backend.Port(), 0);
        std::atomic<int> failures{0};
        int port = 0;
        auto server = NewHTTPServer(port, [&](TwynWSHTTPServer& s) {
            s.ForwardReadTimeOut = 300;
            s.MaxForwardResponseSize = 1000;
            s.OnBeforeForwardHTTP = [&](TwynWSConnection*, TIdHTTPRequestInfo*, TwynWSServerForwardHTTP* f) {
                f->Enabled = true;
                f->URL = "http://127.0.0.1:" + std::to_string(backend.Port());
            };
            s.OnAfterForwardHTTP = [&](TwynWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                       const std::exception* e) {
                if (e) ++failures;
            };
        });
        for (bool h2 : {false, true}) {
            SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1");
            const TReply r = Curl(port, "/api", {}, h2);
            EXPECT_EQ(r.Status, c.Status) << r.Raw;
            EXPECT_EQ(r.Body.find("partial"), std::string::npos) << r.Raw;
            EXPECT_EQ(r.Body.find("xxxx"), std::string::npos) << r.Raw;
        }
        EXPECT_EQ(failures.load(), 2);
    }
}

} // namespace
} // namespace wyn
