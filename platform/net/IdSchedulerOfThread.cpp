#include "platform/net/IdSchedulerOfThread.h"

#include <algorithm>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdGlobal.h"
#include "platform/rtl/BestEffort.h"

namespace wyn {

// --- TIdThreadWithTask ---------------------------------------------------------------------------

TIdThreadWithTask::TIdThreadWithTask(TIdSchedulerOfThread* AScheduler, const std::string& AName)
    : TIdThread(true, true, AName), FScheduler(AScheduler) {}

void TIdThreadWithTask::SetTask(TIdTask* ATask, TIdYarn* AYarn) {
    FTask = ATask;
    FYarn = AYarn;
}

void TIdThreadWithTask::Execute() {
    // A thread terminated between its start (or its wake from the pool) and its first step leaves
    // the loop without the after-run step: the task it was handed is still freed and its yarn
    // released, or a connection accepted just before a stop would never go.
    struct TReleaseUnrun {
        TIdThreadWithTask* Thread;
        ~TReleaseUnrun() {
            if (Thread->FTask || Thread->FYarn) Thread->AfterRun();
        }
    } release{this};
    TIdThread::Execute();
}

void TIdThreadWithTask::Run() {
    if (!FTask) {
        Stop();
        return;
    }
    // Nothing leaves Run: the task hears of its own exception, and the after-run step still follows.
    try {
        if (!FTask->DoRun()) Stop();
    } catch (const std::exception& e) {
        RunReportStep([&] { FTask->HandleException(e); });
        Stop();
    } catch (...) {
        Stop();
    }
}

void TIdThreadWithTask::AfterRun() {
    TIdTask* task = FTask;
    TIdYarn* yarn = FYarn;
    FTask = nullptr;
    FYarn = nullptr;
    if (task) {
        try {
            task->DoAfterRun();
        } catch (const std::exception& e) {
            RunReportStep([&] { task->HandleException(e); });
        } catch (...) {
            // Nothing to tell the task about a failure that is no exception; the task is freed below.
        }
        RunTeardownStep([&] { TObject::Free(task); });
    }
    // Last: a pool may hand this thread to the next connection from here on.
    if (yarn) FScheduler->ReleaseYarn(yarn);
}

// --- TIdSchedulerOfThread ------------------------------------------------------------------------

TIdSchedulerOfThread::~TIdSchedulerOfThread() {
    JoinAllThreads();
}

void TIdSchedulerOfThread::BeforeDestruction() {
    JoinAllThreads();
    TIdScheduler::BeforeDestruction();
}

void TIdSchedulerOfThread::JoinAllThreads() {
    std::vector<TIdThreadWithTask*> threads;
    {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        FStopping = true;
        threads.swap(FThreads);
    }
    for (TIdThreadWithTask* t : threads)
        t->Terminate();
    for (TIdThreadWithTask* t : threads) {
        if (t == TThread::CurrentThread()) continue; // cannot join itself; a misuse, left as it is
        RunTeardownStep([&] { TObject::Free(t); });
    }
    // Yarns whose thread never ran.
    std::lock_guard<std::recursive_mutex> lock(FActiveYarnsLock);
    for (TIdYarn* yarn : FActiveYarns)
        delete yarn;
    FActiveYarns.clear();
}

void TIdSchedulerOfThread::Init() {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    FStopping = false;
}

TIdThreadWithTask* TIdSchedulerOfThread::NewThread() {
    std::string name = Name();
    name += " User";
    auto* thread = new TIdThreadWithTask(this, name);
    std::lock_guard<std::mutex> lock(FThreadsLock);
    FThreads.push_back(thread);
    return thread;
}

TIdThreadWithTask* TIdSchedulerOfThread::ObtainThread() {
    return NewThread();
}

TIdYarn* TIdSchedulerOfThread::AcquireYarn() {
    ReapEndedThreads();
    if (FMaxThreads > 0 && ActiveYarnCount() >= FMaxThreads)
        throw EIdSchedulerMaxThreadsExceeded("Maximum number of threads exceeded.");
    TIdThreadWithTask* thread = ObtainThread();
    auto* yarn = new TIdYarnOfThread(this, thread);
    AddActiveYarn(yarn);
    return yarn;
}

void TIdSchedulerOfThread::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
    auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
    TIdThreadWithTask* thread = yarn->Thread();
    ATask->SetYarn(yarn);
    thread->SetTask(ATask, yarn);
    // Start either creates the thread (which may fail: the caller then still owns the task) or wakes
    // a pool thread.
    // Marked first: a short task may be over, and its yarn gone, before Start returns.
    yarn->FStarted = true;
    try {
        thread->Start();
    } catch (...) {
        yarn->FStarted = false;
        thread->SetTask(nullptr, nullptr);
        throw;
    }
}

