#include "foundation/wynTCP_Client.h"

#include <chrono>

#include "platform/net/IdExceptions.h"
#include "platform/rtl/Threads.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Read thread

namespace {

// How long one cycle waits for data on the socket, in ms.
constexpr int kReadWaitMS = 10;

} // namespace

TwynTCPReadThread::TwynTCPReadThread(TwynIdTCPClient* aClient, TwynTCPMode aTCPMode)
    : TwynIdThread(true, true, {}), FClient(aClient), FTCPMode(aTCPMode) {}

void TwynTCPReadThread::Terminate() {
    if (FTCPMode.load() == tcpmCommands || FExecuted.load()) TwynIdThread::Terminate();
}

void TwynTCPReadThread::ForceTerminate() {
    FReadSocket.store(false);
    TwynIdThread::Terminate();
}

void TwynTCPReadThread::DoReadMessage() {
    if (!OnReadMessage) return;
    SetIsExecuting(true);
    try {
        OnReadMessage(this);
    } catch (...) {
        SetIsExecuting(false);
        throw;
    }
    SetIsExecuting(false);
}

void TwynTCPReadThread::DoReadException(const Exception& E) {
    if (!OnReadException) return;
    SetIsExecuting(true);
    try {
        OnReadException(E);
    } catch (...) {
        SetIsExecuting(false);
        throw;
    }
    SetIsExecuting(false);
}

void TwynTCPReadThread::Run() {
    TwynIdThread::Run();
    FExecuted.store(true);
    try {
        if (!Terminated() && OnReadThread) OnReadThread(this);
        // Announce the read before looking at the switch: whoever turns it off and then sees FReading
        // false knows that this cycle will not touch the socket.
        FReading.store(true);
        if (!FReadSocket.load()) {
            FReading.store(false);
            TThread::Sleep(1);
            return;
        }
        ReadCycle();
        FReading.store(false);
    } catch (const EIdSilentException& e) {
        FReading.store(false);
        Failed(e);
        // The peer has gone: in tcpmDefault this ends the thread.
        if (FTCPMode.load() == tcpmDefault) throw;
    } catch (const Exception& e) {
        FReading.store(false);
        Failed(e);
    } catch (...) {
        FReading.store(false);
        throw;
    }
}

void TwynTCPReadThread::ReadCycle() {
    TIdIOHandler* io = FClient->IOHandler();
    // The wait runs without the client lock: other threads (Connected, the owner's writers) must not
    // queue behind a poll. The handler's own read lock keeps two readers apart, and Disconnect takes
    // this thread off the socket before it closes it.
    if (!Terminated() && io && io->InputBufferIsEmpty()) io->CheckForDataOnSource(kReadWaitMS);
    if (!Terminated() && io && !io->InputBufferIsEmpty()) DoReadMessage();
    if (Terminated()) return;
    FClient->CheckForGracefulDisconnect(true);
}

void TwynTCPReadThread::Failed(const Exception& E) {
    if (FTCPMode.load() == tcpmCommands)
        FReadSocket.store(false);
    else if (!Terminated())
        TwynIdThread::Terminate();
    DoReadException(E);
}

// ---------------------------------------------------------------------------------------------------
// Client

TwynIdTCPClient::TwynIdTCPClient(TComponent* AOwner)
    : TIdTCPClient(AOwner), FCS(std::make_unique<TwynCriticalSection>()) {}

TwynIdTCPClient::~TwynIdTCPClient() {
    // Normally done by BeforeDestruction already; a plain delete still must not leave a thread behind.
    ReleaseReadThread();
    FCS.reset();
}

void TwynIdTCPClient::BeforeDestruction() {
    ReleaseReadThread();
    TIdTCPClient::BeforeDestruction();
}

namespace {

bool OnThreadItself(TwynTCPReadThread* aThread) {
    return aThread->IsCurrentThread() || TThread::CurrentThread() == aThread;
}

} // namespace

void TwynIdTCPClient::ReleaseReadThread() {
    TwynTCPReadThread* thread = FTCPRead;
    if (!thread) return;
    thread->ForceTerminate();
    // FreeTimerThread alone would not wait for a thread inside an event handler, and that handler may
    // still be reaching for this client: wait for the end unless this is the thread itself.
    if (!OnThreadItself(thread) && !thread->FreeOnTerminate()) thread->WaitFor();
    FreeTimerThread(FTCPRead);
}

TwynTCPReadThread* TwynIdTCPClient::TCPRead() {
    TwynLockHold hold(*this);
    if (!FTCPRead) {
        // Made suspended and started once wired, so that the first cycle sees the events.
        auto* thread = new TwynTCPReadThread(this, FTCPMode);
        thread->OnReadMessage = [this](TObject*) { DoRead(); };
        thread->OnReadException = [this](const Exception& E) { DoReadException(E); };
        thread->OnReadThread = [this](TObject*) { DoThread(); };
        FTCPRead = thread;
        thread->Start();
    }
    return FTCPRead;
}

void TwynIdTCPClient::DoThread() {
    if (OnThread) OnThread(this);
}

void TwynIdTCPClient::DoRead() {
    if (OnRead) OnRead(this);
}

void TwynIdTCPClient::DoReadException(const Exception& E) {
    if (OnReadException) OnReadException(E);
}

void TwynIdTCPClient::DoEnterCS() {
    if (FCS) FCS->Acquire();
}

void TwynIdTCPClient::DoLeaveCS() {
    if (FCS) FCS->Release();
}

void TwynIdTCPClient::Connect() {
    if (FTCPMode == tcpmCommands) {
        TIdTCPClient::Connect();
        TCPRead()->SetReadSocket(true);
        return;
    }
    // The old thread must be off the socket before the handler opens the next connection.
    ReleaseReadThread();
    TIdTCPClient::Connect();
    try {
        TCPRead()->SetReadSocket(true);
    } catch (const Exception&) {
        Disconnect(true);
    }
}

bool TwynIdTCPClient::Connected() {
    TwynLockHold hold(*this);
    return TIdTCPClient::Connected();
}

void TwynIdTCPClient::StopReadThread() {
    TwynTCPReadThread* thread = FTCPRead;
    if (!thread) return;
    bool onItself = OnThreadItself(thread);
    if (FTCPMode == tcpmCommands) {
        thread->SetReadSocket(false);
        if (!onItself) WaitDraining([thread] { return !thread->Reading(); }, std::chrono::milliseconds(-1));
        return;
    }
    thread->ForceTerminate();
    // A self-freeing thread is no longer ours to wait for; it has been told to stop.
    if (!onItself && !thread->FreeOnTerminate()) thread->WaitFor();
}

void TwynIdTCPClient::Disconnect(bool ANotifyPeer) {
    StopReadThread();
    TIdTCPClient::Disconnect(ANotifyPeer);
    if (IOHandler() && !IOHandler()->InputBufferIsEmpty()) IOHandler()->InputBuffer().Clear();
}

} // namespace wyn
