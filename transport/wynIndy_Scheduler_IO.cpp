/*
 * Gives each connection a yarn that owns its task but no thread; whoever has data for the
 * connection calls ExecuteTask. Release takes the yarn off the active list first, and that removal
 * decides which of two callers goes on to the after-run step and the delete.
 */
#include "transport/wynIndy_Scheduler_IO.h"

#include "platform/rtl/BestEffort.h"
namespace wyn {

TIdYarnOfIO::~TIdYarnOfIO() {
    delete FTask;
}

bool TIdYarnOfIO::ExecuteTask() {
    if (!FTask) return false;
    if (!FTask->BeforeRunDone()) FTask->DoBeforeRun();
    return FTask->DoRun();
}

TIdYarn* TwynIdSchedulerOfIO::AcquireYarn() {
    auto* yarn = new TIdYarnOfIO(this);
    AddActiveYarn(yarn);
    return yarn;
}

void TwynIdSchedulerOfIO::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
    if (auto* yarn = dynamic_cast<TIdYarnOfIO*>(AYarn)) yarn->SetTask(ATask);
}

void TwynIdSchedulerOfIO::ReleaseYarn(TIdYarn* AYarn) {
    if (!RemoveActiveYarn(AYarn)) return;
    auto* yarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
    try {
        // The after-run step is paired with the before-run step: a task that never started gets
        // neither.
        if (yarn && yarn->Task() && yarn->Task()->BeforeRunDone()) yarn->Task()->DoAfterRun();
    } catch (...) {
        // The disconnect handler's failure must not keep the connection's memory alive.
    }
    TerminateYarn(AYarn);
}

void TwynIdSchedulerOfIO::TerminateAllYarns() {
    for (TIdYarn* yarn : ActiveYarns())
        ReleaseYarn(yarn);
}

void TwynIdSchedulerOfIO::TerminateYarn(TIdYarn* AYarn) {
    RemoveActiveYarn(AYarn);
    RunTeardownStep([&] { delete AYarn; });
}

} // namespace wyn
