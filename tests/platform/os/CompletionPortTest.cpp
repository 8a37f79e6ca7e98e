#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/CompletionPort.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {
namespace {

struct TSocket {
    int Fd = -1;
    explicit TSocket(int aFd = -1) : Fd(aFd) {}
    ~TSocket() {
        if (Fd >= 0) close(Fd);
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
};

// A listener on 127.0.0.1 with a port the kernel chose.
int Listener(int& aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 128), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    aPort = ntohs(a.sin_port);
    return fd;
}

int Connect(int aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(aPort));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

TEST(CompletionPort, PostedCompletionsWakeOneWaiterEach) {
    TCompletionPort port;
    TCompletion c;
    EXPECT_FALSE(port.Get(c, 20));
    constexpr int kItems = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&] {
            TCompletion got;
            while (port.Get(got, 5000) && got.Key != TCompletionPort::StopKey)
                ++taken;
        });
    for (int i = 0; i < kItems; ++i)
        port.Post(uintptr_t(i + 1), nullptr, 7);
    for (int t = 0; t < 6; ++t)
        port.Post(TCompletionPort::StopKey, nullptr);
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(taken.load(), kItems);
    EXPECT_FALSE(port.Get(c, 0));
}

TEST(CompletionPort, AcceptsCompleteWithNewNonBlockingSockets) {
    TCompletionPort port;
    int portNo = 0;
    TSocket listener(Listener(portNo));
    port.Associate(listener.Fd, 42);
    TCompletionOp a, b, c;
    port.PostAccept(listener.Fd, &a);
    port.PostAccept(listener.Fd, &b);
    TSocket c1(Connect(portNo)), c2(Connect(portNo)), c3(Connect(portNo));
    std::set<TCompletionOp*> done;
    TCompletion got;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(port.Get(got, 2000));
        EXPECT_EQ(got.Key, 42u);
        EXPECT_TRUE(got.Success);
        EXPECT_GE(got.Op->Socket, 0);
        EXPECT_EQ(fcntl(got.Op->Socket, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
        done.insert(got.Op);
    }
    EXPECT_EQ(done, (std::set<TCompletionOp*>{&a, &b}));
    // Only as many connections are taken as accepts were posted.
    EXPECT_FALSE(port.Get(got, 50));
    port.PostAccept(listener.Fd, &c);
    ASSERT_TRUE(port.Get(got, 2000));
    EXPECT_EQ(got.Op, &c);
    for (auto* op : {&a, &b, &c})
        close(op->Socket);
    EXPECT_EQ(port.PendingCount(), 0u);
}

// Clients that reset before their connection is taken must not cost an accept.
TEST(CompletionPort, ResetsDuringTheAcceptAreSkipped) {
    TCompletionPort port;
    int portNo = 0;
    TSocket listener(Listener(portNo));
    port.Associate(listener.Fd, 1);
    for (int i = 0; i < 30; ++i) {
        int fd = Connect(portNo);
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    TSocket good(Connect(portNo));
    ASSERT_EQ(write(good.Fd, "x", 1), 1);
    // Every accept that completes has a socket; the well-behaved client is among them.
    std::vector<TCompletionOp> ops(31);
    for (auto& op : ops)
        port.PostAccept(listener.Fd, &op);
    bool served = false;
    TCompletion got;
    int completed = 0;
    while (!served && port.Get(got, 2000)) {
        ++completed;
        ASSERT_TRUE(got.Success);
        char ch = 0;
        // The good client's byte may still be on its way; a reset one reports its error at once.
        pollfd readable{got.Op->Socket, POLLIN, 0};
        poll(&readable, 1, 2000);
        if (read(got.Op->Socket, &ch, 1) == 1 && ch == 'x') served = true;
        close(got.Op->Socket);
    }
    EXPECT_TRUE(served);
    EXPECT_LE(completed, 31);
    port.Cancel(listener.Fd);
    while (port.Get(got, 0))
        EXPECT_FALSE(got.Success);
}

TEST(CompletionPort, ReadReadinessIsOneShotAndLevelTriggered) {
    TCompletionPort port;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    TSocket ours(sv[0]), peer(sv[1]);
    port.Associate(ours.Fd, 9);
    TCompletionOp op;
    port.PostReadReady(ours.Fd, &op);
    TCompletion got;
    EXPECT_FALSE(port.Get(got, 30)); // nothing to read yet
    ASSERT_EQ(write(peer.Fd, "abcd", 4), 4);
    ASSERT_TRUE(port.Get(got, 2000));
    EXPECT_EQ(got.Op, &op);
    EXPECT_EQ(got.Key, 9u);
    // A second read while one is outstanding is refused.
    port.PostReadReady(ours.Fd, &op);
    TCompletionOp other;
    EXPECT_THROW(port.PostReadReady(ours.Fd, &other), EOSError);
    // Data left unread signals again at once.
    ASSERT_TRUE(port.Get(got, 2000));
    char buf[2];
    ASSERT_EQ(read(ours.Fd, buf, 2), 2);
    ASSERT_EQ(write(peer.Fd, "e", 1), 1);
    // Nothing signals while no read is posted.
    EXPECT_FALSE(port.Get(got, 30));
    port.PostReadReady(ours.Fd, &op);
    ASSERT_TRUE(port.Get(got, 2000));
    // A hang-up signals too.
    char rest[8];
    read(ours.Fd, rest, sizeof rest);
    port.PostReadReady(ours.Fd, &op);
    close(peer.Fd);
    peer.Fd = -1;
    ASSERT_TRUE(port.Get(got, 2000));
    EXPECT_EQ(read(ours.Fd, rest, sizeof rest), 0);
}

// Cancel and delivery race: every operation completes exactly once, as itself or as cancelled.
TEST(CompletionPort, CancelCompletesEachPendingOperationExactlyOnce) {
    TCompletionPort port;
    constexpr int kPairs = 200;
    std::vector<std::array<int, 2>> pairs(kPairs);
    std::vector<TCompletionOp> ops(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[i].data()), 0);
        port.Associate(pairs[i][0], uintptr_t(i));
        port.PostReadReady(pairs[i][0], &ops[i]);
    }
    std::vector<std::atomic<int>> seen(kPairs);
    std::atomic<int> cancelled{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            TCompletion got;
            while (port.Get(got, 5000) && got.Key != TCompletionPort::StopKey) {
                ++seen[got.Key];
                if (!got.Success) {
                    EXPECT_EQ(got.Op->Error, ECANCELED);
                    ++cancelled;
                }
            }
        });
    for (int i = 0; i < kPairs; ++i) {
        write(pairs[i][1], "x", 1); // half of them become ready while being cancelled
        if (i % 2 == 0) port.Cancel(pairs[i][0]);
    }
    for (int i = 1; i < kPairs; i += 2)
        port.Cancel(pairs[i][0]);
    for (int t = 0; t < 4; ++t)
        port.Post(TCompletionPort::StopKey, nullptr);
    for (auto& w : workers)
        w.join();
    for (int i = 0; i < kPairs; ++i)
        EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_EQ(port.PendingCount(), 0u);
    for (auto& p : pairs)
        close(p[0]), close(p[1]);
}

