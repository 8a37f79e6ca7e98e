// The network pack's worker thread: a TThread that calls Run once, or again and again while it is not
// stopped (a looping thread), between BeforeRun and AfterRun. Stopping either terminates the thread for
// good (smTerminate) or parks it until Start is called again (smSuspend).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"

namespace wyn {

enum TIdThreadStopMode { smTerminate, smSuspend };

class TIdThread;
using TIdExceptionThreadEvent = std::function<void(TIdThread* AThread, const std::exception& AException)>;

class TIdThread : public TThread {
public:
    // A thread made with ACreateSuspended false starts in AfterConstruction (see NewThread). AName
    // names the OS thread; the class name is used when it is empty.
    explicit TIdThread(bool ACreateSuspended = true, bool ALoop = true, const std::string& AName = {});

    // Starts a thread that has not started yet, or wakes one parked by Stop in smSuspend mode;
    // otherwise does nothing (never raises).
    void Start() override;
    // smTerminate: Terminate. smSuspend: the loop parks after the current Run until Start.
    virtual void Stop();
    // Terminated, or parked in smSuspend mode.
    bool Stopped() const;
    void Terminate() override;

    bool Loop() const { return FLoop.load(); }
    void SetLoop(bool Value) { FLoop.store(Value); }
    TIdThreadStopMode StopMode() const { return FStopMode.load(); }
    void SetStopMode(TIdThreadStopMode Value) { FStopMode.store(Value); }
    // The thread's full name (AName, or the class name once the thread runs).
    std::string Name() const { return ThreadName(); }

    // Told, on this thread, about an exception that ended the thread (Run and HandleRunException
    // did not take it).
    TIdExceptionThreadEvent OnException;
    // The class name and message of that exception; empty while none ended the thread.
    std::string TerminatingExceptionClass() const;
    std::string TerminatingException() const;

protected:
    void Execute() override;
    void TerminatedSet() override;
    // One unit of work; a looping thread calls it until stopped.
    virtual void Run() = 0;
    virtual void BeforeRun() {}
    virtual void AfterRun() {}
    // An exception of the platform's class raised by Run: true carries on, false (the default) ends
    // the thread.
    virtual bool HandleRunException(const Exception& AException);
    virtual void DoException(const std::exception& AException);

private:
    bool WaitWhileParked();

    std::atomic<bool> FLoop;
    std::atomic<TIdThreadStopMode> FStopMode{smTerminate};
    mutable std::mutex FParkLock;
    std::condition_variable FParkCond;
    bool FParked = false;                   // FParkLock
    std::string FTerminatingExceptionClass; // FParkLock
    std::string FTerminatingException;      // FParkLock
};

} // namespace wyn
