#include "foundation/wynBase_Classes.h"

#include <typeinfo>

#include "platform/rtl/System.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// TwynComponent_Base

std::string TwynComponent_Base::Version() const {
    return kwynVersion;
}

bool TwynComponent_Base::IsDesigning() const {
    return ComponentState().Contains(csDesigning);
}

bool TwynComponent_Base::IsDestroying() const {
    return ComponentState().Contains(csDestroying);
}

bool TwynComponent_Base::IsLoading() const {
    return ComponentState().Contains(csLoading);
}

// ---------------------------------------------------------------------------------------------------
// TwynIdThread

TwynIdThread::TwynIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TIdThread(ACreateSuspended, ALoop, AName) {}

std::string TwynIdThread::DebugName() const {
    std::lock_guard<std::mutex> lk(FDebugNameLock);
    return FDebugName;
}

void TwynIdThread::SetDebugName(const std::string& Value) {
    std::lock_guard<std::mutex> lk(FDebugNameLock);
    FDebugName = Value;
}

bool TwynIdThread::IsCurrentThread() const {
    uint32_t id = ThreadId();
    return id != 0 && id == TThread::CurrentThreadID();
}

void TwynIdThread::SetIsExecuting(bool Value) {
    FExecutingOnItself.store(Value && IsCurrentThread(), std::memory_order_release);
    FIsExecuting.store(Value, std::memory_order_release);
}

void TwynIdThread::Run() {
    if (ThreadId() == 0) FThreadId.store(TThread::CurrentThreadID(), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------
// TwynTimer

TwynTimer::TwynTimer() : TwynIdThread(false, true, {}) {
    // The class is final, so the object is complete here: the thread may start.
    Start();
}

void TwynTimer::BeforeDestruction() {
    Terminate();
    TwynIdThread::BeforeDestruction();
}

void TwynTimer::SetInterval(int32_t Value) {
    {
        std::lock_guard<std::mutex> lk(FPauseLock);
        FInterval.store(Value, std::memory_order_release);
        ++FIntervalGeneration;
    }
    FPauseCond.notify_all();
}

void TwynTimer::SetEnabled(bool Value) {
    {
        // Taken so that settings written before this call are seen by the timer thread's next wake.
        std::lock_guard<std::mutex> lk(FPauseLock);
        FEnabled.store(Value, std::memory_order_release);
    }
    if (Value)
        Start();
    else
        Terminate();
}

void TwynTimer::TerminatedSet() {
    TwynIdThread::TerminatedSet();
    std::lock_guard<std::mutex> lk(FPauseLock);
    FPauseCond.notify_all();
}

void TwynTimer::DoOnTimer() {
    if (!OnTimer) return;
    SetIsExecuting(true);
    try {
        OnTimer(this);
    } catch (const Exception& E) {
        SetIsExecuting(false);
        if (OnException) {
            DoException(E);
            return;
        }
        throw;
    } catch (...) {
        SetIsExecuting(false);
        throw;
    }
    SetIsExecuting(false);
}

void TwynTimer::DoException(const Exception& E) {
    if (!OnException) return;
    SetIsExecuting(true);
    try {
        OnException(this, E);
    } catch (...) {
        SetIsExecuting(false);
        throw;
    }
    SetIsExecuting(false);
}

void TwynTimer::DoException(const std::exception& AException) {
    if (!OnException) {
        TwynIdThread::DoException(AException);
        return;
    }
    if (auto* e = dynamic_cast<const Exception*>(&AException)) {
        DoException(*e);
        return;
    }
    DoException(Exception(DemangledClassName(typeid(AException)) + ": " + AException.what()));
}

void TwynTimer::Deliver() {
    switch (NotifyEvents()) {
    case neNoSync:
        DoOnTimer();
        break;
    case neAsynchronous:
        // A call still queued when the timer is terminated is dropped: a stopped timer stays silent.
        TThread::Queue(this, [this] {
            if (!Terminated()) DoOnTimer();
        });
        break;
    case neSynchronous:
        TThread::Synchronize([this] {
            if (!Terminated()) DoOnTimer();
        });
        break;
    }
}

void TwynTimer::Run() {
    TwynIdThread::Run();
    std::unique_lock<std::mutex> lk(FPauseLock);
    int32_t remaining = Interval();
    uint64_t generation = FIntervalGeneration;
    while (!Terminated()) {
        if (remaining <= 0) {
            lk.unlock();
            try {
                Deliver();
            } catch (const Exception& E) {
                try {
                    DoException(E);
                } catch (const Exception&) {
                    // A failing exception handler must not stop the timer.
                }
            }
            return;
        }
        FPauseCond.wait_for(lk, std::chrono::milliseconds(100),
                            [&] { return Terminated() || generation != FIntervalGeneration; });
        if (generation != FIntervalGeneration) {
            generation = FIntervalGeneration;
            remaining = Interval();
            continue;
        }
        remaining -= 100;
    }
}

// ---------------------------------------------------------------------------------------------------
// FreeTimerThread

void detail::FreeTimerThread(TwynIdThread* aThread) {
    if (!aThread) return;
    bool onItself = aThread->IsCurrentThread() || TThread::CurrentThread() == aThread;
    // A handler running on the thread itself waits for nobody (a Synchronize it makes is served
    // by the wait below), and its owner is usually being freed right after this call: wait for
    // it. Only a handler delivered to another thread may be waiting for the caller.
    bool handlerMayWaitForCaller = aThread->IsExecuting() && !aThread->IsExecutingOnItself();
    if (!onItself && !handlerMayWaitForCaller) {
        if (!aThread->Terminated()) {
            aThread->Terminate();
            for (int i = 0; i < 1001 && !aThread->Terminated(); ++i)
                TThread::Sleep(1);
        }
        TObject::Free(aThread);
        return;
    }
    // Waiting here would wait for the caller itself: let the thread go when it ends.
    aThread->SetFreeOnTerminate(true);
    aThread->Terminate();
}

} // namespace wyn
