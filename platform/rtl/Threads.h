// Threads and the main-thread dispatcher.
//
// TThread runs Execute on its own std::thread. It never starts inside a constructor: a thread made with
// CreateSuspended true starts with Start(); one made with CreateSuspended false starts when
// AfterConstruction() runs, which NewThread<T>() calls right after the most-derived constructor (a final
// class may instead call Start() as the last statement of its own constructor).
//
// The main thread is the process's initial thread (the one that runs static initialisation and main()),
// recorded by a static initialiser of this unit. Queue/Synchronize hand work to it; it runs that work
// when it calls CheckSynchronize (test programs, or a GUI loop woken through MainThreadWakeFD() or
// SetWakeMainThread), and whenever it waits for a thread (WaitFor), so a worker blocked in Synchronize
// never deadlocks a main thread that waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rtl/System.h"

namespace wyn {

// The kernel's id of a thread (gettid), which is what debuggers and /proc show.
using TThreadID = uint32_t;
using TThreadProcedure = std::function<void()>;

// The platform's synchronisation object: something that can be acquired and released.
class TSynchroObject : public TObject {
public:
    virtual void Acquire() {}
    virtual void Release() {}
};

class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended = true);
    // Terminates and waits for a thread that still runs (the last resort for code that deletes without
    // Free: by then the derived parts are gone, so owners stop their threads in BeforeDestruction).
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the thread unless it was made suspended or has started already.
    virtual void AfterConstruction();
    // Terminates and waits (draining the dispatcher on the main thread), then drops the calls queued
    // with this thread as owner (see RemoveQueued). On the thread itself (a self-release) it only drops
    // them.
    void BeforeDestruction() override;
    // Free called on the thread itself (from inside Execute) defers the release: the thread is
    // terminated and frees itself when Execute returns.
    void Destroy() override;

    // Starts a thread that has not started yet; raises EThread when it has already started.
    virtual void Start();
    // Asks Execute to end: sets Terminated, then calls TerminatedSet. Any thread may call it.
    virtual void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Waits until Execute has ended (on the main thread the dispatcher keeps running meanwhile) and
    // gives ReturnValue. Returns at once for a thread that never started. Raises EThread when called on
    // the thread itself or on a FreeOnTerminate thread.
    int WaitFor();
    bool Started() const { return FStarted.load(std::memory_order_acquire); }
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }

    // When true the thread frees itself after Execute and OnTerminate. Set on a thread that has ended
    // already, the release is queued to the main thread.
    bool FreeOnTerminate() const { return FFreeOnTerminate.load(std::memory_order_acquire); }
    void SetFreeOnTerminate(bool Value);

    // Runs on the main thread (through Synchronize) after Execute ended, before a self-free. Set it
    // before Start.
    std::function<void(TObject* Sender)> OnTerminate;

    // 0 until the thread runs.
    TThreadID ThreadID() const { return FThreadID.load(std::memory_order_acquire); }
    // What Execute raised (any C++ exception), kept instead of ending the process; null otherwise.
    std::exception_ptr FatalException() const;
    int ReturnValue() const { return FReturnValue.load(std::memory_order_acquire); }

    // The full name; the operating system keeps only its first 15 bytes (cut at a character boundary).
    // Applied when the thread starts, and at once when it runs already.
    std::string ThreadName() const;
    void SetThreadName(const std::string& Value);

    // --- The calling thread -----------------------------------------------------------------------
    static TThreadID CurrentThreadID();
    // The TThread whose Execute runs on the calling thread; null for the main thread and foreign threads.
    static TThread* CurrentThread();
    static bool IsMainThread();
    // Names the calling thread: the full name is kept (CurrentThreadName) and the OS gets 15 bytes.
    static void NameThreadForDebugging(const std::string& AThreadName);
    static std::string CurrentThreadName();
    // What the operating system holds as the calling thread's name.
    static std::string CurrentOSThreadName();
    static void Sleep(uint32_t Milliseconds);
    static void Yield();

    // --- The dispatcher -----------------------------------------------------------------------------
    // From a worker: appends fn to the main thread's queue and returns. On the main thread: runs fn at
    // once (its exception goes to the caller). Owner tags the call for RemoveQueued; it may be null.
    static void Queue(const void* Owner, TThreadProcedure Fn);
    // Always appends, also on the main thread (the call runs at the next drain).
    static void ForceQueue(const void* Owner, TThreadProcedure Fn);
    // From a worker: runs fn on the main thread and waits; what fn raises is raised again here. On the
    // main thread: runs fn inline.
    static void Synchronize(TThreadProcedure Fn);
    // Pending calls of Owner are dropped. Called from a worker, it also waits until a call of Owner that
    // the main thread is running returns, so the owner may be freed afterwards (that call must not be
    // waiting for the caller). Synchronize calls are never dropped (their workers wait for them).
    static void RemoveQueued(const void* Owner);

    // Starts fn on a new self-freeing thread (created suspended; call Start).
    static TThread* CreateAnonymousThread(TThreadProcedure Fn);

