// The network pack's worker thread: one Run or a loop of them, stopping by termination or by parking,
// and what happens to exceptions raised by Run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "platform/net/IdThread.h"
#include "platform/rtl/SysUtils.h"

using namespace wyn;
using namespace std::chrono_literals;

namespace {

// Upper limit for the polling waits, far above what these loops need, so a slow machine does not
// fail a test.
constexpr auto Generous = 20s;

// Counts the hook calls and hands itself to the callback, so a lambda can call Stop or Terminate
// from inside Run. The counters are atomic because the worker thread raises them while the test
// thread polls. CarryOn is a plain bool, so set it before Start.
class Worker : public TIdThread {
public:
    Worker(bool loop, std::function<void(Worker*)> run, const std::string& name = {})
        : TIdThread(true, loop, name), FRun(std::move(run)) {}
    std::atomic<int> Runs{0}, BeforeRuns{0}, AfterRuns{0};
    bool CarryOn = false;
    std::atomic<int> Handled{0};

protected:
    void Run() override {
        // Counted before the callback, so a Run that throws still counts and the callback sees its
        // own number: the third call reads 3.
        ++Runs;
        FRun(this);
    }
    void BeforeRun() override { ++BeforeRuns; }
    void AfterRun() override { ++AfterRuns; }
    // The result decides whether the loop survives the exception: false ends the thread, true lets
    // the next Run follow.
    bool HandleRunException(const Exception&) override {
        ++Handled;
        return CarryOn;
    }

private:
    std::function<void(Worker*)> FRun;
};

} // namespace

TEST(IdThread, ANonLoopingThreadRunsOnce) {
    Worker w(false, [](Worker*) {});
    w.Start();
    w.WaitFor();
    EXPECT_EQ(w.Runs.load(), 1);
    EXPECT_EQ(w.BeforeRuns.load(), 1);
    EXPECT_EQ(w.AfterRuns.load(), 1);
}

TEST(IdThread, ALoopingThreadRunsUntilStopped) {
    Worker w(true, [](Worker*) { std::this_thread::sleep_for(1ms); });
    w.Start();
    ASSERT_TRUE(PumpMainThreadUntil([&] { return w.Runs.load() >= 3; }, Generous));
    w.Stop();
    w.WaitFor();
    EXPECT_TRUE(w.Stopped());
    // AfterRun belongs to the whole round, not to each Run: three or more Runs still give one
    // call.
    EXPECT_EQ(w.AfterRuns.load(), 1);
}

TEST(IdThread, SuspendModeParksTheLoopUntilStartAgain) {
    Worker w(true, [](Worker* self) {
        self->Stop(); // parks after this Run
    });
    w.SetStopMode(smSuspend);
    w.Start();
    // Polling Runs instead could succeed while the callback is still short of its Stop call.
    ASSERT_TRUE(PumpMainThreadUntil([&] { return w.AfterRuns.load() == 1; }, Generous));
    EXPECT_TRUE(w.Stopped());
    EXPECT_FALSE(w.Terminated());
    EXPECT_EQ(w.Runs.load(), 1);
    w.Start(); // wakes the parked loop: a new BeforeRun / Run / AfterRun round
    ASSERT_TRUE(PumpMainThreadUntil([&] { return w.AfterRuns.load() == 2; }, Generous));
    EXPECT_EQ(w.Runs.load(), 2);
    EXPECT_EQ(w.BeforeRuns.load(), 2);
    w.Terminate(); // also ends a parked thread
    w.WaitFor();
}

TEST(IdThread, RunExceptionsEndTheThreadUnlessHandled) {
    std::string reported;
    // With looping on, a count of one Run shows that the exception ended the thread.
    Worker ends(
        true, [](Worker*) { throw EConvertError("bad input"); }, "EndsOnError");
    ends.OnException = [&](TIdThread*, const std::exception& e) { reported = e.what(); };
    ends.Start();
    ends.WaitFor();
    EXPECT_EQ(ends.Runs.load(), 1);
    EXPECT_EQ(ends.Handled.load(), 1);
    EXPECT_EQ(reported, "bad input");
    EXPECT_EQ(ends.TerminatingExceptionClass(), "EConvertError");
    EXPECT_EQ(ends.TerminatingException(), "bad input");
    EXPECT_TRUE(ends.FatalException());
    EXPECT_EQ(ends.AfterRuns.load(), 1) << "AfterRun runs also when Run fails";

    Worker carries(true, [](Worker* self) {
        // Runs 1 and 2 throw and the loop goes on; the third calls Terminate and then throws too,
        // so three exceptions are handled and none is fatal.
        if (self->Runs.load() >= 3) self->Terminate();
        throw Exception("again");
    });
    carries.CarryOn = true;
    carries.Start();
    carries.WaitFor();
    EXPECT_EQ(carries.Runs.load(), 3);
    EXPECT_EQ(carries.Handled.load(), 3);
    EXPECT_FALSE(carries.FatalException());
    EXPECT_EQ(carries.TerminatingException(), "");
}

TEST(IdThread, IsNamedAfterItsClassWithoutAName) {
    Worker named(
        false, [](Worker*) {}, "Thread_IO 3");
    Worker unnamed(false, [](Worker*) {});
    named.Start();
    unnamed.Start();
    named.WaitFor();
    unnamed.WaitFor();
    EXPECT_EQ(named.Name(), "Thread_IO 3");
    // The fallback is the bare class name, without its namespace.
    EXPECT_EQ(unnamed.Name(), "Worker");
}
