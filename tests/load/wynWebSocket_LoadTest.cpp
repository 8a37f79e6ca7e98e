// The server under load from standard clients on loopback: wrk and h2load on the HTTP sides, many ws
// clients of node at once, handshake churn from raw sockets, broadcasts, idle connections on the
// completion-port engine, and a peer that stops reading. What is asserted is correctness (nothing lost,
// nothing out of order, every count back where it started, memory within a bound); rates, CPU time and
// memory are printed only. Counts are multiplied by WYN_LOAD_SCALE (1 by default) and reduced again in
// the sanitizer builds, whose checks make every byte slow.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "OpenSSLTestSupport.h"
#include "server/ServerTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------
// Sizes, models and measurements

double Scale() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    double scale = 0.1;
#else
    double scale = 1.0;
#endif
    if (const char* env = std::getenv("WYN_LOAD_SCALE")) {
        const double asked = std::atof(env);
        if (asked > 0) scale *= asked;
    }
    return scale;
}

// How long a wait may last: what the work takes at the default size on an idle machine, stretched by
// WYN_LOAD_SCALE above 1 (more work) and by the machine's load per core now (less processor for this
// test), so that a slow run is not taken for a loss. Only the waits stretch: what is asserted is what
// arrived, in what order, and the bounds, never the rate.
double WaitStretch() {
    double stretch = 1.0;
    if (const char* env = std::getenv("WYN_LOAD_SCALE")) stretch = std::max(1.0, std::atof(env));
    double load = 0;
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    // At most four times for the load, so that the longest wait stays inside the test's own time-out.
    if (getloadavg(&load, 1) == 1 && load > 0) stretch *= std::min(4.0, 1.0 + load / double(cores));
    return stretch;
}

template <class Rep, class Period>
std::chrono::milliseconds Stretched(std::chrono::duration<Rep, Period> aWait) {
    return std::chrono::milliseconds(std::llround(
        double(std::chrono::duration_cast<std::chrono::milliseconds>(aWait).count()) * WaitStretch()));
}

bool WaitFor(const std::function<bool()>& aCondition, int aMs = 20000) {
    return test::WaitUntil(aCondition, Stretched(std::chrono::milliseconds(aMs)));
}

// aFull scaled, never below aLeast.
int Scaled(int aFull, int aLeast = 1) {
    return std::max(aLeast, int(std::lround(aFull * Scale())));
}

enum TModel { mdThreads, mdThreadPool, mdIOCP };
const char* Name(TModel aModel) {
    return aModel == mdThreads ? "thread per connection" : aModel == mdThreadPool ? "thread pool" : "IOCP";
}

// The two other models run at a quarter of the size.
int ForModel(TModel aModel, int aFull, int aLeast = 1) {
    return aModel == mdThreads ? Scaled(aFull, aLeast) : Scaled(aFull / 4, aLeast);
}

int64_t RSSNow() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// The bytes the heap of this process holds now.
int64_t HeapNow() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return int64_t(m.uordblks + m.hblkhd);
#endif
}

double CPUSecondsNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double MiB(int64_t aBytes) {
    return double(aBytes) / double(1 << 20);
}

double SecondsSince(std::chrono::steady_clock::time_point aStart) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// ---------------------------------------------------------------------------------------------------
// The server

struct TProbe {
    std::atomic<int> Connects{0};
    std::mutex Lock;
    std::vector<std::string> Errors;
    std::weak_ptr<TwynWSConnection> Last; // the connection announced last
    TwynWSConnectionPtr LastNow() {
        std::lock_guard<std::mutex> hold(Lock);
        return Last.lock();
    }
    std::vector<std::string> ErrorsNow() {
        std::lock_guard<std::mutex> hold(Lock);
        return Errors;
    }
};

// The server stops (joining its threads) before it is freed, once its clients have gone.
struct TStopAndFree {
    void operator()(TwynWSHTTPServer* aServer) const {
        WaitFor([&] { return aServer->Count() == 0; }, 10000);
        aServer->SetActive(false);
        TObject::Free(aServer);
    }
};
using TServerPtr = std::unique_ptr<TwynWSHTTPServer, TStopAndFree>;