// A read with a deadline completes at the deadline when nothing comes, and a late signal of it is
// dropped rather than completing it twice.
TEST(CompletionPort, AReadCompletesAtItsDeadlineWhenNothingComes) {
    TCompletionPort port;
    port.SetTickInterval(10);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    TSocket ours(sv[0]), peer(sv[1]);
    port.Associate(ours.Fd, 5);
    TCompletionOp op;
    port.PostReadReady(ours.Fd, &op, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    TCompletion got;
    ASSERT_TRUE(port.Get(got, 5000));
    EXPECT_EQ(got.Op, &op);
    EXPECT_EQ(got.Key, 5u);
    EXPECT_TRUE(got.Success);
    EXPECT_EQ(op.Error, ETIMEDOUT);
    EXPECT_EQ(port.PendingCount(), 0u);
    ASSERT_EQ(write(peer.Fd, "x", 1), 1);
    EXPECT_FALSE(port.Get(got, 50));
    // The next read signals for the data as usual.
    port.PostReadReady(ours.Fd, &op, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(port.Get(got, 2000));
    EXPECT_EQ(op.Error, 0);
}

// With no descriptor free an accept neither fails nor spins: it waits for a tick and completes once a
// descriptor is free again.
TEST(CompletionPort, AnAcceptWithoutDescriptorsWaitsForOne) {
    TCompletionPort port;
    port.SetTickInterval(10);
    int portNo = 0;
    TSocket listener(Listener(portNo));
    port.Associate(listener.Fd, 7);
    TSocket client(Connect(portNo));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit none = old;
    none.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    TCompletionOp op;
    port.PostAccept(listener.Fd, &op);
    TCompletion got;
    const bool early = port.Get(got, 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(early) << "error " << op.Error;
    EXPECT_EQ(port.PendingCount(), 1u);
    ASSERT_TRUE(port.Get(got, 2000));
    EXPECT_EQ(got.Op, &op);
    EXPECT_TRUE(got.Success);
    ASSERT_GE(op.Socket, 0);
    close(op.Socket);
}

// One wait takes several ready events and hands them out one Get at a time; the ones still held are
// checked against what happened since, and a worker that stops gives them back.
TEST(CompletionPort, HeldEventsMeetLaterCancelsAndOutliveAStoppedWorker) {
    TCompletionPort port(1);
    constexpr int kPairs = 3;
    std::array<std::array<int, 2>, kPairs> pairs{};
    std::array<TCompletionOp, kPairs> ops{};
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[i].data()), 0);
        port.Associate(pairs[i][0], uintptr_t(i));
        port.PostReadReady(pairs[i][0], &ops[i]);
    }
    // Ready in this order, so one wait takes them in it: 0, 1, 2.
    for (auto& p : pairs)
        ASSERT_EQ(write(p[1], "x", 1), 1);
    TCompletion got;
    ASSERT_TRUE(port.Get(got, 2000));
    const uintptr_t first = got.Key;
    // The two others are held now; one of them is cancelled before it is handed out.
    const uintptr_t cancelled = (first + 1) % kPairs, left = (first + 2) % kPairs;
    port.Cancel(pairs[cancelled][0]);
    std::vector<std::pair<uintptr_t, bool>> seen;
    while (port.Get(got, 50))
        seen.emplace_back(got.Key, got.Success);
    const std::vector<std::pair<uintptr_t, bool>> expected{{left, true}, {cancelled, false}};
    EXPECT_EQ(std::multiset(seen.begin(), seen.end()), std::multiset(expected.begin(), expected.end()));

    // A stop that comes first in a wait: the worker leaves, and the reads it took with it signal for
    // the next waiter.
    for (uintptr_t k : {first, left}) {
        char c;
        ASSERT_EQ(read(pairs[k][0], &c, 1), 1);
        ASSERT_EQ(write(pairs[k][1], "y", 1), 1);
    }
    port.Post(TCompletionPort::StopKey, nullptr);
    port.PostReadReady(pairs[first][0], &ops[first]);
    port.PostReadReady(pairs[left][0], &ops[left]);
    std::thread worker([&] {
        TCompletion stop;
        ASSERT_TRUE(port.Get(stop, 2000));
        EXPECT_EQ(stop.Key, TCompletionPort::StopKey);
    });
    worker.join();
    std::set<uintptr_t> after;
    while (port.Get(got, 200))
        after.insert(got.Key);
    EXPECT_EQ(after, (std::set<uintptr_t>{first, left}));
    for (auto& p : pairs)
        close(p[0]), close(p[1]);
}

