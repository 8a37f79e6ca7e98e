// Component base, the library's lock, thread-safe lists, the interval timer and FreeTimerThread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Threads.h"

using namespace wyn;
using namespace std::chrono_literals;

namespace {

// Exercises the locks and lists by letting several threads compete and comparing the totals after
// they are joined. The timer tests wait for a condition while pumping the main thread's call
// queue, because events delivered to the main thread run only when the test itself takes them from
// there. They share one timer pointer, which FreeTimerThread sets to null, so a test may free its
// timer early and the teardown then finds nothing to do. The limit below only bounds failing
// waits; a wait ends as soon as its condition holds.
constexpr auto Generous = 20s;

// An exception from a queued call comes out of CheckSynchronize. It is dropped here and the loop
// goes on, so that neither the call nor its exception turns up in a later test.
void DrainLeftovers() {
    while (PendingMainThreadCalls() > 0) {
        try {
            CheckSynchronize(0);
        } catch (...) {
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Component base

TEST(ComponentBase, HasTheLibraryVersionAndReadsItsStateFlags) {
    TwynComponent_Base c(nullptr);
    EXPECT_EQ(c.Version(), "2023.6.0");
    EXPECT_FALSE(c.IsDesigning());
    EXPECT_FALSE(c.IsLoading());
    EXPECT_FALSE(c.IsDestroying());
    c.SetLoading(true);
    c.SetDesigning(true);
    EXPECT_TRUE(c.IsLoading());
    EXPECT_TRUE(c.IsDesigning());
    // Sets the flag while the object is still whole, so it can be read before the destructor runs.
    c.BeforeDestruction();
    EXPECT_TRUE(c.IsDestroying());
}

// ---------------------------------------------------------------------------------------------------
// Critical section

TEST(CriticalSection, IsRecursiveAndTryAcquireNeverWaits) {
    TwynCriticalSection cs;
    cs.Acquire();
    EXPECT_TRUE(cs.TryAcquire()) << "the holder may take it again";
    // Starts as true, so that the false expected below can only have been written by the other
    // thread. Joining before the read is what lets this be a plain bool.
    bool otherGot = true;
    std::thread other([&] { otherGot = cs.TryAcquire(); });
    other.join();
    EXPECT_FALSE(otherGot);
    cs.Release();
    std::thread stillHeld([&] { otherGot = cs.TryAcquire(); });
    stillHeld.join();
    EXPECT_FALSE(otherGot) << "acquired twice, released once: still held";
    cs.Release();
    std::thread free([&] {
        otherGot = cs.TryAcquire();
        // The section belongs to the thread that took it, so this thread must give it back before
        // it ends.
        if (otherGot) cs.Release();
    });
    free.join();
    EXPECT_TRUE(otherGot);
}

TEST(CriticalSection, SerializesWritersAndWorksWithStandardGuards) {
    TwynCriticalSection cs;
    long counter = 0; // plainly unsynchronized but for the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard<TwynCriticalSection> outer(cs);
                // The second guard makes the same thread enter twice under contention; the section
                // becomes free only when both have gone.
                std::lock_guard<TwynCriticalSection> inner(cs);
                ++counter;
            }
        });
    for (auto& th : threads)
        th.join();
    // 4 threads times 5000 steps; an increment lost to a race would leave the total lower.
    EXPECT_EQ(counter, 20000);
}

TEST(ThreadSafe, EntersAndLeavesItsOwnSection) {
    TwynThreadSafe obj;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                obj.EnterCS();
                ++counter;
                obj.LeaveCS();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 8000);
}

// ---------------------------------------------------------------------------------------------------
// Thread list