void UseCertificate(TwynWSHTTPServer& s) {
    s.SSL = true;
    s.SSLOptions().CertFile = test::CertFixtures().Chain;
    s.SSLOptions().KeyFile = test::CertFixtures().LeafKey;
}

// A server on a free loopback port that echoes text messages, in the model asked.
TServerPtr NewServer(TProbe& aProbe, int& aPort, TModel aModel,
                     const std::function<void(TwynWSHTTPServer&)>& aSetUp = {}) {
    TServerPtr s(new TwynWSHTTPServer(nullptr));
    s->SetNotifyEvents(neNoSync);
    aPort = test::FreeLoopbackPort();
    s->SetPort(aPort);
    if (aModel == mdThreadPool) s->SetThreadPool(true);
    if (aModel == mdIOCP) s->IOHandlerOptions().IOHandlerType = iohIOCP;
    s->OnConnect = [&aProbe](TwynWSConnection* c) {
        std::lock_guard<std::mutex> hold(aProbe.Lock);
        aProbe.Last = c->weak_from_this();
        ++aProbe.Connects;
    };
    s->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    s->OnError = [&aProbe](TwynWSConnection*, const std::string& aError) {
        std::lock_guard<std::mutex> hold(aProbe.Lock);
        aProbe.Errors.push_back(aError);
    };
    if (aSetUp) aSetUp(*s);
    s->SetActive(true);
    return s;
}

// Message j of a broadcast, as the node peer expects it: "b<j>:" padded with '.' to aSize bytes.
std::string ListenText(int j, size_t aSize) {
    std::string t = "b" + std::to_string(j) + ":";
    if (t.size() < aSize) t.append(aSize - t.size(), '.');
    return t;
}

// The node peer's last line, "RESULT ...", or what it printed when it has none.
std::string ResultOf(const std::string& aLog) {
    const size_t at = aLog.rfind("RESULT ");
    if (at == std::string::npos) return aLog.substr(0, 2000);
    return aLog.substr(at, aLog.find('\n', at) - at);
}

std::string Expected(int aConnections, int64_t aReceived) {
    return "RESULT opened=" + std::to_string(aConnections) + " done=" + std::to_string(aConnections) +
           " received=" + std::to_string(aReceived) + " lost=0 reordered=0 corrupt=0 errors=0";
}

std::vector<std::string> LoadPeer(int aPort, const std::vector<std::string>& aArgs) {
    std::vector<std::string> argv{"node", test::PeersDir() + "/ws_load_peer.js",
                                  "ws://127.0.0.1:" + std::to_string(aPort) + "/"};
    // The peer's own deadline (given, or its 120 s) stretches as the test's waits do.
    std::chrono::seconds deadline = 120s;
    for (size_t i = 0; i < aArgs.size(); ++i) {
        if (aArgs[i] == "--timeout" && i + 1 < aArgs.size()) {
            deadline = std::chrono::seconds(std::atoi(aArgs[++i].c_str()));
            continue;
        }
        argv.push_back(aArgs[i]);
    }
    const auto stretched = std::chrono::duration_cast<std::chrono::seconds>(Stretched(deadline));
    argv.insert(argv.end(), {"--timeout", std::to_string(stretched.count())});
    return argv;
}

TEST(LoadWaits, StretchWithTheScaleAndTheMachinesLoad) {
    const char* was = std::getenv("WYN_LOAD_SCALE");
    const std::string saved = was ? was : "";
    setenv("WYN_LOAD_SCALE", "3", 1);
    const auto stretched = Stretched(100s);
    // The peer's deadline goes with it, whatever the test gave.
    const auto argv = LoadPeer(1, {"--mode", "echo", "--timeout", "40"});
    if (was)
        setenv("WYN_LOAD_SCALE", saved.c_str(), 1);
    else
        unsetenv("WYN_LOAD_SCALE");
    EXPECT_GE(stretched, 300s);
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--timeout"), 1);
    EXPECT_EQ(argv[argv.size() - 2], "--timeout");
    EXPECT_GE(std::atoi(argv.back().c_str()), 120);
}

