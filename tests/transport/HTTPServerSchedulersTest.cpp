// The HTTP server against a raw-socket client that behaves as no browser would, on both schedulers:
// a thread per connection and the completion-port engine, whose reads never wait. Whatever the client
// does, the server ends it on time with the same answer on both, and gives back every thread and
// descriptor it took.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdSocketHandle.h"
#include "support/TestSupport.h"
#include "transport/wynIndy_IOHandler_IO_Server.h"
#include "transport/wynIndy_Scheduler_IO.h"

using namespace wyn;
using namespace wyn::test;

namespace {

int DescriptorsNow() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1; // the directory's own
}

// Big enough that no socket buffer on either side holds it.
const std::string& BigAnswer() {
    static const std::string text(24 << 20, 'b');
    return text;
}

// Members in this order: the IO handler and scheduler outlive the server that uses them.
struct Served {
    TwynIdSchedulerOfIO IOScheduler;
    TwynIdServerIOHandlerIOCP IOHandler;
    TIdHTTPServer Server;
    int BaseThreads = 0, BaseDescriptors = 0;

    explicit Served(bool AIO) {
        if (AIO) {
            IOHandler.SetThreads(2);
            Server.SetIOHandler(&IOHandler);
            Server.SetScheduler(&IOScheduler);
        }
        TIdSocketHandle* b = Server.Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        b->SetPort(0);
        Server.KeepAlive = true;
        // Short enough for a test, with the same meaning as the defaults.
        Server.MaxReadBufferSize = 16000;
        Server.Limits.HeadTimeout = 400;
        Server.Limits.IdleTimeout = 600;
        Server.Limits.WriteTimeout = 500;
        Server.Limits.LingerTimeout = 1500;
        Server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
            if (rq->Document == "/big") {
                rs->ContentText = BigAnswer();
                return;
            }
            rs->ContentText = "host=" + rq->Host + " doc=" + rq->Document;
        };
        Server.OnCommandOther = Server.OnCommandGet;
        Server.SetActive(true);
        BaseThreads = ThreadsNow();
        BaseDescriptors = DescriptorsNow();
    }
    ~Served() { Server.SetActive(false); }

    std::string Port() { return std::to_string(Server.Bindings().Items(0)->Port()); }
    // Every connection's thread and descriptor given back.
    bool BackToBaseline() {
        return WaitUntil([&] { return ThreadsNow() <= BaseThreads && DescriptorsNow() <= BaseDescriptors; },
                         std::chrono::seconds(10));
    }
    std::string Hostile(const std::vector<std::string>& AArgs) {
        std::vector<std::string> argv{SystemPython(), PeersDir() + "/http_hostile.py", Port()};
        argv.insert(argv.end(), AArgs.begin(), AArgs.end());
        CommandResult r = RunCommand(argv, {}, std::chrono::seconds(60));
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
        return r.Output;
    }
};

class HTTPServerSchedulers : public ::testing::TestWithParam<bool> {};

struct Case {
    const char* Name;
    const char* Expect;
};

void RunCases(Served& AServed, const std::vector<Case>& ACases) {
    for (const Case& c : ACases) {
        EXPECT_EQ(AServed.Hostile({c.Name}), c.Expect) << c.Name;
        EXPECT_TRUE(AServed.BackToBaseline())
            << c.Name << ": threads " << ThreadsNow() << "/" << AServed.BaseThreads << ", descriptors "
            << DescriptorsNow() << "/" << AServed.BaseDescriptors;
    }
}

} // namespace

TEST_P(HTTPServerSchedulers, ConnectionsThatStopSendingEndOnTime) {
    Served s(GetParam());
    RunCases(s, {
                    {"half_head", "STATUS 408\nCLOSED\n"},
                    {"idle", "NOSTATUS\nCLOSED\n"},
                    {"idle_kept", "STATUS 200\nCLOSED\nBODY host=x doc=/kept\n"},
                    {"stalled_body", "STATUS 408\nCLOSED\n"},
                    {"drip", "STATUS 408\nCLOSED\n"},
                });
}

// With the descriptors used up by connections that never send, a normal request is served again once
// the idle time-out has ended them.
TEST_P(HTTPServerSchedulers, SilentConnectionsGiveTheirDescriptorsBack) {
    Served s(GetParam());
    const int silent = 30;
    std::string out;
    {
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit low = old;
        // Room for the client's pipes and for fewer connections than the client opens.
        low.rlim_cur = rlim_t(DescriptorsNow() + 16);
#if defined(__SANITIZE_ADDRESS__)
        // The undefined-behaviour checks of that build probe memory through a pipe of their own and
        // report false faults when no descriptor is left: there the limit stays, the rest holds.
        low = old;
#endif
        std::vector<std::string> argv{SystemPython(), PeersDir() + "/http_hostile.py", s.Port(), "silent",
                                      std::to_string(silent)};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        CommandResult r = RunCommand(argv, {}, std::chrono::seconds(60));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        out = r.Output;
    }
    EXPECT_EQ(out, "STATUS 200\nCLOSED\nBODY host=x doc=/after-silent\nSILENT " + std::to_string(silent) +
                       " CLOSED\n");
    EXPECT_TRUE(s.BackToBaseline());
}

