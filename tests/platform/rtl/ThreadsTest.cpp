// TThread: starting only when asked (after full construction), termination, waiting, self-release,
// exception keeping, identity and names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"

using namespace wyn;
using namespace std::chrono_literals;

namespace {

// Upper limit for waits on another thread, wide enough that a slow machine does not fail the test.
constexpr auto Generous = 20s;

// Runs a function as Execute; tells a shared flag when the object dies.
class FnThread : public TThread {
public:
    // Suspended by default, so a test can set the name, OnTerminate or FreeOnTerminate before
    // calling Start. The flag is co-owned by test and thread object, so it stays valid whichever
    // goes first.
    explicit FnThread(std::function<void(FnThread*)> fn, bool createSuspended = true,
                      std::shared_ptr<std::atomic<bool>> died = nullptr)
        : TThread(createSuspended), FFn(std::move(fn)), FDied(std::move(died)) {}
    // The flag is set before the base class destructor runs, so a true value means that
    // destruction has begun, not that it is complete.
    ~FnThread() override {
        if (FDied) *FDied = true;
    }
    using TThread::SetReturnValue;
    std::atomic<int> TerminatedSetCalls{0};

protected:
    void Execute() override { FFn(this); }
    void TerminatedSet() override { ++TerminatedSetCalls; }

private:
    std::function<void(FnThread*)> FFn;
    std::shared_ptr<std::atomic<bool>> FDied;
};

// A class whose Execute reads a member that its own constructor sets: it sees the value only if the
// thread starts after the most-derived constructor.
class LateMember : public TThread {
public:
    LateMember() : TThread(false) {
        std::this_thread::sleep_for(20ms); // gives a too-early start every chance to show
        Value = 1234;
    }
    int Value = 0;
    // The start value differs from both 0 and 1234, so a failure tells whether Execute never ran
    // or ran too early.
    std::atomic<int> Seen{-1};

protected:
    void Execute() override { Seen = Value; }
};

} // namespace

TEST(Thread, StartsOnlyWhenAsked) {
    std::atomic<bool> ran{false};
    FnThread t([&](FnThread*) { ran = true; });
    // Gives a thread that started by mistake time to set the flag.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(t.Started());
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(t.ThreadID(), 0u);
    t.Start();
    EXPECT_TRUE(t.Started());
    t.WaitFor();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(t.Finished());
    // An object can be started once; having finished does not make it startable again.
    EXPECT_THROW(t.Start(), EThread);
}

TEST(Thread, ANotSuspendedThreadStartsAfterTheMostDerivedConstructor) {
    // A base constructor cannot run code after the derived one has finished, so the start has to
    // come from outside: NewThread hands back an object that is already started.
    TOwned<LateMember> t(NewThread<LateMember>());
    EXPECT_TRUE(t->Started());
    t->WaitFor();
    EXPECT_EQ(t->Seen.load(), 1234);
}

TEST(Thread, WaitForGivesTheReturnValueAndReturnsAtOnceForAThreadNeverStarted) {
    FnThread t([](FnThread* self) { self->SetReturnValue(42); });
    // Waiting too early gives 0 and must not use up the object: the Start that follows still
    // works.
    EXPECT_EQ(t.WaitFor(), 0) << "not started: nothing to wait for";
    t.Start();
    EXPECT_EQ(t.WaitFor(), 42);
    EXPECT_EQ(t.WaitFor(), 42) << "a second wait is harmless";
}

TEST(Thread, TerminateEndsALoopAndCallsTerminatedSet) {
    // Declared before the thread object and so destroyed after it, because the thread function
    // holds a reference to it.
    std::atomic<int> rounds{0};
    FnThread t([&](FnThread* self) {
        while (!self->Terminated()) {
            ++rounds;
            std::this_thread::sleep_for(1ms);
        }
    });
    t.Start();
    // Makes sure Terminate meets a loop that is already running. The loop leaves only because it
    // polls Terminated.
    ASSERT_TRUE(PumpMainThreadUntil([&] { return rounds.load() > 0; }, Generous));
    t.Terminate();
    t.WaitFor();
    EXPECT_TRUE(t.Terminated());
    EXPECT_EQ(t.TerminatedSetCalls.load(), 1);
}

TEST(Thread, KeepsWhatExecuteRaisedAsFatalException) {
    // The three cases are a library exception, a plain int and no exception, so the stored error
    // must not depend on a common base class.
    FnThread a([](FnThread*) { throw EConvertError("no number"); });
    FnThread b([](FnThread*) { throw 7; });
    FnThread c([](FnThread*) {});
    for (FnThread* t : {&a, &b, &c}) {
        t->Start();
        t->WaitFor();
    }
    ASSERT_TRUE(a.FatalException());
    try {
        std::rethrow_exception(a.FatalException());
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "no number");
    }
    ASSERT_TRUE(b.FatalException());
    EXPECT_THROW(std::rethrow_exception(b.FatalException()), int);
    EXPECT_FALSE(c.FatalException());
}

TEST(Thread, OnTerminateRunsOnTheMainThreadWhileItWaits) {
    std::atomic<TThreadID> ranOn{0};
    TObject* sender = nullptr;
    FnThread t([](FnThread*) {});
    t.OnTerminate = [&](TObject* s) {
        // Nothing else in this test pumps the main thread, so WaitFor itself has to run the
        // handler there.
        ranOn = TThread::CurrentThreadID();
        sender = s;
    };
    t.Start();
    t.WaitFor();
    EXPECT_EQ(ranOn.load(), MainThreadID());
    EXPECT_EQ(sender, &t);
}

