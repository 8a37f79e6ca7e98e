/*
 * Runs a task's steps in order with the help of one flag, and tracks the active yarns in a list of
 * plain pointers under a recursive lock. Stopping works on a copy of that list, and waiting polls
 * its length until it is empty or time runs out.
 */
#include "platform/net/IdScheduler.h"

#include <algorithm>

#include "platform/net/IdGlobal.h"

namespace wyn {

// --- TIdTask -------------------------------------------------------------------------------------

void TIdTask::DoBeforeRun() {
    // Set before the call, so that a BeforeRun that throws is not repeated and is still followed
    // by AfterRun.
    FBeforeRunDone = true;
    BeforeRun();
}

bool TIdTask::DoRun() {
    if (!FBeforeRunDone) DoBeforeRun();
    return Run();
}

void TIdTask::DoAfterRun() {
    if (!FBeforeRunDone) return;
    // Cleared first, so a second call does nothing even when AfterRun throws.
    FBeforeRunDone = false;
    AfterRun();
}

// --- TIdScheduler --------------------------------------------------------------------------------

void TIdScheduler::ReleaseYarn(TIdYarn* AYarn) {
    RemoveActiveYarn(AYarn);
}

void TIdScheduler::TerminateAllYarns() {
    // A copy: terminating may release yarns, which takes the list's lock again.
    for (TIdYarn* yarn : ActiveYarns())
        TerminateYarn(yarn);
}

bool TIdScheduler::WaitForYarns(int ATimeoutMS) {
    uint64_t start = Ticks64();
    while (ActiveYarnCount() > 0) {
        // A negative timeout counts as 0: the list is checked once, without sleeping.
        if (GetElapsedTicks(start) >= uint64_t(std::max(ATimeoutMS, 0))) return false;
        IndySleep(1);
    }
    return true;
}

std::vector<TIdYarn*> TIdScheduler::ActiveYarns() const {
    std::lock_guard<std::recursive_mutex> lock(FActiveYarnsLock);
    return FActiveYarns;
}

int TIdScheduler::ActiveYarnCount() const {
    std::lock_guard<std::recursive_mutex> lock(FActiveYarnsLock);
    return int(FActiveYarns.size());
}

void TIdScheduler::AddActiveYarn(TIdYarn* AYarn) {
    std::lock_guard<std::recursive_mutex> lock(FActiveYarnsLock);
    FActiveYarns.push_back(AYarn);
}

// The result lets one of two competing callers win: whoever gets true took the yarn out, the other
// must leave it alone.
bool TIdScheduler::RemoveActiveYarn(TIdYarn* AYarn) {
    std::lock_guard<std::recursive_mutex> lock(FActiveYarnsLock);
    auto it = std::find(FActiveYarns.begin(), FActiveYarns.end(), AYarn);
    if (it == FActiveYarns.end()) return false;
    FActiveYarns.erase(it);
    return true;
}

} // namespace wyn
