// The main-thread dispatcher's contract: where and when each kind of call runs, in which order, what
// happens to exceptions, what RemoveQueued drops, and that waiting on the main thread keeps it running.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"

using namespace wyn;
using namespace std::chrono_literals;

namespace {

// An upper bound for waits that end as soon as their condition holds, so a large value costs time
// only when a test fails.
constexpr auto Generous = 20s;

// Drops whatever earlier tests left behind, so each test starts with an empty queue.
void DrainLeftovers() {
    // One CheckSynchronize call stops at the first queued call that throws and leaves the rest
    // pending, so the drain repeats until the count is zero.
    while (PendingMainThreadCalls() > 0) {
        try {
            CheckSynchronize(0);
        } catch (...) {
        }
    }
}

class Dispatcher : public testing::Test {
protected:
    void SetUp() override { DrainLeftovers(); }
    void TearDown() override {
        // The handler and hook refer to locals of the test body, which are gone by now. They are
        // removed before the drain so that it cannot call into them.
        SetQueuedExceptionHandler(nullptr);
        SetWakeMainThread(nullptr);
        DrainLeftovers();
    }
};

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a peek: it neither waits nor reads from the descriptor, so
    // asking does not change the answer.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

enum class Mode { Queue, ForceQueue, Synchronize };

struct ModeCase {
    const char* Name;
    Mode How;
    bool FromWorker;
    bool RunsBeforeCallReturns; // the caller finds the call done when its Queue/Synchronize returns
};

// Runs one test body over every ModeCase. It needs no TearDown because that body installs neither
// a handler nor a hook.
class DispatcherMode : public testing::TestWithParam<ModeCase> {
protected:
    void SetUp() override { DrainLeftovers(); }
};

void Issue(Mode how, TThreadProcedure fn) {
    switch (how) {
    case Mode::Queue:
        TThread::Queue(nullptr, std::move(fn));
        break;
    case Mode::ForceQueue:
        TThread::ForceQueue(nullptr, std::move(fn));
        break;
    case Mode::Synchronize:
        TThread::Synchronize(std::move(fn));
        break;
    }
}

} // namespace

TEST_P(DispatcherMode, RunsOnceOnTheMainThreadAtTheRightTime) {
    const ModeCase& c = GetParam();
    // The counters are atomic because the call may run on the main thread while a worker reads
    // them.
    std::atomic<int> runs{0};
    std::atomic<TThreadID> ranOn{0};
    std::atomic<bool> doneWhenReturned{false};
    auto fn = [&] {
        ranOn = TThread::CurrentThreadID();
        ++runs;
    };
    auto issue = [&] {
        Issue(c.How, fn);
        // Read on the calling thread straight after the call returns, which is the moment
        // RunsBeforeCallReturns speaks about.
        doneWhenReturned = runs.load() == 1;
    };

    if (!c.FromWorker) {
        issue();
    } else if (c.How == Mode::Synchronize) {
        // The worker waits for the main thread, which must keep draining meanwhile.
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            issue();
            finished = true;
        });
        EXPECT_TRUE(PumpMainThreadUntil([&] { return finished.load(); }, Generous));
        worker.join();
    } else {
        std::thread worker(issue);
        // A plain join does not drain the queue, so a call posted by the worker cannot have run
        // yet when the counts are checked below.
        worker.join();
    }
    EXPECT_EQ(doneWhenReturned.load(), c.RunsBeforeCallReturns);
    EXPECT_EQ(runs.load(), c.RunsBeforeCallReturns ? 1 : 0) << "ran before the main thread drained";

    CheckSynchronize(0);
    // Calls that had already run must not run again in this drain, and the postponed ones must run
    // now, so every mode ends at exactly one.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ranOn.load(), MainThreadID());
    EXPECT_FALSE(CheckSynchronize(0)) << "nothing is left to run";
}

