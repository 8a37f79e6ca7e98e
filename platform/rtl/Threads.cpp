/*
 * Runs worker threads as objects and carries their calls over to the main thread. Workers post
 * into one shared queue; the main thread takes calls out in CheckSynchronize or WaitDraining and
 * runs them with the queue unlocked, so a call may post or drain again. A main thread that waits
 * for a worker keeps draining, since that worker may be waiting for it in turn. How a thread ends
 * is settled under its state lock: either it detaches and deletes itself, or it stays for a waiter
 * to join.
 */
#include "platform/rtl/Threads.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/rtl/BestEffort.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The OS keeps 15 bytes of a thread name; cut there, never inside a UTF-8 sequence.
std::string OSNameOf(const std::string& name) {
    if (name.size() <= 15) return name;
    size_t len = 15;
    // name[len] is the first byte cut off; while it is a continuation byte, the cut would split a
    // character and moves back. With 14 ASCII bytes and a two-byte letter, name[15] is the
    // letter's second byte, so len drops to 14 and the letter goes whole.
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80)
        --len;
    return name.substr(0, len);
}

thread_local TThread* tlsCurrentThread = nullptr;
thread_local std::string tlsThreadName;

struct TSyncState {
    bool Done = false;
    std::exception_ptr Error;
};

// Owner is a tag for RemoveQueued and is compared, not dereferenced. A call with Sync set is not
// removed, because its poster sleeps until the call is marked done.
struct TCall {
    const void* Owner = nullptr;
    TThreadProcedure Fn;
    std::shared_ptr<TSyncState> Sync; // set for Synchronize calls
};

class TDispatcher {
public:
    // Non-blocking, so that clearing an unsignalled descriptor returns at once instead of stalling
    // the drain. If creation fails the value is negative, and waking relies on FPosted and the
    // handler.
    TDispatcher() : FEventFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void Post(TCall call) {
        {
            std::lock_guard<std::mutex> lk(FLock);
            FCalls.push_back(std::move(call));
        }
        Signal();
    }

    void Synchronize(TThreadProcedure fn) {
        auto state = std::make_shared<TSyncState>();
        Post(TCall{nullptr, std::move(fn), state});
        std::unique_lock<std::mutex> lk(FLock);
        FCallDone.wait(lk, [&] { return state->Done; });
        if (state->Error) {
            std::exception_ptr error = state->Error;
            lk.unlock();
            std::rethrow_exception(error);
        }
    }

    void RemoveQueued(const void* owner, bool waitForRunning) {
        std::deque<TCall> dropped; // destroyed outside the lock: captures may post or lock themselves
        std::unique_lock<std::mutex> lk(FLock);
        for (auto it = FCalls.begin(); it != FCalls.end();) {
            if (!it->Sync && it->Owner == owner) {
                dropped.push_back(std::move(*it));
                it = FCalls.erase(it);
            } else {
                ++it;
            }
        }
        // FRunning holds an owner once per nested call, so the wait ends when the last of them has
        // returned. A caller about to free the owner thus does not pull it from under a running
        // call.
        if (waitForRunning)
            FCallDone.wait(
                lk, [&] { return std::find(FRunning.begin(), FRunning.end(), owner) == FRunning.end(); });
        lk.unlock();
    }

