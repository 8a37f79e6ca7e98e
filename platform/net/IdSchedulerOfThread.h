// Thread schedulers: every yarn runs its task on a thread of its own.
// - TIdSchedulerOfThreadDefault: a new thread per connection (the server's implicit scheduler);
// - TIdSchedulerOfThreadPool: up to PoolSize threads that finished their task wait for the next one.
//
// The scheduler owns every thread it made, running, waiting in the pool or ended, and joins each one:
// ended threads are joined when the next yarn is acquired, by WaitForYarns and when the scheduler is
// freed. No thread is ever detached.
//
// A thread's stack is reserved, not committed (the system's default size, 8 MiB with the usual
// limits): an idle connection costs only the pages its thread touched, and a deep reader (the JSON
// reader's 512 levels, also under ASan) still fits.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/IdScheduler.h"
#include "platform/net/IdThread.h"

namespace wyn {

class TIdSchedulerOfThread;

// A looping thread that runs one task after another: the task's steps, then its release.
class TIdThreadWithTask : public TIdThread {
public:
    TIdThreadWithTask(TIdSchedulerOfThread* AScheduler, const std::string& AName);

    // Owned while set; the thread frees it after the after-run step.
    TIdTask* Task() const { return FTask; }
    TIdYarn* Yarn() const { return FYarn; }
    // Set by StartYarn before the thread starts or wakes.
    void SetTask(TIdTask* ATask, TIdYarn* AYarn);

protected:
    // The loop, then the release of a task the thread was stopped before running.
    void Execute() override;
    // One run step; a false answer or an exception (told to the task) ends the task.
    void Run() override;
    // The task's after-run step, the task freed, the yarn released to the scheduler.
    void AfterRun() override;

private:
    TIdSchedulerOfThread* FScheduler;
    TIdTask* FTask = nullptr;
    TIdYarn* FYarn = nullptr;
};

class TIdYarnOfThread : public TIdYarn {
public:
    TIdYarnOfThread(TIdSchedulerOfThread* AScheduler, TIdThreadWithTask* AThread)
        : FScheduler(AScheduler), FThread(AThread) {}
    TIdSchedulerOfThread* Scheduler() const { return FScheduler; }
    TIdThreadWithTask* Thread() const { return FThread; }
    bool Started() const { return FStarted; }

private:
    friend class TIdSchedulerOfThread;
    TIdSchedulerOfThread* FScheduler;
    TIdThreadWithTask* FThread;
    std::atomic<bool> FStarted{false};
};

class TIdSchedulerOfThread : public TIdScheduler {
public:
    explicit TIdSchedulerOfThread(TComponent* AOwner = nullptr) : TIdScheduler(AOwner) {}
    // Ends and joins every thread (when BeforeDestruction has not yet done it).
    ~TIdSchedulerOfThread() override;
    // Ends and joins every thread while the scheduler is still whole: a thread on its way out still
    // releases its yarn here.
    void BeforeDestruction() override;

    // Yarns at most at once (0: no cap); one more raises EIdSchedulerMaxThreadsExceeded "Maximum number
    // of threads exceeded.".
    int MaxThreads() const { return FMaxThreads; }
    void SetMaxThreads(int AValue) { FMaxThreads = AValue; }

    void Init() override;
    TIdYarn* AcquireYarn() override;
    void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
    void ReleaseYarn(TIdYarn* AYarn) override;
    void TerminateYarn(TIdYarn* AYarn) override;
    // Also ends the threads waiting in a pool; until the next Init, finished threads are not kept.
    void TerminateAllYarns() override;
    bool WaitForYarns(int ATimeoutMS) override;

    // Threads made and not yet joined (running, waiting in a pool or ended).
    int ThreadCount() const;
    // Joins and frees the threads that have ended.
    void ReapEndedThreads();

protected:
    // A thread for a new yarn: a new one here; the pool's waiting one first.
    virtual TIdThreadWithTask* ObtainThread();
    // Offered a thread whose task is over: true when it is kept to wait for another task.
    virtual bool KeepThread(TIdThreadWithTask* /*AThread*/) { return false; }
    TIdThreadWithTask* NewThread();
    // Removes AThread from the scheduler and frees (joins) it; not for the calling thread.
    void FreeThread(TIdThreadWithTask* AThread);
    void JoinAllThreads();

    int FMaxThreads = 0;
    mutable std::mutex FThreadsLock;
    std::vector<TIdThreadWithTask*> FThreads; // FThreadsLock
    bool FStopping = false;                   // FThreadsLock
};

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
public:
    explicit TIdSchedulerOfThreadDefault(TComponent* AOwner = nullptr) : TIdSchedulerOfThread(AOwner) {}
};

class TIdSchedulerOfThreadPool : public TIdSchedulerOfThread {
public:
    explicit TIdSchedulerOfThreadPool(TComponent* AOwner = nullptr) : TIdSchedulerOfThread(AOwner) {}

    // Threads kept for reuse once their task is over.
    int PoolSize() const { return FPoolSize; }
    void SetPoolSize(int AValue) { FPoolSize = AValue; }
    // Threads waiting in the pool now.
    int IdleThreadCount() const;
    void TerminateAllYarns() override;

protected:
    TIdThreadWithTask* ObtainThread() override;
    bool KeepThread(TIdThreadWithTask* AThread) override;

    int FPoolSize = 0;
    std::vector<TIdThreadWithTask*> FPool; // FThreadsLock
};

} // namespace wyn
