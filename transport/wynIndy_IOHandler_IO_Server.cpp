/*
 * Turns accepted sockets into server connections, by two routes. On the engine route, each
 * listening binding gets one list item, and its NewConnection pairs the accepted descriptor with a
 * yarn and a handler, then passes both to the server's AcceptConnection. On the listener-thread
 * route, Accept waits for and accepts the socket itself and returns the prepared handler. Both
 * routes get their handler from CreateIOHandler and open it, give it the socket and call Accept
 * before AfterAccept.
 */
#include "transport/wynIndy_IOHandler_IO_Server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdExceptions.h"
#include "transport/wynIndy_IOHandler_IO_IOCP.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Listening sockets

TwynIndy_IO_ListeningSocket::TwynIndy_IO_ListeningSocket(TIdSocketHandle* ASocket,
                                                         TIdCustomTCPServer* AServer,
                                                         IwynIndy_IO_ConnectionMaker* AIOHandler)
    : FSocket(ASocket), FServer(AServer), FIOHandler(AIOHandler) {}

std::string TwynIndy_IO_ListeningSocket::GetID() const {
    return FSocket ? std::to_string(FSocket->Handle()) : std::string();
}

// Takes over AHandle: the returns here leave it closed or in the server's hands, and an empty
// result means there is no connection to run. The lock spans the whole setup, so one listening
// socket prepares one connection at a time.
TwynIndy_IO_Connection TwynIndy_IO_ListeningSocket::NewConnection(int AHandle) {
    std::lock_guard<std::mutex> lock(FCS);
    TIdScheduler* scheduler = FServer ? FServer->Scheduler() : nullptr;
    if (!scheduler) {
        close(AHandle);
        return {};
    }
    TIdYarn* yarn = scheduler->AcquireYarn();
    TwynIndy_IOHandler_IO* handler = nullptr;
    try {
        handler = FIOHandler->CreateIOHandler(yarn);
        handler->SetIO(true);
        PrepareIOHandler(handler);
        handler->SetSocket(AHandle);
        handler->Open();
        // A refusal is raised as an exception so that it shares the undo path below with real
        // failures.
        if (!handler->Accept()) throw Exception("Accept Error");
        handler->AfterAccept();
        AcceptedIOHandler(handler);
    } catch (const Exception&) {
        // Undo all of it, the accepted socket included (closed by the handler once it adopted it).
        const bool adopted = handler && handler->BindingAllocated();
        delete handler;
        // The adopted flag was read before the delete. Closing an adopted descriptor again could
        // hit an unrelated socket that has since been given the same number.
        if (!adopted) close(AHandle);
        scheduler->TerminateYarn(yarn);
        return {};
    }
    // Fetched before AcceptConnection, which may free the handler; after a refusal neither pointer
    // may be used.
    TwynIndy_IO_Pending* pending = handler->Pending();
    try {
        // Over the limit, or failing, AcceptConnection frees the handler (closing the socket) and
        // the yarn itself.
        if (!FServer->AcceptConnection(handler, yarn)) return {};
    } catch (const Exception&) {
        return {};
    }
    return {handler, yarn, pending};
}

TwynIndy_IO_ListeningSockets::TwynIndy_IO_ListeningSockets(TIdCustomTCPServer* AServer,
                                                           IwynIndy_IO_ConnectionMaker* AIOHandler)
    : FServer(AServer), FIOHandler(AIOHandler) {
    SetOwnObjects(true);
}

TwynIndy_IO_ListeningSocket* TwynIndy_IO_ListeningSockets::CreateItem(TIdSocketHandle* ASocket) {
    return new TwynIndy_IO_ListeningSocket(ASocket, FServer, FIOHandler);
}

// The key must match GetID: descriptor 7 is found as "7".
TwynIndy_IO_ListeningSocket* TwynIndy_IO_ListeningSockets::GetSocket(TIdSocketHandle* ASocket) {
    return static_cast<TwynIndy_IO_ListeningSocket*>(GetItem(std::to_string(ASocket->Handle())));
}

// Search and insertion share one lock, so adding the same handle twice gives back the first item
// instead of a duplicate.
TwynIndy_IO_ListeningSocket* TwynIndy_IO_ListeningSockets::AddSocket(TIdSocketHandle* ASocket) {
    LockList();
    try {
        TwynIndy_IO_ListeningSocket* item = GetSocket(ASocket);
        if (!item) {
            item = CreateItem(ASocket);
            AddItem(item);
        }
        UnlockList();
        return item;
    } catch (...) {
        UnlockList();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------
// Server IO handler

TIdIOHandler* TwynIdServerIOHandlerIO::MakeClientIOHandler(TIdYarn* AYarn) {
    return CreateIOHandler(AYarn);
}

TIdIOHandler* TwynIdServerIOHandlerIO::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                              TIdYarn* AYarn) {
    std::unique_ptr<TwynIndy_IOHandler_IO> handler(CreateIOHandler(AYarn));
    handler->Open();
    while (!AListenerThread || !AListenerThread->Stopped()) {
        // The bounded wait lets the loop notice a stopped listener thread even when no client
        // arrives.
        if (!ASocket->Select(250)) continue;
        // Both flags take effect with the accept itself, leaving no moment when the descriptor
        // blocks or could be inherited by a started program.
        const int s = accept4(ASocket->Handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) continue;
        handler->SetSocket(s);
        if (!handler->Accept()) {
            close(s);
            return nullptr;
        }
        handler->AfterAccept();
        return handler.release();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------

std::unique_ptr<TwynIndy_IO_Engine> TwynIdServerIOHandlerIOCP::CreateEngine() {
    return std::make_unique<TwynIndy_IO_Engine_IOCP>();
}

// Engine() calls this once, between creation and Initialize, so values set later do not reach an
// engine already made.
void TwynIdServerIOHandlerIOCP::ConfigureEngine(TwynIndy_IO_Engine& AEngine) {
    TwynIdServerIOHandlerIO::ConfigureEngine(AEngine);
    if (auto* iocp = dynamic_cast<TwynIndy_IO_Engine_IOCP_Base*>(&AEngine)) {
        iocp->SetTimeOut(TimeOut());
        iocp->SetAcceptExMultiplier(AcceptExMultiplier());
    }
}

// The handler has no owner component, so the caller must free it or pass it on.
TwynIndy_IOHandler_IO* TwynIdServerIOHandlerIOCP::CreateIOHandler(TIdYarn* AYarn) {
    auto* handler = new TwynIndy_IOHandler_IO_IOCP(nullptr, AYarn);
    handler->Listen(FServer, nullptr);
    return handler;
}

} // namespace wyn