// ---------------------------------------------------------------------------------------------------
// HTTP/1 and HTTP/2

TEST(LoadHTTP1, WrkFetchesTheBuiltInScriptWithoutErrors) {
    WYN_REQUIRE_TOOL("wrk");
    for (TModel model : {mdThreads, mdThreadPool, mdIOCP}) {
        SCOPED_TRACE(Name(model));
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, model);
        const int seconds = model == mdThreads ? Scaled(4) : Scaled(2);
        const auto r =
            test::RunCommand({"wrk", "-t", "4", "-c", "64", "-d", std::to_string(seconds) + "s", "--timeout",
                              "10s", "http://127.0.0.1:" + std::to_string(port) + "/wynWebSockets.js"},
                             {}, Stretched(std::chrono::seconds(seconds + 60)));
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.Output, m, std::regex("(\\d+) requests in"))) << r.Output;
        EXPECT_GT(std::stol(m[1]), 0) << r.Output;
        EXPECT_EQ(r.Output.find("Socket errors"), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("Non-2xx"), std::string::npos) << r.Output;
        if (std::regex_search(r.Output, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
            std::printf("[ load ] HTTP/1 built-in file, %s, 64 connections: %s requests/s\n", Name(model),
                        m[1].str().c_str());
    }
}

TEST(LoadHTTP2, H2loadGetsEveryRequestAnsweredOverH2cAndTLS) {
    WYN_REQUIRE_TOOL("h2load");
    ASSERT_EQ(test::CertFixtures().Error, "");
    struct Case {
        TModel Model;
        bool TLS;
    } cases[] = {
        {mdThreads, false}, {mdThreads, true}, {mdThreadPool, false}, {mdIOCP, false}, {mdIOCP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.Model)) + (c.TLS ? ", TLS" : ", h2c"));
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, c.Model, [&](TwynWSHTTPServer& s) {
            s.HTTP2Options().Enabled = true;
            if (c.TLS) UseCertificate(s);
        });
        const int n = ForModel(c.Model, 50000, 256);
        const std::string url = std::string(c.TLS ? "https" : "http") +
                                "://127.0.0.1:" + std::to_string(port) + "/wynWebSockets.js";
        const auto start = std::chrono::steady_clock::now();
        const auto r = test::RunCommand({"h2load", "-c", "8", "-m", "32", "-n", std::to_string(n), url}, {},
                                        Stretched(240s));
        const double seconds = SecondsSince(start);
        const std::string all = std::to_string(n);
        EXPECT_NE(r.Output.find(all + " succeeded, 0 failed, 0 errored"), std::string::npos) << r.Output;
        EXPECT_NE(r.Output.find("status codes: " + all + " 2xx"), std::string::npos) << r.Output;
        std::printf("[ load ] HTTP/2 %s, %s, -c 8 -m 32 -n %d: %.0f requests/s\n", c.TLS ? "TLS" : "h2c",
                    Name(c.Model), n, n / seconds);
    }
}

int64_t PeakRSSNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return int64_t(u.ru_maxrss) * 1024;
}

std::string Sha256Of(const std::string& aPath) {
    const auto r = test::RunCommand({"sha256sum", aPath});
    return r.ExitCode == 0 ? r.Output.substr(0, 64) : "sha256sum failed: " + r.Output;
}

