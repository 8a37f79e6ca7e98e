// The completion-port engine on its own: a small listening socket of the test's turns accepted sockets
// into connections whose task echoes what arrived, and loopback clients drive it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/net/IdSocketHandle.h"
#include "support/TestSupport.h"
#include "transport/wynIndy_IOHandler_IO.h"
#include "transport/wynIndy_IOHandler_IO_IOCP.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {
namespace {

// Counters that the tasks write on engine threads while the test thread reads them, hence atomics.
// Connections plus Ended is the number of tasks made so far, except for the instant between the
// two updates in the task's destructor.
struct TEchoStats {
    std::atomic<int> Running{0}; // tasks of one connection running at once, summed
    std::atomic<int> MaxRunning{0};
    std::atomic<int> Connections{0}; // alive now
    std::atomic<int> Ended{0};
    std::atomic<bool> WrongThread{false};
    std::atomic<int> Refused{0}; // accepted sockets the listening socket could not set up
};

// The connection's task: echoes what the signal brought, or answers one large block to "big".
class TEchoTask : public TIdTask {
public:
    // Takes ownership of AHandler; AStats must outlive the task.
    TEchoTask(TIdYarn* AYarn, TwynIndy_IOHandler_IO* AHandler, TEchoStats& AStats)
        : TIdTask(AYarn), FHandler(AHandler), FStats(AStats) {
        ++FStats.Connections;
    }
    // The handler goes before the counters change, so a test that sees Connections at 0 knows that
    // the handlers' destructors have run.
    ~TEchoTask() override {
        delete FHandler;
        --FStats.Connections;
        ++FStats.Ended;
    }

protected:
    // Handles one signal: reads what has arrived, then writes the reply before returning. The
    // result is false once the peer has closed, true otherwise.
    bool Run() override {
        // A lone run sees 1 here; a second run of the same connection that overlaps it sees 2,
        // which the tests find in MaxRunning.
        const int running = ++FRunning;
        FStats.MaxRunning = std::max(FStats.MaxRunning.load(), running);
        // Lowers the count on each way out, including the early returns and an exception from a
        // read or write.
        struct TLeave {
            std::atomic<int>& R;
            ~TLeave() { --R; }
        } leave{FRunning};
        const auto self = std::this_thread::get_id();
        // A default id means no run has happened yet, so the first run records its thread and
        // later ones are compared with it. Without pinning, a change of thread is allowed and goes
        // unreported.
        if (FThread == std::thread::id())
            FThread = self;
        else if (FPinned && FThread != self)
            FStats.WrongThread = true;
        FHandler->CheckForDataOnSource(0);
        if (FHandler->ClosedGracefully()) return false;
        TIdBytes got;
        FHandler->InputBuffer().ExtractToBytes(got, -1, false);
        // Matches when these three bytes are all that was buffered; "bigger" would be echoed like
        // other data.
        if (got.size() == 3 && std::string(got.begin(), got.end()) == "big") {
            // 64 << 20 is 67,108,864 bytes, the total that the slow reader's test counts.
            FHandler->Write(TIdBytes(64u << 20, 'z'));
            return true;
        }
        if (!got.empty()) FHandler->Write(got);
        return true;
    }

public:
    // Set before the yarn starts, so no run sees it change.
    bool FPinned = false;

private:
    TwynIndy_IOHandler_IO* FHandler;
    TEchoStats& FStats;
    std::atomic<int> FRunning{0};
    std::thread::id FThread;
};

class TEchoListeningSocket : public TwynIndy_IO_ListeningSocket {
public:
    TEchoListeningSocket(TIdSocketHandle* ASocket, TwynIdSchedulerOfIO& AScheduler, TEchoStats& AStats,
                         bool APinned)
        : TwynIndy_IO_ListeningSocket(ASocket, nullptr, nullptr), FScheduler(AScheduler), FStats(AStats),
          FPinned(APinned) {}

    // Builds the handler and task for one accepted socket. The task is made after the accept has
    // succeeded, so a refused socket shows up in Refused and never in Connections or Ended.
    TwynIndy_IO_Connection NewConnection(int AHandle) override {
        TIdYarn* yarn = FScheduler.AcquireYarn();
        auto* handler = new TwynIndy_IOHandler_IO_IOCP(nullptr, yarn);
        handler->SetIO(true);
        handler->SetSocket(AHandle);
        try {
            handler->Open();
            // A client that reset before its turn has no peer address any more: Accept raises.
            if (!handler->Accept()) throw Exception("Accept Error");
            handler->AfterAccept();
        } catch (const Exception&) {
            // Asked before the delete, while the handler still exists. If the handler had taken
            // the socket, closing AHandle here as well could hit a descriptor number already
            // reused by another thread; if it had not, nobody else would close it.
            const bool adopted = handler->BindingAllocated();
            delete handler;
            if (!adopted) close(AHandle);
            // No task was started on this yarn, so it is given back here.
            FScheduler.TerminateYarn(yarn);
            ++FStats.Refused;
            return {};
        }
        auto* task = new TEchoTask(yarn, handler, FStats);
        task->FPinned = FPinned;
        // From here on the task owns the handler and deletes it in its destructor.
        FScheduler.StartYarn(yarn, task);
        return {handler, yarn, handler->Pending()};
    }

private:
    TwynIdSchedulerOfIO& FScheduler;
    TEchoStats& FStats;
    bool FPinned;
};

// The test's own thousand sockets need more than the usual soft limit of 1024.
const bool kRaisedLimit = [] {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    // Raising the soft limit up to the hard one needs no privilege. As a namespace-scope
    // initialiser this runs before the tests do.
    l.rlim_cur = l.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &l) == 0;
}();