TEST(ThreadList, DuplicatesModes) {
    // The same pointer is added twice in each mode: ignored it counts once, accepted twice, and
    // with dupError the second add raises and leaves the first in place.
    int item = 0;
    struct Case {
        TDuplicates Mode;
        size_t Count;
        bool Raises;
    } cases[] = {{dupIgnore, 1, false}, {dupAccept, 2, false}, {dupError, 1, true}};
    for (const auto& c : cases) {
        TwynThreadList list;
        EXPECT_EQ(list.Duplicates(), dupIgnore) << "default";
        list.SetDuplicates(c.Mode);
        list.Add(&item);
        if (c.Raises) {
            try {
                list.Add(&item);
                ADD_FAILURE() << "second add must raise";
            } catch (const EListError& e) {
                // rfind with position 0 can match only at the start, so a result of 0 means that
                // the message begins with this text; the rest is left open.
                EXPECT_EQ(e.Message().rfind("List does not allow duplicates ($0", 0), 0u) << e.Message();
            }
        } else {
            list.Add(&item);
        }
        // Items are read under the list's lock. The lock object is declared after the list, so it
        // lets go before the list is destroyed.
        TwynThreadListLock lk(list);
        EXPECT_EQ(lk.Items().size(), c.Count) << int(c.Mode);
    }
}

TEST(ThreadList, RemovesDeletesAndClears) {
    int a = 0, b = 0, c = 0;
    TwynThreadList list;
    list.SetDuplicates(dupAccept);
    EXPECT_TRUE(list.IsEmpty());
    for (int* p : {&a, &b, &a, &c})
        list.Add(p);
    // The list goes from a, b, a, c to a, a, c here, and RemoveItem then takes the a nearest the
    // end, which leaves a, c.
    list.Remove(&b);
    list.Remove(&b); // absent: nothing
    list.RemoveItem(&a, FromEnd);
    {
        TwynThreadListLock lk(list);
        EXPECT_EQ(lk.Items(), (TwynThreadList::TItems{&a, &c}));
    }
    // Two items are left, so 0 and 1 are the valid indexes; 2 raises and removes nothing.
    EXPECT_THROW(list.Delete(2), EListError);
    list.Delete(0);
    EXPECT_EQ(list.ListType(), tdlOnlyThread);
    // The request has no effect: the list stays a plain thread list, and the key calls below work
    // without their keys.
    list.SetListType(tdlOnlyDictionary);
    EXPECT_EQ(list.ListType(), tdlOnlyThread);
    EXPECT_EQ(list.GetValue("key"), nullptr);
    // The item is appended as by Add, giving c, b; DeleteKey then goes by index 0 alone and leaves
    // b.
    list.AddKey(&b, "ignored");
    list.DeleteKey(0, "ignored");
    {
        TwynThreadListLock lk(list);
        EXPECT_EQ(lk.Items(), (TwynThreadList::TItems{&b}));
    }
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
}

TEST(ThreadList, StaysConsistentUnderConcurrentAddAndRemove) {
    TwynThreadList list;
    std::vector<int> slots(4 * 500);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread has its own range of 500 slots, so no pointer is added twice and the
                // duplicates mode plays no part. Thread 2 at step 7 uses slot 1007.
                int* p = &slots[size_t(t * 500 + i)];
                list.Add(p);
                (void)list.IsEmpty();
                // Even steps take their pointer out again, so 250 of each thread's 500 stay and
                // 1000 remain in all.
                if (i % 2 == 0) list.Remove(p);
            }
        });
    for (auto& th : threads)
        th.join();
    TwynThreadListLock lk(list);
    EXPECT_EQ(lk.Items().size(), 4u * 250u);
}

TEST(ThreadSafeStringList, LocksItsChanges) {
    TwynThreadSafeStringList list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Entries have the form name=value, so the lookup of "t0" compares the part before
                // the equals sign while other threads are adding.
                list.Add("t" + std::to_string(t) + "=" + std::to_string(i));
                (void)list.IndexOfName("t0");
            }
        });
    for (auto& th : threads)
        th.join();
    // Count and IndexOf are read under one hold of the list's own section, so both see the same
    // state.
    std::lock_guard<TwynCriticalSection> lk(list.Lock());
    EXPECT_EQ(list.Count(), 1200);
    EXPECT_GE(list.IndexOf("t3=299"), 0);
}

// ---------------------------------------------------------------------------------------------------
// Timer

