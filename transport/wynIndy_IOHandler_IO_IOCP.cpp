#include "transport/wynIndy_IOHandler_IO_IOCP.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynIndy_IOHandler_IO.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {

TwynIndy_IO_Engine_IOCP_Base::TwynIndy_IO_Engine_IOCP_Base(TComponent* AOwner) : TwynIndy_IO_Engine(AOwner) {}

void TwynIndy_IO_Engine_IOCP_Base::Initialize() {
    const bool fresh = !Initialized();
    TwynIndy_IO_Engine::Initialize();
    if (fresh && FWorkOps)
        FWorkOps->OnExecuteTask = [this](TObject*, TwynIndy_IOHandler_IO* aIOHandler, bool aResult) {
            TwynIndy_IO_Operation record;
            record.IOHandler = aIOHandler;
            record.Yarn = ConnectionYarn(aIOHandler);
            record.Pending = ConnectionPending(aIOHandler);
            record.State = ioRead;
            try {
                SettleRead(record, aResult);
            } catch (const Exception& e) {
                if (OnException) OnException(nullptr, e);
            }
        };
}

void TwynIndy_IO_Engine_IOCP_Base::ListenSocket(TwynIndy_IO_ListeningSocket* aSocket) {
    const int fd = aSocket->Socket()->Handle();
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) RaiseLastOSError();
    FCompletionPort->Associate(fd, uintptr_t(fd));
    for (int i = 0; i < Threads() * AcceptExMultiplier(); ++i)
        DoHandleIOCP_PostAccept(aSocket);
}

void TwynIndy_IO_Engine_IOCP_Base::DoHandleIOCP_PostAccept(TwynIndy_IO_ListeningSocket* aListeningSocket) {
    auto* record = new TwynIndy_IO_Operation;
    record->State = ioAccept;
    record->ListenSocket = aListeningSocket;
    try {
        FCompletionPort->PostAccept(aListeningSocket->Socket()->Handle(), &record->Op);
    } catch (const EOSError& e) {
        delete record;
        throw EIdSilentException(Format("Accept Error %d", {int(e.ErrorCode)}));
    }
}

bool TwynIndy_IO_Engine_IOCP_Base::Execute() {
    TCompletion c;
    if (!FCompletionPort->Get(CurrentLane(), c, -1)) return true;
    auto* record = reinterpret_cast<TwynIndy_IO_Operation*>(c.Op);
    if (c.Key == TCompletionPort::StopKey) {
        DropRecord(record);
        return false;
    }
    if (!record) return true;
    if (record->State == ioLinger) {
        Linger(std::unique_ptr<TwynIndy_IO_Operation>(record));
        return true;
    }
    if (FStopListening) {
        DropRecord(record);
        return true;
    }
    std::unique_ptr<TwynIndy_IO_Operation> owned(record);
    if (record->State == ioAccept) {
        // Every accept that completes gets its replacement, or the listener would run out of them.
        if (!c.Success) {
            DoHandleIOCP_PostAccept(record->ListenSocket);
            return true;
        }
        std::exception_ptr replacement;
        try {
            DoHandleIOCP_PostAccept(record->ListenSocket);
        } catch (...) {
            replacement = std::current_exception();
        }
        DoHandleIOCP_Accept(*record);
        DoHandleIOCP_WaitData(*record);
        if (replacement) std::rethrow_exception(replacement);
        return true;
    }
    bool ok = false;
    try {
        ok = c.Success && DoHandleIOCP_Read(*record);
    } catch (...) {
        SettleRead(*record, false);
        throw;
    }
    // With work-operation threads the pool settles the read once the task has run.
    if (!ok || !FWorkOps) SettleRead(*record, ok, &owned);
    return true;
}

void TwynIndy_IO_Engine_IOCP_Base::DoHandleIOCP_Accept(TwynIndy_IO_Operation& aRecord) {
    const int socket = aRecord.Op.Socket;
    TwynIndy_IO_Connection connection = aRecord.ListenSocket->NewConnection(socket);
    aRecord.IOHandler = connection.IOHandler;
    aRecord.Yarn = connection.Yarn;
    aRecord.Pending = connection.Pending;
    aRecord.Socket = socket;
    if (!connection.IOHandler) return; // the listening socket closed the socket when it failed
    connection.IOHandler->SetEngine(this);
    FCompletionPort->Associate(socket, uintptr_t(socket));
}

bool TwynIndy_IO_Engine_IOCP_Base::DoHandleIOCP_Read(TwynIndy_IO_Operation& aRecord) {
    if (!aRecord.IOHandler || !aRecord.IOHandler->BindingAllocated()) return false;
    // A deadline serves one wait: once it has fired the task sets the next one, or there is none (a
    // protocol that took the connection over and knows nothing of it is woken once, not every tick).
    if (aRecord.Op.Error == ETIMEDOUT)
        aRecord.IOHandler->SetReadDeadline(std::chrono::steady_clock::time_point::max());
    if (!FWorkOps) return RunConnectionTask(aRecord.IOHandler);
    FWorkOps->AddWorkOp(aRecord.IOHandler);
    return true;
}

