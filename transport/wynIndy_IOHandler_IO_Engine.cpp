#include "transport/wynIndy_IOHandler_IO_Engine.h"

#include <unistd.h>

#include <algorithm>

#include "transport/wynIndy_IOHandler_IO.h"

namespace wyn {

namespace {
// The engine worker this thread is, if any.
thread_local TwynIndy_IO_EngineThread* tWorker = nullptr;
} // namespace

TwynIndy_IO_EngineThread::TwynIndy_IO_EngineThread(TwynIndy_IO_Engine* AEngine, int AIndex, int aLane)
    : TIdThread(true, true, "Thread_IO " + std::to_string(AIndex)), FEngine(AEngine), FLane(aLane) {}

void TwynIndy_IO_EngineThread::Run() {
    tWorker = this;
    try {
        if (!FEngine->Execute()) {
            Terminate();
        } else if (FHandedOff) {
            // Its place is taken: after the task that waited, this thread is done.
            FLeft = true;
            Terminate();
        }
    } catch (const Exception&) {
        throw; // HandleRunException reports it
    } catch (const std::exception& e) {
        // A worker never dies of one connection's failure.
        if (FEngine->OnException) FEngine->OnException(this, e);
    }
}

bool TwynIndy_IO_EngineThread::HandleRunException(const Exception& AException) {
    if (FEngine->OnException) FEngine->OnException(this, AException);
    return true;
}

TwynIndy_IO_Engine::TwynIndy_IO_Engine(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

TwynIndy_IO_Engine::~TwynIndy_IO_Engine() {
    Finalize();
}

int32_t TwynIndy_IO_Engine::Threads() const {
    return std::clamp(FThreads, 1, 64);
}

void TwynIndy_IO_Engine::Initialize() {
    if (FCompletionPort) return;
    FStopListening = false;
    FCompletionPort = std::make_unique<TCompletionPort>(Threads());
    if (FWorkOpThreads > 0) FWorkOps = std::make_unique<TwynIndy_IO_WorkOpThreads>(FWorkOpThreads);
    std::lock_guard<std::mutex> lock(FWorkersLock);
    FNextWorker = 0;
    // One worker per lane of the port: a connection stays with the worker of its lane.
    for (int i = 0; i < Threads(); ++i)
        StartWorker(i % FCompletionPort->Lanes());
}

void TwynIndy_IO_Engine::StartWorker(int aLane) {
    FWorkers.push_back(std::make_unique<TwynIndy_IO_EngineThread>(this, FNextWorker++, aLane));
    FWorkers.back()->Start();
}

int TwynIndy_IO_Engine::CurrentLane() {
    return tWorker ? tWorker->Lane() : 0;
}

void TwynIndy_IO_Engine::HandOffCurrentWorker() {
    if (tWorker && !tWorker->HandedOff()) tWorker->Engine()->HandOff(tWorker);
}

void TwynIndy_IO_Engine::HandOff(TwynIndy_IO_EngineThread* aWorker) {
    std::lock_guard<std::mutex> lock(FWorkersLock);
    // Once stopping, Finalize has counted the workers it sends stop keys to.
    if (FStopListening) return;
    // Workers that left earlier are joined now (they have ended or are about to).
    for (auto it = FWorkers.begin(); it != FWorkers.end();)
        if ((*it)->Left()) {
            (*it)->WaitFor();
            it = FWorkers.erase(it);
        } else {
            ++it;
        }
    try {
        StartWorker(aWorker->Lane());
    } catch (const std::exception&) {
        // No thread to spare: this one waits as a worker, as it would have without the hand-off.
        if (!FWorkers.empty() && !FWorkers.back()->Started()) FWorkers.pop_back();
        return;
    }
    aWorker->SetHandedOff(true);
}

void TwynIndy_IO_Engine::DropRecord(TwynIndy_IO_Operation* aRecord) {
    if (!aRecord) return;
    if (aRecord->State == ioAccept && aRecord->Op.Socket >= 0) close(aRecord->Op.Socket);
    if (aRecord->State == ioLinger) {
        ReleaseLinger(aRecord);
        if (aRecord->Socket >= 0) close(aRecord->Socket);
    }
    delete aRecord;
}

void TwynIndy_IO_Engine::AdoptLinger(TwynIndy_IO_Operation* aRecord) {
    std::lock_guard<std::mutex> lock(FLingerLock);
    FLingering.insert(aRecord);
}

void TwynIndy_IO_Engine::ReleaseLinger(TwynIndy_IO_Operation* aRecord) {
    std::lock_guard<std::mutex> lock(FLingerLock);
    FLingering.erase(aRecord);
}

void TwynIndy_IO_Engine::Finalize() {
    if (!FCompletionPort) return;
    std::vector<std::unique_ptr<TwynIndy_IO_EngineThread>> workers;
    {
        std::lock_guard<std::mutex> lock(FWorkersLock);
        FStopListening = true;
        workers.swap(FWorkers);
    }
    // One stop key for each worker that will come back to the port; one that was handed off leaves
    // by itself once its task is done.
    for (auto& w : workers)
        if (!w->HandedOff()) FCompletionPort->Post(TCompletionPort::StopKey, nullptr, 0, w->Lane());
    // Joined, never abandoned: a worker may be inside a task for a few moments more.
    for (auto& w : workers)
        w->WaitFor();
    workers.clear();
    // The work-operation threads may still settle a last task, which posts through the port.
    FWorkOps.reset();
    FCompletionPort->CancelAll();
    TCompletion c;
    for (int lane = 0; lane < FCompletionPort->Lanes(); ++lane)
        while (FCompletionPort->Get(lane, c, 0))
            DropRecord(reinterpret_cast<TwynIndy_IO_Operation*>(c.Op));
    FCompletionPort->Close();
    FCompletionPort.reset();
    // Whatever still lingers has no worker and no port left to finish it.
    std::unordered_set<TwynIndy_IO_Operation*> left;
    {
        std::lock_guard<std::mutex> lock(FLingerLock);
        left.swap(FLingering);
    }
    for (TwynIndy_IO_Operation* record : left) {
        if (record->Socket >= 0) close(record->Socket);
        delete record;
    }
}

void TwynIndy_IO_Engine::SocketBeforeClose(TwynIndy_IOHandler_IO* aIOHandler, bool aDestroying) {
    if (!FCompletionPort || !aIOHandler->BindingAllocated()) return;
    const int fd = aIOHandler->Binding()->Handle();
    if (!aDestroying) {
        FCompletionPort->Cancel(fd);
        return;
    }
    for (TCompletionOp* op : FCompletionPort->Forget(fd))
        DropRecord(reinterpret_cast<TwynIndy_IO_Operation*>(op));
}

} // namespace wyn
