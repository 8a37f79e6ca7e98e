#include "transport/wynIndy_IOHandler_IO_Engine.h"

#include <unistd.h>

#include <algorithm>

#include "transport/wynIndy_IOHandler_IO.h"

namespace wyn {

TwynIndy_IO_EngineThread::TwynIndy_IO_EngineThread(TwynIndy_IO_Engine* AEngine, int AIndex)
    : TIdThread(true, true, "Thread_IO " + std::to_string(AIndex)), FEngine(AEngine) {}

void TwynIndy_IO_EngineThread::Run() {
    try {
        if (!FEngine->Execute()) Terminate();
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
    for (int i = 0; i < Threads(); ++i) {
        FWorkers.push_back(std::make_unique<TwynIndy_IO_EngineThread>(this, i));
        FWorkers.back()->Start();
    }
}

void TwynIndy_IO_Engine::DropRecord(TwynIndy_IO_Operation* aRecord) {
    if (!aRecord) return;
    if (aRecord->State == ioAccept && aRecord->Op.Socket >= 0) close(aRecord->Op.Socket);
    if (aRecord->State == ioLinger && aRecord->Socket >= 0) close(aRecord->Socket);
    delete aRecord;
}

void TwynIndy_IO_Engine::Finalize() {
    if (!FCompletionPort) return;
    FStopListening = true;
    for (size_t i = 0; i < FWorkers.size(); ++i)
        FCompletionPort->Post(TCompletionPort::StopKey, nullptr);
    // Joined, never abandoned: a worker may be inside a task for a few moments more.
    for (auto& w : FWorkers)
        w->WaitFor();
    FWorkers.clear();
    // The work-operation threads may still settle a last task, which posts through the port.
    FWorkOps.reset();
    FCompletionPort->CancelAll();
    TCompletion c;
    while (FCompletionPort->Get(c, 0))
        DropRecord(reinterpret_cast<TwynIndy_IO_Operation*>(c.Op));
    FCompletionPort->Close();
    FCompletionPort.reset();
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
