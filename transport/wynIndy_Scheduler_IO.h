// The IO scheduler: its yarns have no thread. The completion-port engine runs a yarn's task whenever
// its connection has data, on a worker or on the work-operation thread the yarn is pinned to.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/net/IdScheduler.h"

namespace wyn {

class TIdYarnOfIO : public TIdYarn {
public:
    explicit TIdYarnOfIO(TIdScheduler* AScheduler) : FScheduler(AScheduler) {}
    // Frees the task (the connection's context) with it.
    ~TIdYarnOfIO() override;

    // The work-operation thread the yarn is pinned to; -1 while none.
    int32_t ThreadId() const { return FThreadId.load(); }
    void SetThreadId(int32_t AValue) { FThreadId.store(AValue); }
    TIdTask* Task() const { return FTask; }
    void SetTask(TIdTask* AValue) { FTask = AValue; }
    TIdScheduler* Scheduler() const { return FScheduler; }

    // The task's before-run step the first time, then its run step; false without a task.
    bool ExecuteTask();

private:
    TIdTask* FTask = nullptr;
    TIdScheduler* FScheduler;
    std::atomic<int32_t> FThreadId{-1};
};

// Threads: AcquireYarn and StartYarn on the engine's worker that accepted; ReleaseYarn on the worker
// that ended the connection; TerminateYarn on the stopping thread or where a setup failed.
class TwynIdSchedulerOfIO : public TIdScheduler {
public:
    explicit TwynIdSchedulerOfIO(TComponent* AOwner = nullptr) : TIdScheduler(AOwner) {}

    TIdYarn* AcquireYarn() override;
    // Only stores the task: no thread starts.
    void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
    // The connection is over: the task's after-run step (once), the yarn leaves the active list and is
    // freed with its task. A yarn that is no longer active is left alone, so two reports of one end
    // release it once.
    void ReleaseYarn(TIdYarn* AYarn) override;
    // Frees the yarn (and its task), swallowing what the task's destruction raises.
    void TerminateYarn(TIdYarn* AYarn) override;
    // The server's stop (the engine's workers have ended by then): every connection still running ends
    // as a released one does, its after-run step first, so its disconnect handler runs as on the other
    // schedulers.
    void TerminateAllYarns() override;
};

} // namespace wyn