    // Runs calls until none is pending. A queued call's exception is rethrown when rethrow is set,
    // otherwise handed to the queued-exception handler and the drain goes on.
    bool Drain(bool rethrow) {
        // Cleared before the queue is read: a call posted after this point signals the descriptor
        // again, so its wake-up is not lost. The reverse order could wipe the signal of a call
        // still in the queue.
        ClearEventFD();
        bool ran = false;
        std::unique_lock<std::mutex> lk(FLock);
        while (!FCalls.empty()) {
            TCall call = std::move(FCalls.front());
            FCalls.pop_front();
            FRunning.push_back(call.Owner);
            lk.unlock();
            ran = true;
            std::exception_ptr error;
            try {
                call.Fn();
            } catch (...) {
                error = std::current_exception();
            }
            // Captures die here, with FLock released and before the call counts as finished, so a
            // waiter that goes on to free its objects finds no capture still holding them.
            call.Fn = nullptr;
            lk.lock();
            // A call may drain the queue itself, so owners nest. The search from the back drops
            // the innermost entry: with {A, B, A} and owner A, the last A goes and {A, B} stays.
            // std::next(pos).base() is the forward iterator to the element pos refers to.
            auto pos = std::find(FRunning.rbegin(), FRunning.rend(), call.Owner);
            FRunning.erase(std::next(pos).base());
            if (call.Sync) {
                call.Sync->Error = error;
                call.Sync->Done = true;
                error = nullptr;
            }
            FCallDone.notify_all();
            if (error) {
                if (rethrow) {
                    // This drain stops early after clearing the descriptor, so calls left behind
                    // need a fresh signal, or a loop watching the descriptor would not come back
                    // for them.
                    bool more = !FCalls.empty();
                    lk.unlock();
                    if (more) Signal();
                    std::rethrow_exception(error);
                }
                lk.unlock();
                HandleQueuedException(error);
                lk.lock();
            }
        }
        return ran;
    }

    // Waits (main thread) until a call is posted, a waiter wake-up arrives or the time passes.
    void WaitPosted(uint64_t seenWake, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lk(FLock);
        // A changed FWakeSeq ends the wait even if the wake came before it began, provided the
        // caller read seenWake before testing its own condition.
        FPosted.wait_for(lk, timeout, [&] { return !FCalls.empty() || FWakeSeq != seenWake; });
    }

    uint64_t WakeSeq() {
        std::lock_guard<std::mutex> lk(FLock);
        return FWakeSeq;
    }

    void WakeWaiters() {
        {
            std::lock_guard<std::mutex> lk(FLock);
            ++FWakeSeq;
        }
        FPosted.notify_all();
    }

    size_t Pending() {
        std::lock_guard<std::mutex> lk(FLock);
        return FCalls.size();
    }

    int EventFD() const { return FEventFD; }

    void SetWakeHandler(std::function<void()> handler) {
        std::lock_guard<std::mutex> lk(FHandlerLock);
        FWakeHandler = std::make_shared<std::function<void()>>(std::move(handler));
    }

    void SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
        std::lock_guard<std::mutex> lk(FHandlerLock);
        FExceptionHandler = std::make_shared<std::function<void(std::exception_ptr)>>(std::move(handler));
    }

    std::shared_ptr<std::function<void(std::exception_ptr)>> ExceptionHandler() {
        std::lock_guard<std::mutex> lk(FHandlerLock);
        return FExceptionHandler;
    }

private:
    void Signal() {
        FPosted.notify_all();
        if (FEventFD >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(FEventFD, &one, sizeof one);
        }
        std::shared_ptr<std::function<void()>> handler;
        {
            std::lock_guard<std::mutex> lk(FHandlerLock);
            handler = FWakeHandler;
        }
        if (handler && *handler) {
            try {
                (*handler)();
            } catch (...) {
                // A GUI loop's wake-up hook must not break the posting worker.
            }
        }
    }

    void ClearEventFD() {
        if (FEventFD < 0) return;
        uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(FEventFD, &value, sizeof value);
    }

    std::mutex FLock;
    std::condition_variable FPosted;   // calls posted, or waiters woken
    std::condition_variable FCallDone; // a call finished (Synchronize, RemoveQueued wait here)
    std::deque<TCall> FCalls;
    std::vector<const void*> FRunning; // owners of the calls the main thread runs now, innermost last
    uint64_t FWakeSeq = 0;
    int FEventFD;

    std::mutex FHandlerLock;
    std::shared_ptr<std::function<void()>> FWakeHandler;
    std::shared_ptr<std::function<void(std::exception_ptr)>> FExceptionHandler;
};

// Never destroyed: workers may still post while static destructors run at exit.
TDispatcher& Dispatcher() {
    static TDispatcher* dispatcher = new TDispatcher;
    return *dispatcher;
}

TThreadID& MainThreadIDStorage() {
    static TThreadID id = TThread::CurrentThreadID();
    return id;
}