// Includes the descriptor that opendir itself holds. That adds one to each reading, so two results
// can still be compared with each other.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Runs the engine on a loopback listener: an accepted socket goes to FListening, whose
// NewConnection makes a TEchoTask, and the task reports through FStats. A test calls Start first,
// then drives clients against Port().
class IOEngine : public ::testing::Test {
protected:
    // With aWorkOps above 0 the tasks are pinned, so a connection that changes thread is reported.
    void Start(int aThreads, int aWorkOps = 0, int aMultiplier = 1) {
        FListener.SetIP("127.0.0.1");
        FListener.SetIPVersion(Id_IPv4);
        // Port 0 lets the system pick a free port; UpdateBindingLocal below must follow Bind so
        // that Port() returns the one chosen.
        FListener.SetPort(0);
        FListener.AllocateSocket();
        FListener.Bind();
        // The backlog leaves room for the test that connects a thousand clients together.
        FListener.Listen(1024);
        FListener.UpdateBindingLocal();
        FListening = std::make_unique<TEchoListeningSocket>(&FListener, FScheduler, FStats, aWorkOps > 0);
        FEngine.SetThreads(aThreads);
        FEngine.SetWorkOpThreads(aWorkOps);
        FEngine.SetAcceptExMultiplier(aMultiplier);
        // Installed before Initialize so that no early exception is missed. The counter is atomic
        // because the call may come from an engine thread.
        FEngine.OnException = [this](TIdThread*, const std::exception&) { ++FExceptions; };
        FEngine.Initialize();
        FEngine.ListenSocket(FListening.get());
    }
    // The engine stops before the yarns are terminated, so its workers are not left running tasks
    // whose yarns are gone.
    void TearDown() override {
        FEngine.Finalize();
        FScheduler.TerminateAllYarns();
    }
    int Port() const { return FListener.Port(); }

    // Runs the client script for at most two minutes. Callers look for the summary line in Output,
    // which also carries stderr and so explains a failure.
    test::CommandResult Clients(const std::vector<std::string>& aArgs) {
        std::vector<std::string> argv{test::SystemPython(), test::PeersDir() + "/tcp_server_clients.py"};
        argv.insert(argv.end(), aArgs.begin(), aArgs.end());
        return test::RunCommand(argv, {}, std::chrono::seconds(120));
    }

    // Members are destroyed in reverse order: the engine goes first, then the listening socket,
    // then the listener, scheduler and counters it refers to.
    TEchoStats FStats;
    TwynIdSchedulerOfIO FScheduler;
    TIdSocketHandle FListener;
    std::unique_ptr<TEchoListeningSocket> FListening;
    TwynIndy_IO_Engine_IOCP FEngine;
    std::atomic<int> FExceptions{0};
};

// Thread counts are held within 1 to 64: -3 becomes 1 and 100 becomes 64.
TEST(IOEngineSettings, ClampsAsDocumented) {
    struct {
        int32_t set, threads;
    } threads[] = {{-3, 1}, {0, 1}, {1, 1}, {8, 8}, {64, 64}, {100, 64}};
    for (const auto& c : threads) {
        TwynIndy_IO_Engine_IOCP e;
        e.SetThreads(c.set);
        EXPECT_EQ(e.Threads(), c.threads) << c.set;
    }
    // One value goes to both setters: 0 gives a multiplier of 1 and a time-out of 100000, while -1
    // also gives a multiplier of 1 but stays -1 as the time-out.
    struct {
        int32_t set, multiplier, timeout;
    } others[] = {{0, 1, 100000}, {-1, 1, -1}, {3, 3, 3}};
    for (const auto& c : others) {
        TwynIndy_IO_Engine_IOCP e;
        e.SetAcceptExMultiplier(c.set);
        e.SetTimeOut(c.set);
        EXPECT_EQ(e.AcceptExMultiplier(), c.multiplier) << c.set;
        EXPECT_EQ(e.TimeOut(), c.timeout) << c.set;
    }
}