void TIdSchedulerOfThread::ReleaseYarn(TIdYarn* AYarn) {
    auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
    TIdThreadWithTask* thread = yarn->Thread();
    if (!RemoveActiveYarn(yarn)) return;
    delete yarn;
    {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        if (FStopping || thread->Terminated() || !KeepThread(thread)) thread->Terminate();
    }
    // Threads that ended before this one are joined now, so their stacks do not wait for the next
    // connection or the stop.
    ReapEndedThreads();
}

void TIdSchedulerOfThread::TerminateYarn(TIdYarn* AYarn) {
    auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
    TIdThreadWithTask* thread = yarn->Thread();
    if (yarn->Started()) {
        // The thread ends after its current step and releases the yarn itself.
        thread->Terminate();
        return;
    }
    if (!RemoveActiveYarn(yarn)) return;
    delete yarn;
    if (!thread->Started()) {
        FreeThread(thread);
        return;
    }
    // A pool thread that was handed out but never given a task.
    std::lock_guard<std::mutex> lock(FThreadsLock);
    if (FStopping || !KeepThread(thread)) thread->Terminate();
}

void TIdSchedulerOfThread::TerminateAllYarns() {
    {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        FStopping = true;
    }
    // Under the list's lock: a thread whose task ends meanwhile waits here before it frees its yarn.
    std::lock_guard<std::recursive_mutex> lock(FActiveYarnsLock);
    std::vector<TIdYarn*> yarns = FActiveYarns;
    for (TIdYarn* yarn : yarns)
        TerminateYarn(yarn);
}

bool TIdSchedulerOfThread::WaitForYarns(int ATimeoutMS) {
    TThread* self = TThread::CurrentThread();
    auto othersEnded = [&] {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        return std::all_of(FThreads.begin(), FThreads.end(),
                           [&](TIdThreadWithTask* t) { return t == self || !t->Started() || t->Finished(); });
    };
    uint64_t start = Ticks64();
    bool ended;
    while (!(ended = othersEnded())) {
        if (GetElapsedTicks(start) >= uint64_t(std::max(ATimeoutMS, 0))) break;
        IndySleep(1);
    }
    ReapEndedThreads();
    return ended;
}

int TIdSchedulerOfThread::ThreadCount() const {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    return int(FThreads.size());
}

void TIdSchedulerOfThread::ReapEndedThreads() {
    std::vector<TIdThreadWithTask*> ended;
    {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        TThread* self = TThread::CurrentThread();
        for (auto it = FThreads.begin(); it != FThreads.end();) {
            if (*it != self && (*it)->Finished()) {
                ended.push_back(*it);
                it = FThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a thread on its way out may still want it.
    for (TIdThreadWithTask* t : ended)
        TObject::Free(t);
}

void TIdSchedulerOfThread::FreeThread(TIdThreadWithTask* AThread) {
    {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        std::erase(FThreads, AThread);
    }
    TObject::Free(AThread);
}

// --- TIdSchedulerOfThreadPool --------------------------------------------------------------------

TIdThreadWithTask* TIdSchedulerOfThreadPool::ObtainThread() {
    {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        if (!FPool.empty()) {
            TIdThreadWithTask* thread = FPool.back();
            FPool.pop_back();
            return thread;
        }
    }
    TIdThreadWithTask* thread = NewThread();
    // A finished task parks the thread instead of ending it; Start wakes it for the next one.
    thread->SetStopMode(smSuspend);
    return thread;
}

// Called with FThreadsLock held.
bool TIdSchedulerOfThreadPool::KeepThread(TIdThreadWithTask* AThread) {
    if (int(FPool.size()) >= FPoolSize) return false;
    FPool.push_back(AThread);
    return true;
}

int TIdSchedulerOfThreadPool::IdleThreadCount() const {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    return int(FPool.size());
}

void TIdSchedulerOfThreadPool::TerminateAllYarns() {
    TIdSchedulerOfThread::TerminateAllYarns();
    std::vector<TIdThreadWithTask*> idle;
    {
        std::lock_guard<std::mutex> lock(FThreadsLock);
        idle.swap(FPool);
    }
    for (TIdThreadWithTask* t : idle)
        t->Terminate();
}

} // namespace wyn