TEST(Thread, FreeOnTerminateReleasesTheObjectAfterItEnds) {
    auto died = std::make_shared<std::atomic<bool>>(false);
    auto* t = new FnThread([](FnThread*) {}, true, died);
    t->SetFreeOnTerminate(true);
    // An object that frees itself could vanish during the wait, so waiting is refused once the
    // flag is set, even before the start.
    EXPECT_THROW(t->WaitFor(), EThread);
    t->Start();
    // From Start on, t may be gone at any moment; only the shared flag may be looked at.
    EXPECT_TRUE(PumpMainThreadUntil([&] { return died->load(); }, Generous));
}

TEST(Thread, FreeOnTerminateSetAfterTheEndIsReleasedByTheMainThread) {
    auto died = std::make_shared<std::atomic<bool>>(false);
    auto* t = new FnThread([](FnThread*) {}, true, died);
    t->Start();
    t->WaitFor();
    // Hands the object over for release although its thread has already ended, so t must not be
    // used after this line.
    t->SetFreeOnTerminate(true);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return died->load(); }, Generous));
}

TEST(Thread, FreeFromInsideExecuteIsDeferredUntilExecuteReturns) {
    auto died = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> aliveAfterFree{false};
    auto* t = new FnThread(
        [&](FnThread* self) {
            // Deleting the object now would pull it from under the running Execute. At this point
            // the call only marks the thread as terminated, so self is still usable on the next
            // line.
            TObject::Free(self);
            aliveAfterFree = !died->load() && self->Terminated();
        },
        true, died);
    t->Start();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return died->load(); }, Generous));
    EXPECT_TRUE(aliveAfterFree.load());
}

TEST(Thread, FreeOfARunningThreadTerminatesAndWaitsEvenWhenItSynchronizes) {
    auto died = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> syncs{0};
    auto* t = new FnThread(
        [&](FnThread* self) {
            // The worker keeps calling into the main thread, so it may well be inside Synchronize
            // when Free is called. Free has to go on serving those calls while it waits, or each
            // thread would block on the other.
            while (!self->Terminated())
                TThread::Synchronize([&] { ++syncs; });
        },
        true, died);
    t->Start();
    ASSERT_TRUE(PumpMainThreadUntil([&] { return syncs.load() > 2; }, Generous));
    TObject::Free(t);
    // Checked without pumping: Free returns only after the object has been destroyed.
    EXPECT_TRUE(died->load());
}

TEST(Thread, WaitForOnItselfRaises) {
    std::atomic<bool> raised{false};
    FnThread t([&](FnThread* self) {
        // Caught here because an exception leaving Execute would only be stored as FatalException,
        // and the test would not see it directly.
        try {
            self->WaitFor();
        } catch (const EThread&) {
            raised = true;
        }
    });
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(raised.load());
}

TEST(Thread, KnowsItsIdAndTheCurrentThread) {
    std::atomic<TThreadID> inside{0};
    std::atomic<TThread*> current{nullptr};
    FnThread t([&](FnThread*) {
        inside = TThread::CurrentThreadID();
        current = TThread::CurrentThread();
    });
    t.Start();
    t.WaitFor();
    EXPECT_NE(t.ThreadID(), 0u);
    EXPECT_EQ(t.ThreadID(), inside.load());
    EXPECT_NE(t.ThreadID(), MainThreadID());
    EXPECT_EQ(current.load(), &t);
    // The main thread was not created through TThread, so it has no object to return.
    EXPECT_EQ(TThread::CurrentThread(), nullptr);
}

TEST(Thread, NamesTheOSThreadWithAtMost15BytesAndKeepsTheFullName) {
    // In the last case 14 letters are followed by a three-byte character. 14 + 3 = 17 exceeds the
    // limit of 15, so the whole character is dropped and 14 bytes remain.
    struct Case {
        std::string Name, OSName;
    } cases[] = {
        {"Short", "Short"},
        {"Exactly15Bytes!", "Exactly15Bytes!"},
        {"HeartBeatTimeoutTimer", "HeartBeatTimeou"},
        // A character that does not fit whole is left out instead of being cut in two.
        {"abcdefghijklmn\xE2\x82\xAC-tail", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        // Plain strings are enough: the thread writes them, and the test reads them only after
        // WaitFor.
        std::string osName, fullName;
        FnThread t([&](FnThread*) {
            osName = TThread::CurrentOSThreadName();
            fullName = TThread::CurrentThreadName();
        });
        t.SetThreadName(c.Name);
        t.Start();
        t.WaitFor();
        EXPECT_EQ(osName, c.OSName) << c.Name;
        EXPECT_EQ(fullName, c.Name);
        EXPECT_EQ(t.ThreadName(), c.Name);
    }

    std::string osName, fullName;
    // A thread made without TThread can be named as well. Both names are read inside it, since the
    // calls concern whichever thread makes them.
    std::thread foreign([&] {
        TThread::NameThreadForDebugging("ForeignWorkerThreadName");
        osName = TThread::CurrentOSThreadName();
        fullName = TThread::CurrentThreadName();
    });
    foreign.join();
    EXPECT_EQ(osName, "ForeignWorkerTh");
    EXPECT_EQ(fullName, "ForeignWorkerThreadName");
}

TEST(Thread, AnonymousThreadRunsAndFreesItself) {
    std::atomic<bool> ran{false};
    // Shows when the thread's function is destroyed. After the reset below the lambda holds the
    // last reference, so watch expires only once the function itself has been released.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    TThread* t = TThread::CreateAnonymousThread([&ran, token] { ran = true; });
    token.reset();
    EXPECT_TRUE(t->FreeOnTerminate());
    t->Start();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return ran.load() && watch.expired(); }, Generous));
}