namespace {

// Teardown also runs when an ASSERT leaves a test early, so the timer is freed on that path too.
// The queue is drained after the timer is freed, when its thread can post nothing more.
class TimerTest : public testing::Test {
protected:
    void SetUp() override { DrainLeftovers(); }
    void TearDown() override {
        FreeTimerThread(Timer);
        DrainLeftovers();
    }
    TwynTimer* Timer = nullptr;
};

} // namespace

TEST_F(TimerTest, DefaultsAndFiresRepeatedly) {
    Timer = new TwynTimer;
    EXPECT_EQ(Timer->Interval(), 60000);
    EXPECT_FALSE(Timer->Enabled());
    EXPECT_EQ(Timer->NotifyEvents(), neNoSync);
    EXPECT_TRUE(Timer->Started()) << "runs from construction";

    std::atomic<int> events{0};
    std::atomic<TObject*> sender{nullptr};
    Timer->OnTimer = [&](TObject* s) {
        // The sender is stored before the count goes up, so a test that has seen three events also
        // sees the sender.
        sender = s;
        ++events;
    };
    // The new interval restarts the cycle that counts the 60 s default.
    Timer->SetInterval(100);
    Timer->SetEnabled(true);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return events.load() >= 3; }, Generous));
    EXPECT_EQ(sender.load(), Timer);
}

TEST_F(TimerTest, DisabledStaysSilentForGood) {
    Timer = new TwynTimer;
    std::atomic<int> events{0};
    Timer->OnTimer = [&](TObject*) { ++events; };
    // SetEnabled(true) is not called before this: setting an interval is enough to make the timer
    // fire, and the wait below relies on it.
    Timer->SetInterval(100);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return events.load() >= 1; }, Generous));
    Timer->SetEnabled(false);
    // Disabling ends the thread rather than pausing it. The count is taken only after that end,
    // since an event already under way could still raise it.
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Timer->Finished(); }, Generous));
    int seen = events.load();
    Timer->SetEnabled(true);
    EXPECT_TRUE(Timer->Enabled());
    // Nothing can fire any more: the timer's thread has ended and enabling it began no other (a thread
    // that Start began is not finished when Start returns).
    EXPECT_TRUE(Timer->Finished());
    EXPECT_EQ(events.load(), seen);
}

TEST_F(TimerTest, DeliversOnTheThreadThatNotifyEventsSays) {
    struct Case {
        TwsNotifyEvent Mode;
        bool OnMain;
    } cases[] = {{neNoSync, false}, {neAsynchronous, true}, {neSynchronous, true}};
    for (const auto& c : cases) {
        Timer = new TwynTimer;
        std::atomic<int> events{0};
        std::atomic<bool> wrongThread{false}, notExecuting{false};
        // The handler uses this copy because FreeTimerThread sets the fixture's pointer to null.
        TwynTimer* timer = Timer;
        Timer->SetNotifyEvents(c.Mode);
        Timer->OnTimer = [&, timer](TObject*) {
            // The flags are only ever set, so one event on the wrong thread is still visible after
            // later correct ones.
            if (TThread::IsMainThread() != c.OnMain) wrongThread = true;
            if (!timer->IsExecuting()) notExecuting = true;
            ++events;
        };
        Timer->SetInterval(100);
        EXPECT_TRUE(PumpMainThreadUntil([&] { return events.load() >= 2; }, Generous)) << int(c.Mode);
        FreeTimerThread(Timer);
        EXPECT_FALSE(wrongThread.load()) << int(c.Mode);
        EXPECT_FALSE(notExecuting.load()) << int(c.Mode);
        // A call that neAsynchronous queued may still refer to this round's locals, so the queue
        // is emptied before they go.
        DrainLeftovers();
    }
}