// Workers post each read again as soon as it completes, as a server does, while data keeps coming:
// no signal is lost and no read completes twice. Every other read has a deadline of a moment, so its
// registration is often still armed when the next read is posted, and fires while that one is armed.
// The cancels at the end race the workers' posts, and still leave nothing pending.
TEST(CompletionPort, ReadsPostedAgainByTheWorkersLoseNoSignal) {
    TCompletionPort port(4);
    port.SetTickInterval(1);
    constexpr int kPairs = 32, kWrites = 40000;
    struct TPair {
        int Fd[2] = {-1, -1};
        TCompletionOp Op;
        std::atomic<bool> Pending{false};
        int Reads = 0; // the pair's own count; only the worker holding its read touches it
    };
    std::vector<TPair> pairs(kPairs);
    std::atomic<long> drained{0}, twice{0};
    auto post = [&](TPair& p) {
        const auto deadline = p.Reads % 2 ? std::chrono::steady_clock::now() + std::chrono::microseconds(200)
                                          : std::chrono::steady_clock::time_point::max();
        p.Pending = true;
        try {
            port.PostReadReady(p.Fd[0], &p.Op, deadline);
        } catch (const EOSError&) {
            p.Pending = false; // cancelled meanwhile
        }
    };
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[i].Fd), 0);
        port.Associate(pairs[i].Fd[0], uintptr_t(i));
        post(pairs[i]);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            TCompletion got;
            while (port.Get(t, got, 10000) && got.Key != TCompletionPort::StopKey) {
                TPair& p = pairs[got.Key];
                if (!p.Pending.exchange(false)) ++twice;
                if (!got.Success) continue;
                char buf[256];
                ssize_t n;
                while ((n = read(p.Fd[0], buf, sizeof buf)) > 0)
                    drained += n;
                ++p.Reads;
                post(p);
            }
        });
    // Bytes to the pairs in turn, as fast as they are taken: a read that lost its signal holds its
    // bytes for good, and its pair's buffer fills up.
    long written = 0;
    bool stuck = false;
    for (int i = 0; i < kWrites && !stuck; ++i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (write(pairs[i % kPairs].Fd[1], "x", 1) != 1 &&
               !(stuck = std::chrono::steady_clock::now() > until))
            std::this_thread::yield();
        written += !stuck;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (drained < written && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_FALSE(stuck) << "a pair's reads stopped after " << written << " bytes";
    EXPECT_EQ(drained.load(), written);
    for (auto& p : pairs)
        port.Cancel(p.Fd[0]);
    for (int t = 0; t < 4; ++t)
        port.Post(TCompletionPort::StopKey, nullptr, 0, t);
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(port.PendingCount(), 0u);
    for (auto& p : pairs) {
        EXPECT_FALSE(p.Pending) << "a read neither completed nor was cancelled";
        close(p.Fd[0]), close(p.Fd[1]);
    }
}

// A thread that takes from one port and then from another gives back what it still held of the first.
TEST(CompletionPort, EventsHeldForOnePortSurviveAGetOnAnother) {
    TCompletionPort first(1), second(1);
    std::array<std::array<int, 2>, 3> pairs{};
    std::array<TCompletionOp, 3> ops{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[i].data()), 0);
        TCompletionPort& port = i < 2 ? first : second;
        port.Associate(pairs[i][0], uintptr_t(i));
        port.PostReadReady(pairs[i][0], &ops[i]);
        ASSERT_EQ(write(pairs[i][1], "x", 1), 1);
    }
    TCompletion got;
    std::set<uintptr_t> fromFirst;
    ASSERT_TRUE(first.Get(got, 2000)); // takes both of its events, hands out one
    fromFirst.insert(got.Key);
    ASSERT_TRUE(second.Get(got, 2000));
    EXPECT_EQ(got.Key, 2u);
    while (first.Get(got, 200))
        fromFirst.insert(got.Key);
    EXPECT_EQ(fromFirst, (std::set<uintptr_t>{0, 1}));
    for (auto& p : pairs)
        close(p[0]), close(p[1]);
}