TEST(LoadHTTP1, CurlFormUploadArrivesWhole) {
    WYN_REQUIRE_TOOL("curl");
    WYN_REQUIRE_TOOL("sha256sum");
    test::TempDir scratch, saved;
    const std::string source = scratch.File("big.bin");
    const int64_t mib = Scaled(256, 16);
    {
        // Bytes that differ from one MiB to the next, so that a block lost or repeated shows in the sum.
        std::string block(1 << 20, '\0');
        FILE* f = std::fopen(source.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int64_t i = 0; i < mib; ++i) {
            for (size_t j = 0; j < block.size(); ++j)
                block[j] = char((j * 131 + size_t(i) * 7) >> 3);
            ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
        }
        std::fclose(f);
    }
    const std::string want = Sha256Of(source);
    for (TModel model : {mdThreads, mdThreadPool, mdIOCP}) {
        SCOPED_TRACE(Name(model));
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, model, [&](TwynWSHTTPServer& s) {
            s.HTTPUploadFiles().StreamType = pstFileStream;
            s.HTTPUploadFiles().SaveDirectory = saved.Path().string();
        });
        const int64_t rssBefore = RSSNow(), peakBefore = PeakRSSNow();
        const auto start = std::chrono::steady_clock::now();
        const auto r =
            test::RunCommand({"curl", "-s", "-S", "-o", "/dev/null", "-w", "STATUS=%{http_code}", "-F",
                              "f=@" + source, "http://127.0.0.1:" + std::to_string(port) + "/upload"},
                             {}, Stretched(300s));
        const double seconds = SecondsSince(start);
        EXPECT_NE(r.Output.find("STATUS=200"), std::string::npos) << r.Output;
        const std::string arrived = saved.File("big.bin");
        EXPECT_EQ(Sha256Of(arrived), want);
        std::filesystem::remove(arrived);
        std::printf(
            "[ load ] curl -F upload, %s, %lld MiB: %.0f MiB/s, RSS %+.1f MiB after, peak %+.1f MiB\n",
            Name(model), (long long)mib, double(mib) / seconds, MiB(RSSNow() - rssBefore),
            MiB(std::max<int64_t>(0, PeakRSSNow() - std::max(peakBefore, rssBefore))));
    }
}

// ---------------------------------------------------------------------------------------------------
// WebSocket

TEST(LoadWebSocket, EchoToManyNodeClientsLosesAndReordersNothing) {
    WYN_REQUIRE_TOOL("node");
    struct Case {
        TModel Model;
        bool Deflate;
    } cases[] = {
        {mdThreads, false}, {mdThreads, true}, {mdThreadPool, false}, {mdIOCP, false}, {mdIOCP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.Model)) + (c.Deflate ? ", permessage-deflate" : ""));
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, c.Model, [&](TwynWSHTTPServer& s) {
            s.Extensions().PerMessage_Deflate().Enabled = c.Deflate;
        });
        const int connections = ForModel(c.Model, 1000, 10);
        const int messages = Scaled(100, 10);
        std::vector<std::string> args{"--mode",        "echo",
                                      "--connections", std::to_string(connections),
                                      "--messages",    std::to_string(messages),
                                      "--size",        "100"};
        if (c.Deflate) args.push_back("--deflate");
        const auto start = std::chrono::steady_clock::now();
        const auto r = test::RunCommand(LoadPeer(port, args), {}, Stretched(180s));
        const double seconds = SecondsSince(start);
        EXPECT_EQ(ResultOf(r.Output), Expected(connections, int64_t(connections) * messages));
        EXPECT_EQ(probe.Connects.load(), connections);
        EXPECT_TRUE(probe.ErrorsNow().empty()) << probe.ErrorsNow().front();
        std::printf("[ load ] WebSocket echo, %s%s, %d connections x %d messages of 100 B: %.0f messages/s\n",
                    Name(c.Model), c.Deflate ? ", permessage-deflate" : "", connections, messages,
                    double(connections) * messages / seconds);
    }
}

const std::string kUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

// Reads from a blocking socket until what arrived holds aEnd or the peer closes; false on neither
// within the socket's receive time-out.
bool ReadUntil(int aSocket, const std::string& aEnd, std::string& aRead) {
    char buf[4096];
    while (aRead.find(aEnd) == std::string::npos) {
        const ssize_t n = ::recv(aSocket, buf, sizeof buf, 0);
        if (n <= 0) return false;
        aRead.append(buf, size_t(n));
    }
    return true;
}

