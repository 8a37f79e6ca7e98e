#include "transport/wynIndy_IOHandler_IO.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdStack.h"
#include "transport/wynIndy_IOHandler_IO_Engine.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {

bool WaitToWrite(int aFd, int aIdleMs) {
    // A reader that keeps up makes room within a moment: only a longer wait costs a new worker.
    pollfd first{aFd, POLLOUT, 0};
    if (poll(&first, 1, std::min(aIdleMs, 2)) > 0) return true;
    TwynIndy_IO_Engine::HandOffCurrentWorker();
    using clock = std::chrono::steady_clock;
    // What the socket holds that the peer has not acknowledged: it shrinks as the peer reads.
    int queued = 0;
    const bool counted = ioctl(aFd, SIOCOUTQ, &queued) == 0;
    const auto giveUp = clock::now() + std::chrono::milliseconds(aIdleMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{aFd, POLLOUT, 0};
        // A slice at a time: the kernel signals room only once a good part of the buffer is free,
        // which a slow reader may take far longer than the time-out to free.
        const int ready = poll(&p, 1, int(std::min<long long>(left, 100)));
        if (ready > 0) return true; // room, or an error the next send reports
        if (ready < 0 && errno != EINTR) return false;
        int now = 0;
        if (counted && ioctl(aFd, SIOCOUTQ, &now) == 0 && now < queued) return true;
    }
}

TwynIndy_IOHandler_IO::TwynIndy_IOHandler_IO(TComponent* AOwner, TIdYarn* aYarn)
    : TIdIOHandlerSocket(AOwner), FYarn(aYarn) {}

TwynIndy_IOHandler_IO::~TwynIndy_IOHandler_IO() {
    // The engine forgets the socket before it closes, so no signal comes for a reused descriptor.
    if (FEngine) FEngine->SocketBeforeClose(this, true);
}

TwynIndy_IO_Pending* TwynIndy_IOHandler_IO::Pending() {
    if (!FPending) FPending = std::make_unique<TwynIndy_IO_Pending>();
    return FPending.get();
}

const std::string& TwynIndy_IOHandler_IO::Guid() {
    if (FGuid.empty()) FGuid = NewGuidToken();
    return FGuid;
}

void TwynIndy_IOHandler_IO::ConnectSocket() {
    throw EIdException("An IO-mode connection is accepted, never connected.");
}

void TwynIndy_IOHandler_IO::Open() {
    TIdIOHandlerSocket::Open();
    Binding()->SetIO(true);
}

bool TwynIndy_IOHandler_IO::Accept() {
    Binding()->SetIO(true);
    Binding()->Reset(true);
    if (FSocket < 0) return false;
    Binding()->SetHandle(FSocket);
    Binding()->SetServerSide(true);
    Binding()->UpdateBindingLocal();
    Binding()->UpdateBindingPeer();
    FAccepted = true;
    return true;
}

void TwynIndy_IOHandler_IO::Close() {
    if (FEngine) {
        FEngine->SocketBeforeClose(this);
        // A server-side close drains what the peer still sends before the socket goes; the engine
        // does that without holding this worker, so a burst of closes cannot stall the others.
        if (BindingAllocated() && Binding()->ServerSide() && FEngine->LingerClose(Binding()->Handle()))
            Binding()->SetHandle(Id_INVALID_SOCKET);
    }
    TIdIOHandlerSocket::Close();
    FDisconnected = true;
}

bool TwynIndy_IOHandler_IO::Readable(int) {
    return !FDisconnected.load() && FPendingRead.load();
}

void TwynIndy_IOHandler_IO::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    if (!FClosedGracefully) {
        FDisconnected = !BindingAllocated();
    } else if (BindingAllocated()) {
        Close();
        DoStatus(hsDisconnected);
        FDisconnected = true;
    }
    if (FDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()) && ARaiseExceptionIfDisconnected) {
        DoReleaseYarn();
        throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    }
}

void TwynIndy_IOHandler_IO::DoReleaseYarn() {
    Pending()->AddState(ioShutdown);
}

bool TwynIndy_IOHandler_IO::ExecuteTask() {
    struct TPendingRead {
        std::atomic<bool>& Flag;
        explicit TPendingRead(std::atomic<bool>& f) : Flag(f) { Flag = true; }
        ~TPendingRead() { Flag = false; }
    } pending(FPendingRead);
    try {
        auto* yarn = dynamic_cast<TIdYarnOfIO*>(FYarn);
        return yarn && yarn->ExecuteTask();
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------

void TwynIndy_IOHandler_IO_IOCP::Listen(TObject* aServer, TIdSocketHandle* aSocket) {
    FServer = aServer;
    FListenSocket = aSocket;
}

void TwynIndy_IOHandler_IO_IOCP::AfterAccept() {
    TwynIndy_IOHandler_IO::AfterAccept();
    timeval tv{FReadTimeout, 0};
    setsockopt(Binding()->Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int TwynIndy_IOHandler_IO_IOCP::ReadDataFromSource(TIdBytes& VBuffer) {
    for (;;) {
        const int n = GStack().WSRecv(Binding()->Handle(), VBuffer.data(), VBuffer.size());
        if (n > 0) {
            // A full buffer may leave more behind: the next read of this signal takes it.
            if (size_t(n) < VBuffer.size()) FPendingRead = false;
            return n;
        }
        if (n == 0) {
            FPendingRead = false;
            FClosedGracefully = true;
            CheckForDisconnect(true, true);
            return 0;
        }
        const int err = GStack().WSGetLastError();
        if (err == Id_WSAEINTR) continue;
        FPendingRead = false;
        if (err == Id_WSAEWOULDBLOCK || err == Id_WSAEINPROGRESS) return n;
        TIdStack::RaiseSocketError(err);
    }
}

int TwynIndy_IOHandler_IO_IOCP::WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) {
    const int budget = FWriteTimeout > 0 ? FWriteTimeout : 10000;
    for (;;) {
        const int n = GStack().WSSend(Binding()->Handle(), ABuffer.data() + AOffset, size_t(ALength));
        if (n >= 0) return n;
        const int err = GStack().WSGetLastError();
        if (err == Id_WSAEINTR) continue;
        if (err == Id_WSAENETRESET || err == Id_WSAECONNABORTED || err == Id_WSAECONNRESET) {
            FClosedGracefully = true;
            CheckForDisconnect(true, true);
            return 0;
        }
        if (err != Id_WSAEWOULDBLOCK) TIdStack::RaiseSocketError(err);
        // The socket's buffer is full: wait for the peer to read rather than cut the answer short.
        if (!WaitToWrite(Binding()->Handle(), budget)) TIdStack::RaiseSocketError(Id_WSAEWOULDBLOCK);
    }
}

} // namespace wyn