TEST_F(TimerTest, HandlerExceptionsGoToOnExceptionAndTheTimerKeepsRunning) {
    for (TwsNotifyEvent mode : {neNoSync, neSynchronous, neAsynchronous}) {
        Timer = new TwynTimer;
        std::atomic<int> reported{0};
        std::atomic<bool> wrongMessage{false};
        Timer->SetNotifyEvents(mode);
        // EConvertError is one of the platform's exceptions. Three reports show that the thread
        // went on after the first, in each delivery mode.
        Timer->OnTimer = [](TObject*) { throw EConvertError("tick failed"); };
        Timer->OnException = [&](TObject*, const Exception& E) {
            if (E.Message() != "tick failed") wrongMessage = true;
            ++reported;
        };
        Timer->SetInterval(100);
        EXPECT_TRUE(PumpMainThreadUntil([&] { return reported.load() >= 3; }, Generous)) << int(mode);
        EXPECT_FALSE(wrongMessage.load());
        EXPECT_FALSE(Timer->Finished());
        FreeTimerThread(Timer);
        DrainLeftovers();
    }
}

TEST_F(TimerTest, AnythingElseAHandlerRaisesEndsTheTimerAndIsReported) {
    Timer = new TwynTimer;
    // The handlers run on the timer's thread, and a std::string cannot be written there and read
    // here without a lock.
    std::mutex lock;
    std::string reported;
    Timer->OnTimer = [](TObject*) { throw std::runtime_error("not a platform exception"); };
    Timer->OnException = [&](TObject*, const Exception& E) {
        std::lock_guard<std::mutex> guard(lock);
        reported = E.Message();
    };
    Timer->SetInterval(100);
    // The message is read right after this wait, so the timer has to report before it counts as
    // finished.
    EXPECT_TRUE(PumpMainThreadUntil([&] { return Timer->Finished(); }, Generous));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_NE(reported.find("not a platform exception"), std::string::npos) << reported;
        EXPECT_NE(reported.find("runtime_error"), std::string::npos) << reported;
    }
    // The handlers refer to the mutex and the string above, so the timer is freed while both still
    // exist.
    FreeTimerThread(Timer);
    DrainLeftovers();
}

TEST_F(TimerTest, WithoutOnExceptionPlatformExceptionsAreDroppedOnTheTimersSide) {
    // neAsynchronous is left out: there the timer does not wait for the call, and the exception
    // surfaces in the main loop, as the next test shows.
    for (TwsNotifyEvent mode : {neNoSync, neSynchronous}) {
        Timer = new TwynTimer;
        std::atomic<int> events{0};
        Timer->SetNotifyEvents(mode);
        Timer->OnTimer = [&](TObject*) {
            ++events;
            throw Exception("ignored");
        };
        Timer->SetInterval(100);
        EXPECT_TRUE(PumpMainThreadUntil([&] { return events.load() >= 3; }, Generous)) << int(mode);
        EXPECT_FALSE(Timer->Finished());
        FreeTimerThread(Timer);
        DrainLeftovers();
    }
}

TEST_F(TimerTest, AnAsynchronousEventsUntakenExceptionReachesTheMainLoop) {
    Timer = new TwynTimer;
    Timer->SetNotifyEvents(neAsynchronous);
    Timer->OnTimer = [](TObject*) { throw EAbort("to the main loop"); };
    Timer->SetInterval(100);
    bool caught = false;
    // CheckSynchronize is called directly so that the exception can be caught here. 2000 rounds of
    // up to 10 ms make about 20 s.
    for (int i = 0; i < 2000 && !caught; ++i) {
        try {
            CheckSynchronize(10);
        } catch (const EAbort& e) {
            caught = e.Message() == "to the main loop";
        }
    }
    EXPECT_TRUE(caught);
}

TEST_F(TimerTest, OtherExceptionsEndTheTimerThread) {
    Timer = new TwynTimer;
    Timer->OnTimer = [](TObject*) { throw std::runtime_error("not a platform exception"); };
    Timer->SetInterval(100);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Timer->Finished(); }, Generous));
    // Must hold before the next line, as rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(Timer->FatalException());
    EXPECT_THROW(std::rethrow_exception(Timer->FatalException()), std::runtime_error);
}

