/*
 * Carries a worker thread through its whole life: Execute waits while the thread is parked, then
 * makes one pass of BeforeRun, Run and AfterRun, and a looping thread goes back to the wait. Start
 * and Stop steer it from outside by changing FParked. FParkLock guards that flag and the texts of
 * the ending exception, and FParkCond wakes the wait.
 */
#include "platform/net/IdThread.h"

#include <typeinfo>

namespace wyn {

TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TThread(ACreateSuspended), FLoop(ALoop) {
    if (!AName.empty()) SetThreadName(AName);
}

void TIdThread::Start() {
    if (!Started()) {
        TThread::Start();
        return;
    }
    std::lock_guard<std::mutex> lk(FParkLock);
    if (FParked) {
        FParked = false;
        FParkCond.notify_all();
    }
}

void TIdThread::Stop() {
    if (FStopMode.load() == smTerminate) {
        Terminate();
        return;
    }
    std::lock_guard<std::mutex> lk(FParkLock);
    // Only the flag changes: a Run in progress finishes, and Execute sees the flag through Stopped
    // before the next one. No notify is needed, since parking lets no waiter go on.
    FParked = true;
}

bool TIdThread::Stopped() const {
    if (Terminated()) return true;
    std::lock_guard<std::mutex> lk(FParkLock);
    return FParked;
}

void TIdThread::Terminate() {
    TThread::Terminate();
}

void TIdThread::TerminatedSet() {
    // Locked though nothing is written: a waiter that has just tested its condition holds the lock
    // until it sleeps, so the notify cannot slip in between and be lost.
    std::lock_guard<std::mutex> lk(FParkLock);
    FParkCond.notify_all();
}

std::string TIdThread::TerminatingExceptionClass() const {
    std::lock_guard<std::mutex> lk(FParkLock);
    return FTerminatingExceptionClass;
}

std::string TIdThread::TerminatingException() const {
    std::lock_guard<std::mutex> lk(FParkLock);
    return FTerminatingException;
}

bool TIdThread::HandleRunException(const Exception&) {
    return false;
}

void TIdThread::DoException(const std::exception& AException) {
    if (OnException) OnException(this, AException);
}

bool TIdThread::WaitWhileParked() {
    std::unique_lock<std::mutex> lk(FParkLock);
    FParkCond.wait(lk, [this] { return !FParked || Terminated(); });
    return !Terminated();
}

void TIdThread::Execute() {
    if (ThreadName().empty()) SetThreadName(ClassName());
    // Run's own exceptions of the platform's class may be taken by HandleRunException; anything else
    // ends the thread.
    auto runOnce = [this] {
        try {
            Run();
        } catch (const Exception& e) {
            if (!HandleRunException(e)) {
                // Set before the rethrow, so Stopped is already true when AfterRun runs.
                Terminate();
                throw;
            }
        }
    };
    try {
        while (WaitWhileParked()) {
            // Outside the inner try: when BeforeRun throws, AfterRun is not called.
            BeforeRun();
            try {
                if (FLoop.load()) {
                    // Tested before the first Run too, so a pass may hold no Run at all and still
                    // call AfterRun.
                    while (!Stopped())
                        runOnce();
                } else {
                    runOnce();
                }
            } catch (...) {
                try {
                    AfterRun();
                } catch (...) {
                    // The first failure is the one reported.
                }
                throw;
            }
            AfterRun();
            if (!FLoop.load()) break;
        }
    } catch (const std::exception& e) {
        {
            // The lock ends with this block, before DoException, because a handler may call
            // TerminatingException, which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lk(FParkLock);
            if (auto* ex = dynamic_cast<const Exception*>(&e)) {
                FTerminatingExceptionClass = ex->ClassName();
                FTerminatingException = ex->Message();
            } else {
                FTerminatingExceptionClass = DemangledClassName(typeid(e));
                FTerminatingException = e.what();
            }
        }
        Terminate();
        try {
            DoException(e);
        } catch (...) {
            // A failing report must not hide the exception that ended the thread.
        }
        throw;
    }
}

} // namespace wyn
