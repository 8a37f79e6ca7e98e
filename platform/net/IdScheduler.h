// The server's scheduling model: a task (a connection's context) runs on a yarn, which a scheduler
// hands out and takes back. The thread schedulers give each yarn a thread (IdSchedulerOfThread.h); an
// IO scheduler gives it none and runs the task whenever data arrives.
//
// Threads: AcquireYarn runs on the thread that accepts (a listener thread or an engine worker),
// StartYarn right after it; ReleaseYarn on the thread that ran the task; TerminateAllYarns and
// WaitForYarns on the thread that stops the server. The active-yarn list has its own lock.
#pragma once

#include <exception>
#include <mutex>
#include <vector>

#include "platform/net/IdComponent.h"

namespace wyn {

class TIdYarn;

class TIdTask : public TObject {
public:
    explicit TIdTask(TIdYarn* AYarn) : FYarn(AYarn) {}

    // The before-run step once, the run step as long as it answers true, the after-run step once when
    // the before-run step ran. Exceptions pass through; HandleException is the place for them.
    void DoBeforeRun();
    bool DoRun();
    void DoAfterRun();
    bool BeforeRunDone() const { return FBeforeRunDone; }
    // Told about an exception of one of the steps; the task is over afterwards.
    virtual void HandleException(const std::exception& /*AException*/) {}

    // Not owned.
    TIdYarn* Yarn() const { return FYarn; }
    void SetYarn(TIdYarn* AValue) { FYarn = AValue; }

protected:
    virtual void BeforeRun() {}
    // True to run again.
    virtual bool Run() = 0;
    virtual void AfterRun() {}

    TIdYarn* FYarn;
    bool FBeforeRunDone = false;
};

class TIdYarn : public TObject {
public:
    TIdYarn() = default;
};

class TIdScheduler : public TIdBaseComponent {
public:
    explicit TIdScheduler(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

    // Prepares the scheduler when the server starts.
    virtual void Init() {}
    // A yarn for one new connection, in the active list; the scheduler keeps it.
    virtual TIdYarn* AcquireYarn() = 0;
    // Runs ATask on AYarn (its thread starts, or the task is stored for the IO engine).
    virtual void StartYarn(TIdYarn* AYarn, TIdTask* ATask) = 0;
    // The task of AYarn is over: the yarn leaves the active list.
    virtual void ReleaseYarn(TIdYarn* AYarn);
    // Ends AYarn: a yarn never started is discarded at once, a running one is asked to stop.
    virtual void TerminateYarn(TIdYarn* AYarn) = 0;
    // TerminateYarn on every active yarn (the server has woken their connections first).
    virtual void TerminateAllYarns();
    // Waits up to ATimeoutMS for every yarn to end, except one that the calling thread runs itself.
    // True when they all did; threads that ended are joined before it returns.
    virtual bool WaitForYarns(int ATimeoutMS);

    // A copy of the active yarns, taken under the list's lock.
    std::vector<TIdYarn*> ActiveYarns() const;
    int ActiveYarnCount() const;

protected:
    void AddActiveYarn(TIdYarn* AYarn);
    // True when AYarn was active and is removed now.
    bool RemoveActiveYarn(TIdYarn* AYarn);

    mutable std::recursive_mutex FActiveYarnsLock;
    std::vector<TIdYarn*> FActiveYarns;
};

} // namespace wyn