TEST_F(TimerTest, FreeTimerThreadFromItsOwnEventIsDeferredUntilTheThreadEnds) {
    for (TwsNotifyEvent mode : {neNoSync, neSynchronous, neAsynchronous}) {
        Timer = new TwynTimer;
        // The handler holds the token; it goes when the timer object is released.
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> alive = token;
        std::atomic<bool> freed{false}, nilAtOnce{false}, stillUsable{false}, handlerDone{false};
        TwynTimer** var = &Timer;
        Timer->SetNotifyEvents(mode);
        Timer->OnTimer = [&, token, var](TObject* sender) {
            // Only the first event frees the timer; an event that still follows returns at once,
            // before it touches the pointer.
            if (freed.exchange(true)) return;
            auto* self = static_cast<TwynTimer*>(sender);
            // Called from inside the handler, so waiting for the thread to end would mean waiting
            // for itself. The pointer becomes null at once, while the object lives on until the
            // handler is through.
            FreeTimerThread(*var);
            nilAtOnce = *var == nullptr;
            // The object must outlive its own handler (ASan reports a use after free otherwise).
            stillUsable = self->Interval() == 100 && self->IsExecuting();
            handlerDone = true;
        };
        Timer->SetInterval(100);
        // Must come after the handler took its copy. From here the handler holds the last
        // reference, so alive expires only when the timer object is destroyed.
        token.reset();
        EXPECT_TRUE(PumpMainThreadUntil([&] { return handlerDone.load() && alive.expired(); }, Generous))
            << int(mode);
        EXPECT_TRUE(nilAtOnce.load());
        EXPECT_TRUE(stillUsable.load());
        EXPECT_EQ(Timer, nullptr);
    }
}

TEST_F(TimerTest, FreeTimerThreadFromAnotherThreadReturnsAfterTheThreadEnded) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    Timer = new TwynTimer;
    Timer->OnTimer = [token](TObject*) {};
    Timer->SetInterval(100);
    token.reset();
    // No pumping follows, so the expired token below proves that the object was gone when this
    // call returned.
    FreeTimerThread(Timer);
    EXPECT_EQ(Timer, nullptr);
    EXPECT_TRUE(alive.expired());

    TwynTimer* none = nullptr;
    FreeTimerThread(none); // nothing
    EXPECT_EQ(none, nullptr);
}

TEST_F(TimerTest, FreeTimerThreadFromAnotherThreadWaitsForAHandlerRunningOnTheTimer) {
    // The owner frees itself right after this call, so a handler still running on the timer's
    // own thread would use freed state.
    std::atomic<bool> started{false}, done{false};
    Timer = new TwynTimer;
    Timer->OnTimer = [&](TObject*) {
        // Only the first event sleeps; later ones return at once, so they cannot set done in its
        // place.
        if (started.exchange(true)) return;
        std::this_thread::sleep_for(200ms);
        done = true;
    };
    Timer->SetInterval(0);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return started.load(); }, Generous));
    // Called while the first event is most likely in its 200 ms sleep. A return without waiting
    // would find done still false.
    FreeTimerThread(Timer);
    EXPECT_EQ(Timer, nullptr);
    EXPECT_TRUE(done.load());
}

TEST_F(TimerTest, FreeingASynchronizingTimerFromTheMainThreadDoesNotDeadlock) {
    Timer = new TwynTimer;
    std::atomic<int> events{0};
    Timer->SetNotifyEvents(neSynchronous);
    Timer->OnTimer = [&](TObject*) { ++events; };
    Timer->SetInterval(0); // fires on every cycle: the thread is nearly always waiting for the main thread
    ASSERT_TRUE(PumpMainThreadUntil([&] { return events.load() >= 1; }, Generous));
    // Freed while the timer waits in its next Synchronize: its call is posted and not run.
    const auto deadline = std::chrono::steady_clock::now() + Generous;
    // Only yields and never pumps, because CheckSynchronize would run the posted call and undo the
    // very state the test needs.
    while (PendingMainThreadCalls() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(PendingMainThreadCalls(), 0u);
    // The timer's thread waits for the main thread to run its call while the main thread waits
    // here for that thread to end; the call must be released for either to go on.
    FreeTimerThread(Timer);
    EXPECT_EQ(Timer, nullptr);
}