// One upgrade, a close with 1000, the server's close back, then the end of the stream. aSource is the
// loopback address the connection comes from (each churning thread has its own, so that each has the
// whole range of ephemeral ports to itself).
bool OpenAndClose(int aPort, const char* aSource) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool ok = false;
    int one = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    timeval limit{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, aSource, &from.sin_addr);
    to.sin_port = htons(uint16_t(aPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string read;
    // A masked close frame with the code 1000 (mask 0).
    const char closeFrame[] = {char(0x88), char(0x82), 0, 0, 0, 0, 0x03, char(0xE8)};
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(s, kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL) == ssize_t(kUpgrade.size()) &&
        ReadUntil(s, "\r\n\r\n", read) && read.rfind("HTTP/1.1 101 ", 0) == 0 &&
        ::send(s, closeFrame, sizeof closeFrame, MSG_NOSIGNAL) == ssize_t(sizeof closeFrame)) {
        read.erase(0, read.find("\r\n\r\n") + 4);
        ReadUntil(s, std::string("\x88\x02\x03\xE8", 4), read);
        ok = read.find(std::string("\x88\x02\x03\xE8", 4)) != std::string::npos;
    }
    close(s);
    return ok;
}

TEST(LoadWebSocket, HandshakeChurnLeavesThreadsDescriptorsAndMemoryAsTheyWere) {
    constexpr int kThreads = 16;
    // What the churn may leave behind. The heap's live bytes are the strict measure: back within a few
    // MiB, so no connection's worth stays per round (80,000 rounds of about 12 KiB would be 900 MiB).
    // The resident size is held to a looser bound: the C library keeps some fragmented pages even
    // after the trim.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int64_t kHeapBound = int64_t(12) << 20; // the sanitizers' allocators cache per thread
#else
    constexpr int64_t kHeapBound = int64_t(8) << 20;
#endif
#if defined(__SANITIZE_ADDRESS__)
    constexpr int64_t kRSSBound = int64_t(768) << 20; // the sanitizer keeps freed blocks in quarantine
#elif defined(__SANITIZE_THREAD__)
    constexpr int64_t kRSSBound = int64_t(512) << 20; // its shadow memory is resident too
#else
    constexpr int64_t kRSSBound = int64_t(128) << 20;
#endif
    // Thread per connection runs each connection on a new thread, which the C library gives an arena
    // of its own, up to eight per core; what each arena keeps of its fragmented pages is the allocator's
    // choice. With few arenas the resident size shows what the server keeps (with the default, 80,000
    // connection threads left some 500 MiB in arenas while the live heap was back where it started).
    mallopt(M_ARENA_MAX, 2);
    for (TModel model : {mdThreads, mdThreadPool, mdIOCP}) {
        SCOPED_TRACE(Name(model));
        TProbe probe;
        int port = 0;
        // Closed connections are freed at the next tick of the ConnectionsFree timer: one second here
        // instead of a minute, so that the memory they held is seen to come back.
        auto server = NewServer(probe, port, model, [](TwynWSHTTPServer& s) {
            s.Optimizations().ConnectionsFree().Interval = 1;
        });
        // The pool keeps up to PoolSize threads once they have run a connection; no other model keeps any.
        const int threadsKept = model == mdThreadPool ? server->ThreadPoolOptions().PoolSize : 0;
        const int threadsStarted = test::ThreadsNow();
        const auto churn = [&](int aRounds) {
            std::atomic<int> failed{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    const std::string source = "127.0.0." + std::to_string(10 + t);
                    for (int i = 0; i < aRounds; ++i)
                        if (!OpenAndClose(port, source.c_str())) ++failed;
                });
            for (auto& t : threads)
                t.join();
            return failed.load();
        };
        // A first round warms the caches and the allocator's arenas.
        ASSERT_EQ(churn(50), 0);
        ASSERT_TRUE(WaitFor([&] { return server->Count() == 0; }));
        const int descriptorsBefore = test::DescriptorsNow();
        const int64_t rssBefore = RSSNow(), heapBefore = HeapNow();
        const int rounds = ForModel(model, 5000, 20);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(churn(rounds), 0);
        const double seconds = SecondsSince(start);
        EXPECT_TRUE(WaitFor([&] { return server->Count() == 0; }));
        EXPECT_TRUE(WaitFor([&] { return test::ThreadsNow() <= threadsStarted + threadsKept; }))
            << test::ThreadsNow() << " threads, " << threadsStarted << " at the start";
        // At most as many as before: the warm-up's last socket may still have been closing when counted.
        EXPECT_TRUE(WaitFor([&] { return test::DescriptorsNow() <= descriptorsBefore; }))
            << test::DescriptorsNow() << " descriptors, " << descriptorsBefore << " before";
        EXPECT_TRUE(WaitFor([&] { return HeapNow() - heapBefore < kHeapBound; }))
            << MiB(HeapNow() - heapBefore) << " MiB still held";
        const int64_t peakRSS = RSSNow() - rssBefore, heap = HeapNow() - heapBefore;
        // What the allocator keeps cached once the connections are gone is handed back first.
        malloc_trim(0);
        const int64_t rss = RSSNow() - rssBefore;
        EXPECT_LT(rss, kRSSBound) << MiB(rss) << " MiB";
        EXPECT_EQ(probe.Connects.load(), kThreads * (rounds + 50));
        std::printf("[ load ] handshake churn, %s, %d x %d: %.0f open/close per second, heap %+.1f MiB, RSS "
                    "%+.1f MiB (%+.1f MiB before the trim)\n",
                    Name(model), kThreads, rounds, kThreads * rounds / seconds, MiB(heap), MiB(rss),
                    MiB(peakRSS));
    }
}