// Descriptors are spread over the lanes as they are associated and stay in theirs: a socket's
// completions come only from its own lane, a posted completion only from the lane it was posted to,
// and a socket associated again keeps its lane.
TEST(CompletionPort, EachDescriptorBelongsToOneLane) {
    TCompletionPort port(4);
    ASSERT_EQ(port.Lanes(), 4);
    constexpr int kPairs = 8;
    std::array<std::array<int, 2>, kPairs> pairs{};
    std::array<TCompletionOp, kPairs> ops{};
    std::array<int, 4> perLane{};
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[i].data()), 0);
        port.Associate(pairs[i][0], uintptr_t(i));
        ASSERT_GE(port.LaneOf(pairs[i][0]), 0);
        ++perLane[size_t(port.LaneOf(pairs[i][0]))];
    }
    EXPECT_EQ(perLane, (std::array<int, 4>{2, 2, 2, 2}));
    const int lane0 = port.LaneOf(pairs[0][0]);
    port.Associate(pairs[0][0], 100);
    EXPECT_EQ(port.LaneOf(pairs[0][0]), lane0);
    port.Associate(pairs[0][0], 0);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kPairs; ++i) {
            port.PostReadReady(pairs[i][0], &ops[i]);
            ASSERT_EQ(write(pairs[i][1], "x", 1), 1);
        }
        for (int lane = 0; lane < 4; ++lane) {
            std::set<uintptr_t> got;
            TCompletion c;
            while (got.size() < 2 && port.Get(lane, c, 2000)) {
                EXPECT_EQ(port.LaneOf(pairs[c.Key][0]), lane) << c.Key;
                got.insert(c.Key);
                char ch;
                EXPECT_EQ(read(pairs[c.Key][0], &ch, 1), 1);
            }
            EXPECT_EQ(got.size(), 2u) << "lane " << lane;
        }
    }
    port.Post(77, nullptr, 0, 3);
    TCompletion c;
    EXPECT_FALSE(port.Get(1, c, 20));
    ASSERT_TRUE(port.Get(3, c, 2000));
    EXPECT_EQ(c.Key, 77u);
    EXPECT_EQ(port.PendingCount(), 0u);
    for (auto& p : pairs)
        port.Cancel(p[0]), close(p[0]), close(p[1]);
}

TEST(CompletionPort, UnknownDescriptorsAreRefused) {
    TCompletionPort port;
    TCompletionOp op;
    EXPECT_THROW(port.PostReadReady(12345, &op), EOSError);
    port.Cancel(12345); // nothing to cancel
}

} // namespace
} // namespace wyn