// Static initialisation runs on the process's initial thread: that thread is the main thread.
[[maybe_unused]] const bool gMainThreadRecorded = (Dispatcher(), MainThreadIDStorage(), true);

void RequireMainThread(const char* what) {
    if (!TThread::IsMainThread())
        throw EThread(Format("%s called from thread %u, which is not the main thread",
                             {what, unsigned(TThread::CurrentThreadID())}));
}

class TAnonymousThread final : public TThread {
public:
    explicit TAnonymousThread(TThreadProcedure fn) : TThread(true), FFn(std::move(fn)) {
        SetFreeOnTerminate(true);
    }

protected:
    void Execute() override { FFn(); }

private:
    TThreadProcedure FFn;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// TThread

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

// Covers objects deleted without Free, where BeforeDestruction did not run. If that has already
// waited, WaitEnd and the join have nothing left to do. On the thread itself the wait is skipped,
// as it would wait for its own end.
TThread::~TThread() {
    if (Started() && tlsCurrentThread != this) {
        FTerminated.store(true, std::memory_order_release);
        try {
            WaitEnd();
        } catch (...) {
            // Nothing may leave a destructor; the join below still ends the thread.
        }
        std::lock_guard<std::mutex> jl(FJoinLock);
        if (FThread.joinable()) FThread.join();
    }
    RemoveQueued(this);
}

void TThread::AfterConstruction() {
    if (!FCreateSuspended.load(std::memory_order_acquire) && !Started()) Start();
}

void TThread::BeforeDestruction() {
    // On the thread itself this is the self-release after Execute: nothing to wait for, but a call of
    // this thread that the main thread runs must return before the members go.
    if (tlsCurrentThread != this && Started()) {
        Terminate();
        WaitEnd();
    }
    RemoveQueued(this);
}

// A thread that frees its own object is still running that object's code, so the release is put
// off: the object is marked free-on-terminate, told to stop, and deleted in ReleaseAfterEnd. Once
// FReleasing is set, that stage is reached and the normal path applies.
void TThread::Destroy() {
    if (tlsCurrentThread == this && !FReleasing) {
        SetFreeOnTerminate(true);
        Terminate();
        return;
    }
    TObject::Destroy();
}

void TThread::Start() {
    // Held until FThread is assigned. The new thread takes the same lock in ApplyOSName and
    // ReleaseAfterEnd, so it cannot detach FThread before it is set.
    std::lock_guard<std::mutex> lk(FStateLock);
    if (FStarted.load(std::memory_order_acquire))
        throw EThread("Cannot call Start on a running or finished thread");
    FCreateSuspended.store(false, std::memory_order_release);
    FStarted.store(true, std::memory_order_release);
    try {
        FThread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error& e) {
        FStarted.store(false, std::memory_order_release);
        throw EThread(Format("Thread creation error: %s", {e.what()}));
    }
}

void TThread::Terminate() {
    FTerminated.store(true, std::memory_order_release);
    TerminatedSet();
}

void TThread::WaitEnd() {
    if (!Started()) return;
    auto ended = [this] {
        std::lock_guard<std::mutex> lk(FStateLock);
        return FEnded;
    };
    // The worker may be blocked in Synchronize, for example for OnTerminate, so the main thread
    // runs queued calls while it waits; a plain wait would deadlock both.
    if (IsMainThread()) {
        WaitDraining(ended, std::chrono::milliseconds(-1));
    } else {
        std::unique_lock<std::mutex> lk(FStateLock);
        FFinishedCond.wait(lk, [this] { return FEnded; });
    }
    std::lock_guard<std::mutex> jl(FJoinLock);
    if (FThread.joinable()) FThread.join();
}

int TThread::WaitFor() {
    if (tlsCurrentThread == this) throw EThread("Cannot call WaitFor on the thread itself");
    if (FreeOnTerminate()) throw EThread("Cannot call WaitFor on a FreeOnTerminate thread");
    WaitEnd();
    return ReturnValue();
}

void TThread::SetFreeOnTerminate(bool Value) {
    bool releaseNow = false;
    {
        std::lock_guard<std::mutex> lk(FStateLock);
        FFreeOnTerminate.store(Value, std::memory_order_release);
        // True when the thread ended with the flag unset, so ReleaseAfterEnd left the object
        // alone. Setting the flag earlier, such as in OnTerminate, leaves the release to the
        // thread itself.
        releaseNow = Value && FEnded && !FSelfRelease;
    }
    // The thread is past the point where it frees itself: the main thread does it, after the caller
    // (which may be a handler of this thread's events) has returned.
    if (releaseNow) ForceQueue(nullptr, [this] { TObject::Free(this); });
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard<std::mutex> lk(FStateLock);
    return FFatalException;
}

std::string TThread::ThreadName() const {
    std::lock_guard<std::mutex> lk(FStateLock);
    return FThreadName;
}

void TThread::SetThreadName(const std::string& Value) {
    std::lock_guard<std::mutex> lk(FStateLock);
    FThreadName = Value;
    if (FStarted.load(std::memory_order_acquire) && !FEnded && FThread.joinable())
        pthread_setname_np(FThread.native_handle(), OSNameOf(Value).c_str());
}

void TThread::ApplyOSName() {
    std::string name = ThreadName();
    if (!name.empty()) pthread_setname_np(pthread_self(), OSNameOf(name).c_str());
}

void TThread::DoTerminate() {
    if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

void TThread::ThreadMain() {
    tlsCurrentThread = this;
    FThreadID.store(CurrentThreadID(), std::memory_order_release);
    ApplyOSName();
    try {
        Execute();
    } catch (...) {
        std::lock_guard<std::mutex> lk(FStateLock);
        FFatalException = std::current_exception();
    }
    FFinished.store(true, std::memory_order_release);
    try {
        DoTerminate();
    } catch (...) {
        std::lock_guard<std::mutex> lk(FStateLock);
        if (!FFatalException) FFatalException = std::current_exception();
    }
    ReleaseAfterEnd();
    // Cleared last: the teardown in ReleaseAfterEnd compares it with this to avoid waiting for
    // itself. The object may be gone by now, so no member is touched here.
    tlsCurrentThread = nullptr;
}

void TThread::ReleaseAfterEnd() {
    bool self = false;
    {
        // The flag is read and FEnded set under one lock, so a concurrent SetFreeOnTerminate(true)
        // comes either before, and the thread frees itself, or after, and the release is queued
        // for the main thread.
        std::lock_guard<std::mutex> lk(FStateLock);
        self = FFreeOnTerminate.load(std::memory_order_acquire);
        FSelfRelease = self;
        FEnded = true;
        if (self) {
            // Destroying a joinable std::thread ends the process, and a thread cannot join itself,
            // so it must let go before deleting the object.
            FThread.detach();
            FReleasing = true;
        } else {
            FFinishedCond.notify_all();
        }
    }
    if (self) {
        RunTeardownStep([&] { BeforeDestruction(); });
        delete this;
    }
    // Uses no member, so it may follow delete this. It ends a main-thread wait in WaitDraining
    // without waiting for the tick.
    WakeMainThreadWaiters();
}

TThreadID TThread::CurrentThreadID() {
    thread_local TThreadID id = static_cast<TThreadID>(::gettid());
    return id;
}

TThread* TThread::CurrentThread() {
    return tlsCurrentThread;
}

bool TThread::IsMainThread() {
    return CurrentThreadID() == MainThreadID();
}

void TThread::NameThreadForDebugging(const std::string& AThreadName) {
    if (TThread* current = tlsCurrentThread) {
        current->SetThreadName(AThreadName);
        return;
    }
    tlsThreadName = AThreadName;
    pthread_setname_np(pthread_self(), OSNameOf(AThreadName).c_str());
}

std::string TThread::CurrentThreadName() {
    if (TThread* current = tlsCurrentThread) return current->ThreadName();
    return tlsThreadName;
}

std::string TThread::CurrentOSThreadName() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

void TThread::Sleep(uint32_t Milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void TThread::Yield() {
    std::this_thread::yield();
}

void TThread::Queue(const void* Owner, TThreadProcedure Fn) {
    if (!Fn) return;
    if (IsMainThread()) {
        Fn();
        return;
    }
    Dispatcher().Post(TCall{Owner, std::move(Fn), nullptr});
}

// Posts even from the main thread, so Fn runs in a later drain and not inside this call.
void TThread::ForceQueue(const void* Owner, TThreadProcedure Fn) {
    if (!Fn) return;
    Dispatcher().Post(TCall{Owner, std::move(Fn), nullptr});
}

void TThread::Synchronize(TThreadProcedure Fn) {
    if (!Fn) return;
    if (IsMainThread()) {
        Fn();
        return;
    }
    Dispatcher().Synchronize(std::move(Fn));
}

void TThread::RemoveQueued(const void* Owner) {
    if (!Owner) return;
    // The main thread must not wait for running calls: it may be inside one of this owner's calls,
    // which could not end while it waits.
    Dispatcher().RemoveQueued(Owner, !IsMainThread());
}

TThread* TThread::CreateAnonymousThread(TThreadProcedure Fn) {
    return new TAnonymousThread(std::move(Fn));
}

// ---------------------------------------------------------------------------------------------------
// Main-thread side

TThreadID MainThreadID() {
    return MainThreadIDStorage();
}

bool CheckSynchronize(uint32_t Timeout) {
    RequireMainThread("CheckSynchronize");
    TDispatcher& d = Dispatcher();
    // A call posted between Pending and WaitPosted is not missed, as the wait tests the queue
    // again under its lock. A bare wake-up can end the wait with nothing run and the result false.
    if (Timeout > 0 && d.Pending() == 0) d.WaitPosted(d.WakeSeq(), std::chrono::milliseconds(Timeout));
    return d.Drain(true);
}

bool WaitDraining(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    using Clock = std::chrono::steady_clock;
    // A short tick bounds the wait even if a state change forgets to wake the waiters.
    constexpr std::chrono::milliseconds Tick(10);
    TDispatcher& d = Dispatcher();
    const bool main = TThread::IsMainThread();
    const bool forever = Timeout.count() < 0;
    const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : Timeout);
    for (;;) {
        // Read before Done is tested: a wake-up that arrives between the test and the wait changes
        // the number, and WaitPosted returns at once.
        uint64_t seen = d.WakeSeq();
        if (main) d.Drain(false);
        if (Done()) return true;
        auto wait = Tick;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Done();
            // With 25 ms left the wait is one 10 ms tick, with 4 ms left it is 4. Less than a
            // whole millisecond counts as 0 and ends the loop with a last test of Done.
            wait = std::min(wait, left);
        }
        if (main)
            d.WaitPosted(seen, wait);
        else
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(1)));
    }
}