void TwynIndy_IO_Engine_IOCP_Base::DoHandleIOCP_WaitData(TwynIndy_IO_Operation& aRecord,
                                                         std::unique_ptr<TwynIndy_IO_Operation>* aSpare) {
    TwynIndy_IOHandler_IO* handler = aRecord.IOHandler;
    if (!handler) return;
    TwynIndy_IO_Pending* pending = aRecord.Pending;
    if (!handler->BindingAllocated()) {
        // Closed during its task: nothing more will signal, so the connection ends here.
        pending->AddState(ioShutdown);
        if (pending->Count() == 0) DoHandleIOCP_EndConnection(aRecord);
        return;
    }
    if (!pending->AddState(ioRead)) {
        if (pending->Shutdown() && pending->Count() == 0) DoHandleIOCP_EndConnection(aRecord);
        return;
    }
    // The record of the read just handled serves the next one: no allocation per message.
    std::unique_ptr<TwynIndy_IO_Operation> record(
        aSpare && aSpare->get() == &aRecord ? aSpare->release() : new TwynIndy_IO_Operation(aRecord));
    record->Op = {};
    record->State = ioRead;
    record->Socket = handler->Binding()->Handle();
    try {
        FCompletionPort->PostReadReady(record->Socket, &record->Op, handler->ReadDeadline());
    } catch (const EOSError& e) {
        pending->RemoveState(ioRead);
        pending->AddState(ioShutdown);
        // Ended before the record goes: it may be aRecord itself.
        DoHandleIOCP_EndConnection(*record);
        throw EIdSilentException(Format("DoHandleIOCP_WaitData %d", {int(e.ErrorCode)}));
    }
    // The port has it now; its completion hands it back.
    record.release();
}

void TwynIndy_IO_Engine_IOCP_Base::SettleRead(TwynIndy_IO_Operation& aRecord, bool aOk,
                                              std::unique_ptr<TwynIndy_IO_Operation>* aSpare) {
    if (!aRecord.Pending) return;
    if (!aOk) aRecord.Pending->AddState(ioShutdown);
    if (aRecord.Pending->WhatToDoNext(ioRead) == iomWaitData)
        DoHandleIOCP_WaitData(aRecord, aSpare);
    else
        DoHandleIOCP_EndConnection(aRecord);
}

void TwynIndy_IO_Engine_IOCP_Base::DoHandleIOCP_EndConnection(TwynIndy_IO_Operation& aRecord) {
    TIdYarn* yarn = aRecord.Yarn;
    if (!yarn) return;
    // The release frees the yarn with its context, connection and IO handler.
    aRecord.IOHandler = nullptr;
    aRecord.Pending = nullptr;
    if (OnReleaseYarn)
        OnReleaseYarn(this, yarn);
    else if (auto* ioYarn = dynamic_cast<TIdYarnOfIO*>(yarn))
        ioYarn->Scheduler()->ReleaseYarn(yarn);
}

bool TwynIndy_IO_Engine_IOCP_Base::LingerClose(int aSocket) {
    if (!FCompletionPort || FStopListening || aSocket < 0) return false;
    // A linger record could only have come from the process-wide value; this socket closes gracefully.
    linger off{};
    setsockopt(aSocket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    // Not connected any more (reset by the peer): nothing to drain, the caller just closes.
    if (shutdown(aSocket, SHUT_WR) != 0) return false;
    auto record = std::make_unique<TwynIndy_IO_Operation>();
    record->State = ioLinger;
    record->Socket = aSocket;
    record->Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IdServerCloseDrainMS);
    // Owned by the engine before it is posted: a worker may finish it at once.
    AdoptLinger(record.get());
    try {
        FCompletionPort->Associate(aSocket, uintptr_t(aSocket));
        FCompletionPort->PostReadReady(aSocket, &record->Op, record->Deadline);
    } catch (const Exception&) {
        FCompletionPort->Forget(aSocket);
        ReleaseLinger(record.get());
        return false;
    }
    record.release();
    return true;
}

void TwynIndy_IO_Engine_IOCP_Base::Linger(std::unique_ptr<TwynIndy_IO_Operation> aRecord) {
    const int fd = aRecord->Socket;
    // ETIMEDOUT: the time is over; ECANCELED: the engine stops (the port has forgotten the socket).
    bool done = FStopListening || aRecord->Op.Error != 0;
    char sink[16 * 1024];
    while (!done) {
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            aRecord->Drained += size_t(n);
            done = aRecord->Drained >= IdServerCloseDrainBytes;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        done = true; // the peer's end of stream, or a reset
    }
    if (!done && std::chrono::steady_clock::now() < aRecord->Deadline) {
        aRecord->Op = {};
        try {
            FCompletionPort->PostReadReady(fd, &aRecord->Op, aRecord->Deadline);
            aRecord.release();
            return;
        } catch (const Exception&) {
            // No more waiting for the peer: the socket is closed now instead.
        }
    }
    ReleaseLinger(aRecord.get());
    FCompletionPort->Forget(fd);
    close(fd);
}

bool TwynIndy_IO_Engine_IOCP_Base::ExecuteTask(TwynIndy_IOHandler_IO* aIOHandler) {
    try {
        return RunConnectionTask(aIOHandler);
    } catch (const Exception& e) {
        if (OnException) OnException(nullptr, e);
        return false;
    }
}

bool TwynIndy_IO_Engine_IOCP::RunConnectionTask(TwynIndy_IOHandler_IO* aIOHandler) {
    return aIOHandler && aIOHandler->ExecuteTask();
}

TIdYarn* TwynIndy_IO_Engine_IOCP::ConnectionYarn(TwynIndy_IOHandler_IO* aIOHandler) {
    return aIOHandler->Yarn();
}

TwynIndy_IO_Pending* TwynIndy_IO_Engine_IOCP::ConnectionPending(TwynIndy_IOHandler_IO* aIOHandler) {
    return aIOHandler->Pending();
}

} // namespace wyn