TEST_F(IOEngine, EchoesEveryByteForAThousandConcurrentConnections) {
    Start(4);
    auto r = Clients(
        {"echo", "--port", std::to_string(Port()), "--clients", "1000", "--rounds", "3", "--size", "700"});
    EXPECT_NE(r.Output.find("ECHO ok=1000 failed=0"), std::string::npos) << r.Output;
    // Four threads serve the connections, yet no connection may have two runs at once, or its
    // bytes could be echoed out of order.
    EXPECT_LE(FStats.MaxRunning.load(), 1);
    // Connections are released on engine threads after the clients have gone, so the count is
    // polled.
    EXPECT_TRUE(test::WaitUntil([&] { return FStats.Connections.load() == 0; }, std::chrono::seconds(10)))
        << FStats.Connections.load() << " connections were never released";
    EXPECT_EQ(FExceptions.load(), 0);
}

TEST_F(IOEngine, WorkOperationThreadsKeepEachConnectionOnOneThreadInOrder) {
    // Three work threads turn pinning on, which gives WrongThread its meaning below.
    Start(2, 3);
    auto r = Clients(
        {"echo", "--port", std::to_string(Port()), "--clients", "100", "--rounds", "20", "--size", "64"});
    EXPECT_NE(r.Output.find("ECHO ok=100 failed=0"), std::string::npos) << r.Output;
    EXPECT_FALSE(FStats.WrongThread.load());
    EXPECT_LE(FStats.MaxRunning.load(), 1);
    EXPECT_TRUE(test::WaitUntil([&] { return FStats.Connections.load() == 0; }, std::chrono::seconds(10)));
}

// Clients that reset during the accept must neither use up the posted accepts nor leak sockets.
TEST_F(IOEngine, AResetStormLeavesTheListenerServingAndNoDescriptorBehind) {
    Start(2, 0, 2);
    // Taken after Start, so the engine's own descriptors and the listener belong to the baseline.
    const int before = OpenDescriptors();
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // Linger on with zero seconds makes close send a reset instead of an orderly end.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
    // Ordinary clients after the storm show that accepts are still being posted.
    auto r = Clients(
        {"echo", "--port", std::to_string(Port()), "--clients", "5", "--rounds", "2", "--size", "10"});
    EXPECT_NE(r.Output.find("ECHO ok=5 failed=0"), std::string::npos) << r.Output;
    EXPECT_TRUE(test::WaitUntil([&] { return FStats.Connections.load() == 0 && OpenDescriptors() <= before; },
                                std::chrono::seconds(10)))
        << "open descriptors " << OpenDescriptors() << " (before: " << before << "), connections "
        << FStats.Connections.load() << ", ended " << FStats.Ended.load() << ", exceptions "
        << FExceptions.load();
}

// A client that stops reading still gets a large answer: the write waits for room instead of giving up.
TEST_F(IOEngine, ALargeAnswerReachesASlowReaderWhole) {
    Start(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(write(fd, "big", 3), 3);
    size_t total = 0;
    std::vector<char> buf(1 << 16);
    bool allZ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
        // Reads take at most 65,536 bytes, so the first MiB needs at least 16 of them and about
        // half a second of pauses. Meanwhile the socket buffers fill and the server's write has to
        // wait.
        if (total < (1u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(30)); // slow at first
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        // Checks the n bytes just received; the rest of the buffer may be left from an earlier
        // read.
        allZ = allZ && std::all_of(buf.begin(), buf.begin() + n, [](char c) { return c == 'z'; });
        total += size_t(n);
    }
    close(fd);
    EXPECT_EQ(total, 64u << 20);
    EXPECT_TRUE(allZ);
}

TEST_F(IOEngine, APeerThatHangsUpReleasesItsYarnAndStopListeningDropsAccepts) {
    Start(2);
    auto r =
        Clients({"echo", "--port", std::to_string(Port()), "--clients", "3", "--rounds", "1", "--size", "5"});
    EXPECT_NE(r.Output.find("ECHO ok=3 failed=0"), std::string::npos) << r.Output;
    // Waits for all three tasks to end first, so that the sum checked below starts from a settled
    // 3.
    EXPECT_TRUE(test::WaitUntil([&] { return FStats.Ended.load() == 3 && FScheduler.ActiveYarnCount() == 0; },
                                std::chrono::seconds(10)));
    FEngine.SetStopListening(true);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting still succeeds, because the kernel completes the handshake for a listening socket
    // before the program accepts.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The sum counts tasks ever made, so a fourth connection would raise it to 4 whether it was
    // still alive or already ended.
    EXPECT_EQ(FStats.Ended.load() + FStats.Connections.load(), 3);
    close(fd);
}

TEST(IOEngineLife, FinalizeWithIdleWorkersReturnsAtOnce) {
    TwynIndy_IO_Engine_IOCP engine;
    engine.SetThreads(8);
    engine.SetWorkOpThreads(2);
    engine.Initialize();
    // The clock starts after Initialize, so the limit covers the shutdown of eight plus two
    // threads that have had no work.
    const auto start = std::chrono::steady_clock::now();
    engine.Finalize();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(engine.Initialized());
}

} // namespace
} // namespace wyn