// Three of the six cases finish before returning: Queue from the main thread, which runs the call
// in place, and Synchronize from either side. The other three wait for a drain.
INSTANTIATE_TEST_SUITE_P(Modes, DispatcherMode,
                         testing::Values(ModeCase{"QueueFromMain", Mode::Queue, false, true},
                                         ModeCase{"QueueFromWorker", Mode::Queue, true, false},
                                         ModeCase{"ForceQueueFromMain", Mode::ForceQueue, false, false},
                                         ModeCase{"ForceQueueFromWorker", Mode::ForceQueue, true, false},
                                         ModeCase{"SynchronizeFromMain", Mode::Synchronize, false, true},
                                         ModeCase{"SynchronizeFromWorker", Mode::Synchronize, true, true}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                             // Uses the case's name as the test's suffix; gtest accepts only
                             // letters, digits and underscores there.
                             return std::string(info.param.Name);
                         });

TEST_F(Dispatcher, KeepsTheOrderOfEachPosterAcrossQueueAndSynchronize) {
    std::mutex lock;
    std::vector<std::string> order;
    auto note = [&](std::string s) {
        // The text is captured by copy because the parameter is gone once note returns, long
        // before the call runs.
        return [&, s] {
            std::lock_guard<std::mutex> lk(lock);
            order.push_back(s);
        };
    };
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        TThread::Queue(nullptr, note("a"));
        TThread::Queue(nullptr, note("b"));
        // Synchronize may not overtake the two calls queued before it, and "d" is posted only
        // after "c" has run.
        TThread::Synchronize(note("c"));
        TThread::Queue(nullptr, note("d"));
        finished = true;
    });
    ASSERT_TRUE(PumpMainThreadUntil([&] { return finished.load(); }, Generous));
    worker.join();
    // The worker can set finished before "d" has been run, so one more drain picks it up.
    CheckSynchronize(0);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The worker leaves two calls pending. The first notes 1, puts 4 behind the second call and notes
// 2 in place. The second notes 3, and its nested drain then runs the 4, which gives 1, 2, 3, 4.
TEST_F(Dispatcher, RunsCallsPostedByRunningCallsInTheSameDrain) {
    std::vector<int> order;
    std::thread worker([&] {
        TThread::Queue(nullptr, [&] {
            order.push_back(1);
            // On the main thread Queue runs at once; ForceQueue goes behind what is pending.
            TThread::ForceQueue(nullptr, [&] { order.push_back(4); });
            TThread::Queue(nullptr, [&] { order.push_back(2); });
        });
        TThread::Queue(nullptr, [&] {
            order.push_back(3);
            // A nested drain inside a call takes the next pending call and keeps the order.
            CheckSynchronize(0);
        });
    });
    worker.join();
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(PendingMainThreadCalls(), 0u);
}

// The exception has to arrive with its own type and content, not wrapped or sliced, so each case
// rethrows what was caught and matches the exact type. The thrown int shows that the transfer does
// not depend on a common base class.
TEST_F(Dispatcher, SynchronizeRaisesTheCallsExceptionOnTheWorker) {
    struct Case {
        const char* Name;
        std::function<void()> Throw;
        std::function<bool(std::exception_ptr)> Check;
    } cases[] = {
        {"platform exception", [] { throw EConvertError("bad value"); },
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const EConvertError& x) {
                 return x.Message() == "bad value";
             } catch (...) {
             }
             return false;
         }},
        {"standard exception", [] { throw std::runtime_error("broken"); },
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const std::runtime_error& x) {
                 return std::string(x.what()) == "broken";
             } catch (...) {
             }
             return false;
         }},
        {"anything", [] { throw 42; },
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (int x) {
                 return x == 42;
             } catch (...) {
             }
             return false;
         }},
    };
    for (auto& c : cases) {
        std::exception_ptr caught;
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            try {
                TThread::Synchronize(c.Throw);
            } catch (...) {
                // Written by the worker and read after join, which orders the two accesses without
                // a lock.
                caught = std::current_exception();
            }
            finished = true;
        });
        ASSERT_TRUE(PumpMainThreadUntil([&] { return finished.load(); }, Generous)) << c.Name;
        worker.join();
        ASSERT_TRUE(caught) << c.Name;
        EXPECT_TRUE(c.Check(caught)) << c.Name;
    }
}