TEST(LoadWebSocket, BroadcastReachesEveryConnection) {
    WYN_REQUIRE_TOOL("node");
    for (TModel model : {mdThreads, mdThreadPool, mdIOCP}) {
        SCOPED_TRACE(Name(model));
        TProbe probe;
        int port = 0;
        auto server = NewServer(probe, port, model);
        const int connections = ForModel(model, 1000, 10);
        const int messages = Scaled(100, 10);
        test::PeerProcess peer(
            LoadPeer(port, {"--mode", "listen", "--connections", std::to_string(connections), "--messages",
                            std::to_string(messages), "--size", "100"}));
        ASSERT_TRUE(peer.WaitForLog("READY", Stretched(120s))) << peer.Log();
        ASSERT_TRUE(WaitFor([&] { return probe.Connects.load() == connections; }));
        const auto start = std::chrono::steady_clock::now();
        for (int j = 0; j < messages; ++j)
            server->Broadcast(ListenText(j, 100), "");
        ASSERT_TRUE(peer.WaitForLog("RESULT", Stretched(120s))) << peer.Log();
        const double seconds = SecondsSince(start);
        EXPECT_EQ(ResultOf(peer.Log()), Expected(connections, int64_t(connections) * messages));
        std::printf("[ load ] broadcast, %s, %d connections x %d: %.0f deliveries/s\n", Name(model),
                    connections, messages, double(connections) * messages / seconds);
    }
}