protected:
    virtual void Execute() = 0;
    // Called by Terminate after the flag is set: a place to wake a thread that sleeps or blocks.
    virtual void TerminatedSet() {}
    // Runs OnTerminate on the main thread when assigned.
    virtual void DoTerminate();
    void SetReturnValue(int Value) { FReturnValue.store(Value, std::memory_order_release); }

private:
    void ThreadMain();
    void ApplyOSName();
    void ReleaseAfterEnd();
    // Waits until the thread function is done with the object (draining on the main thread), then joins.
    void WaitEnd();

    std::thread FThread; // assigned under FStateLock, joined under FJoinLock
    std::mutex FJoinLock;
    mutable std::mutex FStateLock;
    std::condition_variable FFinishedCond;
    std::atomic<bool> FCreateSuspended;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    bool FEnded = false;       // the thread function is past its last use of the object (FStateLock)
    bool FSelfRelease = false; // the thread function frees the object (FStateLock)
    std::atomic<bool> FFreeOnTerminate{false};
    bool FReleasing = false; // the thread function is freeing the object
    std::atomic<TThreadID> FThreadID{0};
    std::atomic<int> FReturnValue{0};
    std::exception_ptr FFatalException; // FStateLock
    std::string FThreadName;            // FStateLock
};

// Constructs T, then AfterConstruction (which starts a thread made with CreateSuspended false).
template <class T, class... Args> T* NewThread(Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    try {
        thread->AfterConstruction();
    } catch (...) {
        delete thread;
        throw;
    }
    return thread;
}

// --- Main-thread side of the dispatcher ------------------------------------------------------------

TThreadID MainThreadID();

// Runs the pending calls in order, also those that the calls post meanwhile; first waits up to Timeout
// ms for one when none is pending. True when any call ran. Main thread only (EThread otherwise). A
// queued call's exception leaves here; the calls behind it stay pending for the next drain.
bool CheckSynchronize(uint32_t Timeout = 0);

// For test programs: drains until Cond holds or Timeout passed; gives Cond's final value. Main thread
// only. Exceptions of queued calls go to the queued-exception handler, never out of here.
bool PumpMainThreadUntil(const std::function<bool()>& Cond, std::chrono::milliseconds Timeout);

// Waits until Done holds or Timeout passed (a negative timeout waits for ever). On the main thread it
// drains meanwhile; elsewhere it sleeps until WakeMainThreadWaiters or a short tick. Gives Done's value.
bool WaitDraining(const std::function<bool()>& Done, std::chrono::milliseconds Timeout);
// Tells waiters in WaitDraining to look at their condition again.
void WakeMainThreadWaiters();

// An eventfd that becomes readable when a call is posted; CheckSynchronize clears it. For GUI loops.
int MainThreadWakeFD();
// Called on the posting thread after each post (a GUI loop schedules a drain from it). Null removes it.
void SetWakeMainThread(std::function<void()> Handler);

// Where exceptions of queued calls go when no caller can take them (drains inside waits). The default
// writes the message to stderr. Null restores the default.
void SetQueuedExceptionHandler(std::function<void(std::exception_ptr)> Handler);
void HandleQueuedException(std::exception_ptr E);

// Number of calls waiting for the main thread.
size_t PendingMainThreadCalls();

} // namespace wyn