TEST_F(Dispatcher, AQueuedCallsExceptionLeavesCheckSynchronizeAndTheRestStaysPending) {
    std::vector<int> ran;
    std::thread worker([&] {
        TThread::Queue(nullptr, [&] { ran.push_back(1); });
        TThread::Queue(nullptr, [] { throw EAbort("stop here"); });
        TThread::Queue(nullptr, [&] { ran.push_back(3); });
    });
    worker.join();
    // The drain runs the first call, takes the throwing one off the queue and lets its exception
    // out before reaching the third. That leaves one call pending, and the throwing one is not
    // tried again.
    EXPECT_THROW(CheckSynchronize(0), EAbort);
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(PendingMainThreadCalls(), 1u);
    // A loop sleeping on the descriptor would otherwise not wake for the remaining call until
    // somebody posted again.
    EXPECT_TRUE(Readable(MainThreadWakeFD())) << "the loop must come back for what is left";
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

// In contrast to a direct CheckSynchronize, pumping passes the exception to the installed handler
// and carries on, so the second call still runs and ends the wait.
TEST_F(Dispatcher, WaitingDrainsHandQueuedExceptionsToTheHandler) {
    std::vector<std::string> reported;
    SetQueuedExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const Exception& x) {
            reported.push_back(x.Message());
        }
    });
    std::atomic<int> after{0};
    std::thread worker([&] {
        TThread::Queue(nullptr, [] { throw Exception("first"); });
        TThread::Queue(nullptr, [&] { ++after; });
    });
    worker.join();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return after.load() == 1; }, Generous));
    EXPECT_EQ(reported, std::vector<std::string>{"first"});
}

TEST_F(Dispatcher, RemoveQueuedDropsOnlyThatOwnersPendingCalls) {
    // Only the addresses matter: they serve as tags that tell one owner's calls from another's.
    int owner = 0, other = 0;
    std::vector<std::string> ran;
    std::atomic<bool> posted{false}, syncDone{false};
    std::thread worker([&] {
        TThread::Queue(&owner, [&] { ran.push_back("owner 1"); });
        TThread::Queue(&other, [&] { ran.push_back("other"); });
        TThread::Queue(&owner, [&] { ran.push_back("owner 2"); });
        TThread::Queue(nullptr, [&] { ran.push_back("nobody"); });
        posted = true;
        // A Synchronize call is never dropped: its worker waits for it.
        TThread::Synchronize([&] { ran.push_back("sync"); });
        syncDone = true;
    });
    // Five means the four queued calls plus the waiting Synchronize. The flag alone would not do,
    // because the worker sets it before it posts that last call.
    while (!posted || PendingMainThreadCalls() < 5)
        std::this_thread::yield();
    TThread::RemoveQueued(&owner);
    TThread::RemoveQueued(nullptr); // does nothing
    ASSERT_TRUE(PumpMainThreadUntil([&] { return syncDone.load(); }, Generous));
    worker.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"other", "nobody", "sync"}));
}

// When RemoveQueued returns, none of the owner's calls may still be running, otherwise the caller
// could not go on to destroy what such a call uses.
TEST_F(Dispatcher, RemoveQueuedOnAWorkerWaitsForTheOwnersRunningCall) {
    int owner = 0;
    std::atomic<bool> entered{false}, removing{false}, callFinished{false}, finishedSeenByWorker{false};
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        TThread::Queue(&owner, [&] {
            entered = true;
            // Holds the call open until the worker is about to remove it, so the removal is sure
            // to meet a running call and not a pending one.
            while (!removing)
                std::this_thread::yield();
            // Give RemoveQueued every chance to return early if it did not wait.
            std::this_thread::sleep_for(50ms);
            callFinished = true;
        });
        while (!entered)
            std::this_thread::yield();
        removing = true;
        TThread::RemoveQueued(&owner);
        // Taken right after the return: an early return would find the call still asleep and store
        // false.
        finishedSeenByWorker = callFinished.load();
        workerDone = true;
    });
    ASSERT_TRUE(PumpMainThreadUntil([&] { return workerDone.load(); }, Generous));
    worker.join();
    EXPECT_TRUE(finishedSeenByWorker.load());
}

