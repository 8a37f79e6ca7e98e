// The roots the library stands on: the component base with its version, the worker thread that knows
// its OS thread, the interval timer thread, and the routine that frees such a thread from anywhere,
// also from inside its own event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/net/IdThread.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// How a component or timer delivers its events: on the reporting thread, queued to the main thread
// (the reporter does not wait), or on the main thread while the reporter waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

// The library's version and the names it gives itself on the wire (the server's "Server" line and Basic
// realm, the clients' user agent): peers and stored answers compare these texts, so they are built here once.
#define WYN_VERSION_TEXT "2023.6.0"
inline constexpr const char kwynVersion[] = WYN_VERSION_TEXT;
inline constexpr const char kwynServerSoftware[] = "wynWebSockets " WYN_VERSION_TEXT;
inline constexpr const char kwynUserAgent[] = "Mozilla/5.0 (wynWebSockets " WYN_VERSION_TEXT ")";
#undef WYN_VERSION_TEXT

class TwynComponent_Base : public TComponent {
public:
    explicit TwynComponent_Base(TComponent* AOwner) : TComponent(AOwner) {}

    // Always "2023.6.0".
    std::string Version() const;

    virtual bool IsDesigning() const;
    virtual bool IsDestroying() const;
    virtual bool IsLoading() const;
};

// A worker thread that records which OS thread runs it (on its first Run).
class TwynIdThread : public TIdThread {
public:
    explicit TwynIdThread(bool ACreateSuspended = true, bool ALoop = true, const std::string& AName = {});

    // A label owners set ("HeartBeat", "WatchDog", ...); only stored.
    std::string DebugName() const;
    void SetDebugName(const std::string& Value);
    // True while the thread is inside an event handler of its owner (on whichever thread that runs);
    // subclasses set and clear it around each handler call.
    bool IsExecuting() const { return FIsExecuting.load(std::memory_order_acquire); }
    void SetIsExecuting(bool Value);
    // The handler in progress runs on this thread itself (not delivered to another thread).
    bool IsExecutingOnItself() const { return FExecutingOnItself.load(std::memory_order_acquire); }
    // The caller runs on this thread (false before the first Run).
    bool IsCurrentThread() const;
    // 0 until the first Run.
    uint32_t ThreadId() const { return FThreadId.load(std::memory_order_acquire); }

protected:
    // Records the thread id the first time; subclasses call it first in their own Run.
    void Run() override;

private:
    mutable std::mutex FDebugNameLock;
    std::string FDebugName;
    std::atomic<uint32_t> FThreadId{0};
    std::atomic<bool> FIsExecuting{false};
    std::atomic<bool> FExecutingOnItself{false};
};

class TwynTimer;
using TwynTimerOnException = std::function<void(TObject* Sender, const Exception& E)>;

// An interval timer thread. It runs from construction until it is terminated (Enabled false,
// FreeTimerThread, or Free) and cannot be started again. Each cycle waits Interval, in 100 ms steps
// (so the period is Interval rounded up to 100 ms, plus the time the event takes), then delivers
// OnTimer as NotifyEvents says. Setting Interval restarts the cycle in progress with the new value.
// Events of a terminated timer that are still queued to the main thread are dropped.
// Set OnTimer, OnException and NotifyEvents before the first event can fire (right after
// construction, before a short Interval is set); they are not locked.
class TwynTimer final : public TwynIdThread {
public:
    TwynTimer();
    void BeforeDestruction() override;

    int32_t Interval() const { return FInterval.load(std::memory_order_acquire); }
    void SetInterval(int32_t Value);
    // Stores the value; true calls Start (nothing while the thread runs), false terminates for good.
    bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }
    void SetEnabled(bool Value);
    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(std::memory_order_acquire); }
    void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents.store(Value, std::memory_order_release); }

    std::function<void(TObject* Sender)> OnTimer;
    TwynTimerOnException OnException;

    // Calls OnTimer with IsExecuting set; an Exception goes to DoException when OnException is
    // assigned, else it is raised on.
    virtual void DoOnTimer();
    // Calls OnException with IsExecuting set, when assigned.
    virtual void DoException(const Exception& E);
    // What ended the timer's thread (anything raised that is not an Exception, say a standard
    // library error from the handler) reaches OnException too, as an Exception with the class name and
    // text; without OnException, the thread's own OnException hears of it.
    void DoException(const std::exception& AException) override;

protected:
    void Run() override;
    void TerminatedSet() override;

private:
    // Sleeps up to Milliseconds; wakes early for Terminate and SetInterval.
    void Pause(int32_t Milliseconds);
    void Deliver();

    std::atomic<bool> FEnabled{false};
    std::atomic<int32_t> FInterval{60000};
    std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
    std::mutex FPauseLock;
    std::condition_variable FPauseCond;
    uint64_t FIntervalGeneration = 0; // FPauseLock
};

namespace detail {
void FreeTimerThread(TwynIdThread* aThread);
}

// Frees the thread held in the variable and sets the variable to null, without deadlocking when called
// from the thread's own event: from another thread, while the thread is not inside an event, it
// terminates the thread and frees it (waiting for it to end); on the thread itself or while it is inside
// an event it makes the thread free itself when it ends. Null does nothing.
template <class T> void FreeTimerThread(T*& aThread) {
    static_assert(std::is_base_of_v<TwynIdThread, T>, "FreeTimerThread takes a TwynIdThread descendant");
    T* thread = aThread;
    aThread = nullptr;
    detail::FreeTimerThread(thread);
}

} // namespace wyn