// A client that never reads its answer: the write times out and the connection ends while the client
// still holds its end open.
TEST_P(HTTPServerSchedulers, AClientThatNeverReadsIsDropped) {
    Served s(GetParam());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(std::stoi(s.Port())));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    ASSERT_TRUE(WaitUntil([&] { return s.Server.Contexts()->Count() == 1; }, std::chrono::seconds(10)));
    // The client's socket stays open, unread, the whole time.
    EXPECT_TRUE(WaitUntil([&] { return s.Server.Contexts()->Count() == 0; }, std::chrono::seconds(20)));
    ::close(fd);
    EXPECT_TRUE(s.BackToBaseline());
}

// Readers that take their answer slowly, far below what the socket buffers hold per write time-out,
// then at full speed: each gets the whole answer, and meanwhile another request on the two-worker
// engine is answered at once (the writes that wait hold no worker). A write ends only when no byte
// has moved for the write time-out, not when the buffer has not emptied enough within it.
TEST(HTTPServerCompletionPort, SlowReadersGetTheWholeAnswerAndHoldNoWorker) {
    Served s(true);
    const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // A small receive buffer, so that the client's reads reopen its window (and bytes move) as it goes.
    auto open = [&](bool aSmall) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int size = 4096;
        if (aSmall) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(std::stoi(s.Port())));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    struct Reader {
        int Fd = -1;
        std::atomic<size_t> Got{0};
        std::atomic<bool> Closed{false};
        std::string Head;
    };
    Reader readers[2];
    std::atomic<bool> fast{false};
    std::vector<std::thread> threads;
    for (Reader& r : readers) {
        r.Fd = open(true);
        ASSERT_EQ(::send(r.Fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
        threads.emplace_back([&r, &fast] {
            std::vector<char> buf(1 << 16);
            for (;;) {
                // About 200 KB/s: a few KiB now and then, until told to read at full speed.
                const size_t want = fast ? buf.size() : 2048;
                const ssize_t n = ::recv(r.Fd, buf.data(), want, 0);
                if (n <= 0) break;
                if (r.Head.size() < 256) r.Head.append(buf.data(), std::min(size_t(n), 256 - r.Head.size()));
                r.Got += size_t(n);
                if (!fast) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            r.Closed = true;
        });
    }
    // Both answers are under way (each worker has been in a write that waits) before the third asks.
    ASSERT_TRUE(
        WaitUntil([&] { return readers[0].Got > 0 && readers[1].Got > 0; }, std::chrono::seconds(10)));
    // Three times the write time-out of slow reading: the old engine cut both answers by then.
    const auto slowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int other = open(false);
    const std::string small = "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(other, small.data(), small.size(), MSG_NOSIGNAL), ssize_t(small.size()));
    // Bounded, so that an engine whose workers both wait fails here instead of hanging.
    std::string answer;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find("doc=/small") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{other, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(other, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    ::close(other);
    EXPECT_NE(answer.find("host=x doc=/small"), std::string::npos) << answer;
    // Answered while both slow answers still went on.
    EXPECT_FALSE(readers[0].Closed || readers[1].Closed);
    std::this_thread::sleep_until(slowUntil);
    fast = true;
    for (auto& t : threads)
        t.join();
    const size_t head = readers[0].Head.find("\r\n\r\n") + 4;
    for (Reader& r : readers) {
        EXPECT_EQ(r.Head.rfind("HTTP/1.1 200", 0), 0u) << r.Head;
        EXPECT_EQ(r.Got.load(), head + BigAnswer().size());
        ::close(r.Fd);
    }
    EXPECT_TRUE(s.BackToBaseline());
}

TEST_P(HTTPServerSchedulers, HostsAndTargetsFollowTheRequestRules) {
    Served s(GetParam());
    RunCases(s, {
                    {"no_host", "STATUS 400\nCLOSED\n"},
                    {"two_hosts", "STATUS 400\nCLOSED\n"},
                    {"bad_host", "STATUS 400\nCLOSED\n"},
                    {"userinfo_target", "STATUS 400\nCLOSED\n"},
                    {"climb", "STATUS 400\nCLOSED\n"},
                    {"climb_encoded", "STATUS 400\nCLOSED\n"},
                    {"encoded_slash", "STATUS 400\nCLOSED\n"},
                    {"encoded_nul", "STATUS 400\nCLOSED\n"},
                    {"relative_target", "STATUS 400\nCLOSED\n"},
                    {"star_get", "STATUS 400\nCLOSED\n"},
                    {"chunk_blank", "STATUS 400\nCLOSED\n"},
                    // HTTP/1.0 may leave Host out, and knows no interim answer.
                    {"no_host_10", "STATUS 200\nCLOSED\nBODY host= doc=/old\n"},
                    {"continue_10", "STATUS 200\nCLOSED\nBODY host= doc=/\n"},
                    {"absolute_target", "STATUS 200\nCLOSED\nBODY host=example.org:8080 doc=/b\n"},
                    {"dots", "STATUS 200\nCLOSED\nBODY host=x doc=/a/c\n"},
                    {"star_options", "STATUS 200\nCLOSED\nBODY host=x doc=*\n"},
                });
}

// A head far over the limit, sent whole before the client reads: the 431 arrives, not a reset.
TEST_P(HTTPServerSchedulers, ARefusedFloodIsAnsweredNotReset) {
    Served s(GetParam());
    RunCases(s, {{"flood_head", "STATUS 431\nCLOSED\nSENT WHOLE\n"}});
}

INSTANTIATE_TEST_SUITE_P(Schedulers, HTTPServerSchedulers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                             return AInfo.param ? "CompletionPort" : "ThreadPerConnection";
                         });