// The main thread blocks in WaitFor while the worker needs it for each of twenty Synchronize
// calls. This ends only because WaitFor drains the queue as it waits.
TEST_F(Dispatcher, MainThreadWaitingForAThreadThatSynchronizesDoesNotDeadlock) {
    class Syncer : public TThread {
    public:
        // The thread is created suspended, so Execute cannot begin before Done and the rest of the
        // object are constructed; Start releases it.
        Syncer() : TThread(true) {}
        std::atomic<int> Done{0};

    protected:
        void Execute() override {
            for (int i = 0; i < 20; ++i) {
                TThread::Synchronize([this] { ++Done; });
            }
            // This is the value WaitFor hands back.
            SetReturnValue(7);
        }
    };
    Syncer t;
    t.Start();
    EXPECT_EQ(t.WaitFor(), 7);
    EXPECT_EQ(t.Done.load(), 20);
}

TEST_F(Dispatcher, WakesAGuiLoopThroughTheDescriptorAndTheHook) {
    int fd = MainThreadWakeFD();
    ASSERT_GE(fd, 0);
    // Brings the descriptor to its idle state, so that what is readable later comes from the
    // worker's post.
    CheckSynchronize(0);
    EXPECT_FALSE(Readable(fd));

    std::atomic<int> hookCalls{0};
    std::atomic<TThreadID> hookThread{0};
    // The hook runs on the thread that posts, so what it touches has to be atomic.
    SetWakeMainThread([&] {
        ++hookCalls;
        hookThread = TThread::CurrentThreadID();
    });
    std::atomic<TThreadID> workerId{0};
    std::thread worker([&] {
        workerId = TThread::CurrentThreadID();
        TThread::Queue(nullptr, [] {});
    });
    worker.join();
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(hookCalls.load(), 1);
    EXPECT_EQ(hookThread.load(), workerId.load()) << "the hook runs on the posting thread";
    EXPECT_TRUE(CheckSynchronize(0));
    // Draining the queue also resets the descriptor; if it stayed readable, a polling loop would
    // spin without work.
    EXPECT_FALSE(Readable(fd));
}

TEST_F(Dispatcher, CheckSynchronizeWaitsForAPostAndRefusesOtherThreads) {
    EXPECT_FALSE(CheckSynchronize(0));
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        TThread::Queue(nullptr, [&] { ran = true; });
    });
    // The wait ends with the post; the generous timeout is only an upper bound.
    bool any = false;
    // A slow worker may not have posted within one 200 ms wait, so up to 100 rounds are allowed,
    // 20 s in all. CheckSynchronize stands left of the || so that it is called in every round.
    for (int i = 0; i < 100 && !ran; ++i)
        any = CheckSynchronize(200) || any;
    worker.join();
    EXPECT_TRUE(any);
    EXPECT_TRUE(ran.load());

    std::atomic<bool> refused{false};
    std::thread other([&] {
        try {
            // Only the main thread may drain; on another thread the call raises EThread instead of
            // running the queued work there.
            CheckSynchronize(0);
        } catch (const EThread&) {
            refused = true;
        }
    });
    other.join();
    EXPECT_TRUE(refused.load());
}

TEST_F(Dispatcher, PumpUntilGivesTheConditionsValue) {
    // At the timeout the result is the condition's value, here false, and no exception is raised.
    EXPECT_FALSE(PumpMainThreadUntil([] { return false; }, 30ms));
    std::atomic<bool> flag{false};
    // The post is complete before pumping starts, so this also covers a call that was already
    // waiting.
    std::thread worker([&] { TThread::Queue(nullptr, [&] { flag = true; }); });
    worker.join();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return flag.load(); }, Generous));
}

TEST(MainThread, IsTheProcessInitialThread) {
    EXPECT_TRUE(TThread::IsMainThread());
    // On Linux the initial thread's id equals the process id, which makes getpid an independent
    // check.
    EXPECT_EQ(MainThreadID(), TThreadID(::getpid()));
    TThreadID seen = 0;
    // A plain variable is enough, since join makes the worker's write visible before it is read.
    std::thread worker([&] {
        seen = TThread::CurrentThreadID();
        EXPECT_FALSE(TThread::IsMainThread());
    });
    worker.join();
    EXPECT_NE(seen, MainThreadID());
}
