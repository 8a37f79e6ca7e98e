/*
 * Runs connection tasks on a fixed set of threads, each with its own queue. The pool picks a
 * thread at random the first time it sees a yarn and stores the index in the yarn, so later work
 * for that connection lands in the same queue and is run one task at a time, in order. Termination
 * is checked under the queue lock, and what is still queued then is not run.
 */
#include "transport/wynIndy_IOHandler_IO_WorkOpThread.h"

#include "transport/wynIndy_IOHandler_IO.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {

TwynIndy_IO_WorkOpThread::TwynIndy_IO_WorkOpThread(const std::string& AName) : TIdThread(true, true, AName) {}

void TwynIndy_IO_WorkOpThread::AddWorkOp(TwynIndy_IOHandler_IO* aIOHandler) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (Terminated()) return;
        FWorkOpList.push_back(aIOHandler);
    }
    FWork.notify_one();
}

size_t TwynIndy_IO_WorkOpThread::QueuedCount() {
    std::lock_guard<std::mutex> lock(FLock);
    return FWorkOpList.size();
}

void TwynIndy_IO_WorkOpThread::TerminatedSet() {
    TIdThread::TerminatedSet();
    // Notifying under the lock keeps the wake-up from falling between a worker's test of the
    // condition and its sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(FLock);
    FWork.notify_all();
}

void TwynIndy_IO_WorkOpThread::Run() {
    TwynIndy_IOHandler_IO* handler = nullptr;
    {
        std::unique_lock<std::mutex> lock(FLock);
        FWork.wait(lock, [&] { return Terminated() || !FWorkOpList.empty(); });
        if (Terminated()) return;
        // The handler stays at the front while its task runs, so QueuedCount includes the running
        // task.
        handler = FWorkOpList.front();
    }
    bool result = false;
    try {
        result = handler->ExecuteTask();
        if (OnExecuteTask) OnExecuteTask(this, handler, result);
    } catch (const Exception&) {
        // The worker outlives any one task: it drops the failed task from its list and takes the next.
    }
    std::lock_guard<std::mutex> lock(FLock);
    // One entry goes per run. A handler queued twice keeps its second entry and runs again.
    for (auto it = FWorkOpList.begin(); it != FWorkOpList.end(); ++it)
        if (*it == handler) {
            FWorkOpList.erase(it);
            break;
        }
}

TwynIndy_IO_WorkOpThreads::TwynIndy_IO_WorkOpThreads(int32_t aThreads) {
    for (int32_t i = 0; i < aThreads; ++i) {
        FThreads.push_back(std::make_unique<TwynIndy_IO_WorkOpThread>("Thread WorkOp " + std::to_string(i)));
        // Hooked up before Start, so the thread never runs without it. The pool's own event is
        // looked up at call time and can be set later.
        FThreads.back()->OnExecuteTask = [this](TObject* Sender, TwynIndy_IOHandler_IO* h, bool r) {
            if (OnExecuteTask) OnExecuteTask(Sender, h, r);
        };
        FThreads.back()->Start();
    }
}

TwynIndy_IO_WorkOpThreads::~TwynIndy_IO_WorkOpThreads() {
    Terminate();
    while (!FThreads.empty()) {
        FThreads.back()->WaitFor();
        FThreads.pop_back();
    }
}

void TwynIndy_IO_WorkOpThreads::Terminate() {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
    for (auto& t : FThreads)
        if (!t->Terminated()) t->Terminate();
}

void TwynIndy_IO_WorkOpThreads::AddWorkOp(TwynIndy_IOHandler_IO* aIOHandler) {
    TwynIndy_IO_WorkOpThread* thread = nullptr;
    {
        // Also guards FRandom and makes the test and setting of the thread index one step, so two
        // signals at once cannot pin a yarn twice.
        std::lock_guard<std::mutex> lock(FLock);
        if (FTerminated || FThreads.empty()) return;
        auto* yarn = dynamic_cast<TIdYarnOfIO*>(aIOHandler->Yarn());
        if (!yarn) return;
        if (yarn->ThreadId() < 0)
            yarn->SetThreadId(
                std::uniform_int_distribution<int32_t>(0, int32_t(FThreads.size()) - 1)(FRandom));
        thread = FThreads[size_t(yarn->ThreadId())].get();
    }
    thread->AddWorkOp(aIOHandler);
}

} // namespace wyn