TEST(LoadWebSocket, IdleConnectionsOnTheIOCPEngineStayUsable) {
    WYN_REQUIRE_TOOL("node");
    int connections = Scaled(10000, 100);
    // The server's side of each connection is a descriptor of this process (the clients' are node's).
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t wanted = rlim_t(connections) + 1024;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ASSERT_GE(files.rlim_cur, wanted) << "the hard descriptor limit is below " << wanted;
    TProbe probe;
    int port = 0;
    auto server = NewServer(probe, port, mdIOCP);
    const int64_t rssBefore = RSSNow();
    test::PeerProcess peer(LoadPeer(port, {"--mode", "listen", "--connections", std::to_string(connections),
                                           "--messages", "1", "--size", "8", "--reply", "--timeout", "240"}));
    ASSERT_TRUE(peer.WaitForLog("READY", Stretched(180s))) << peer.Log();
    ASSERT_TRUE(WaitFor([&] { return probe.Connects.load() == connections; }, 60000));
    EXPECT_EQ(server->Count(), connections);
    // A window of quiet, to see what holding the connections costs: a measurement, not a wait on
    // anything.
    const double cpuBefore = CPUSecondsNow();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const double cpu = CPUSecondsNow() - cpuBefore, held = SecondsSince(start);
    const int64_t rss = RSSNow() - rssBefore;
    // Each connection is woken by a broadcast, answers, and gets its answer echoed.
    server->Broadcast(ListenText(0, 8), "");
    ASSERT_TRUE(peer.WaitForLog("RESULT", Stretched(120s))) << peer.Log();
    EXPECT_EQ(ResultOf(peer.Log()), Expected(connections, connections));
    std::printf("[ load ] idle hold, IOCP, %d connections: %.1f%% of a core while idle, RSS %+.1f MiB "
                "(%.1f KiB each), %d threads\n",
                connections, 100 * cpu / held, MiB(rss), double(rss) / 1024 / connections,
                test::ThreadsNow());
}

TEST(LoadWebSocket, APeerThatStopsReadingHoldsUpNoOtherAndCostsBoundedMemory) {
    WYN_REQUIRE_TOOL("node");
    constexpr size_t kSize = 64 * 1024;
    // What the server may hold for the stalled peer at any time, against the far larger total that the
    // broadcasts send it.
    constexpr int64_t kBound = int64_t(16) << 20;
    for (TModel model : {mdThreads, mdThreadPool, mdIOCP}) {
        SCOPED_TRACE(Name(model));
        TProbe probe;
        int port = 0;
        auto server =
            NewServer(probe, port, model, [](TwynWSHTTPServer& s) { s.Options().WriteTimeOut = 1000; });
        const int readers = 8;
        const int messages = ForModel(model, 1024, int(2 * kBound / int64_t(kSize)));
        test::PeerProcess peer(
            LoadPeer(port, {"--mode", "listen", "--connections", std::to_string(readers), "--messages",
                            std::to_string(messages), "--size", std::to_string(kSize), "--timeout", "240"}));
        ASSERT_TRUE(peer.WaitForLog("READY", Stretched(60s))) << peer.Log();
        test::TClient stalled(port);
        int small = 4096;
        setsockopt(stalled.Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(stalled.Send(kUpgrade));
        ASSERT_EQ(stalled.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
        ASSERT_TRUE(WaitFor([&] { return probe.Connects.load() == readers + 1; }));
        const auto connection = std::dynamic_pointer_cast<TwynWSConnectionServer>(probe.LastNow());
        ASSERT_NE(connection, nullptr);
        const int64_t heapBefore = HeapNow();
        int64_t grown = 0;
        for (int j = 0; j < messages; ++j) {
            server->Broadcast(ListenText(j, kSize), "");
            grown = std::max(grown, HeapNow() - heapBefore);
        }
        ASSERT_TRUE(peer.WaitForLog("RESULT", Stretched(180s))) << peer.Log();
        EXPECT_EQ(ResultOf(peer.Log()), Expected(readers, int64_t(readers) * messages));
        // The server gave up on the stalled peer once a send to it timed out, and let go of its socket.
        EXPECT_TRUE(WaitFor([&] { return connection->Disconnected() && !connection->GetTCPConnection(); }));
        EXPECT_LT(grown, kBound) << MiB(grown) << " MiB for " << MiB(int64_t(messages) * kSize)
                                 << " MiB sent";
        std::printf("[ load ] stalled reader, %s: %.0f MiB broadcast, heap at most %+.1f MiB\n", Name(model),
                    MiB(int64_t(messages) * kSize), MiB(grown));
    }
}

} // namespace
} // namespace wyn