bool PumpMainThreadUntil(const std::function<bool()>& Cond, std::chrono::milliseconds Timeout) {
    RequireMainThread("PumpMainThreadUntil");
    return WaitDraining(Cond, Timeout);
}

void WakeMainThreadWaiters() {
    Dispatcher().WakeWaiters();
}

int MainThreadWakeFD() {
    return Dispatcher().EventFD();
}

void SetWakeMainThread(std::function<void()> Handler) {
    Dispatcher().SetWakeHandler(std::move(Handler));
}

void SetQueuedExceptionHandler(std::function<void(std::exception_ptr)> Handler) {
    Dispatcher().SetExceptionHandler(std::move(Handler));
}

void HandleQueuedException(std::exception_ptr E) {
    if (!E) return;
    auto handler = Dispatcher().ExceptionHandler();
    if (handler && *handler) {
        try {
            (*handler)(E);
            return;
        } catch (...) {
            // Fall through to the default report.
        }
    }
    try {
        // Rethrowing recovers the type. The catch clauses run from most to least derived, or an
        // Exception would be caught as std::exception and lose its class name in the report.
        std::rethrow_exception(E);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s in a queued call: %s\n", e.ClassName().c_str(), e.Message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception in a queued call: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unknown exception in a queued call\n");
    }
}

size_t PendingMainThreadCalls() {
    return Dispatcher().Pending();
}

} // namespace wyn
