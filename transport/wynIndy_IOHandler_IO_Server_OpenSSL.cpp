/*
 * Ties the completion-port engine to OpenSSL connections. The server handler creates the engine
 * and the set of listening sockets, and that set creates one TLS listening socket for a given
 * binding. A listening socket puts a new connection in pass-through first and, once accepted,
 * hands it to MakeTLSPeer, which attaches the shared options, context and relay and then a session
 * in memory mode. From then on the engine reaches the connection through the three small engine
 * overrides: its task, its yarn and its pending state.
 */
#include "transport/wynIndy_IOHandler_IO_Server_OpenSSL.h"

#include <thread>

#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdExceptions.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Engine

bool TwynIndy_IO_Engine_OpenSSL_IOCP::RunConnectionTask(TwynIndy_IOHandler_IO* aIOHandler) {
    // A null handler counts as a task that did not run. The two accessors below have no such test,
    // so their callers must pass a live handler.
    return aIOHandler && aIOHandler->ExecuteTask();
}

TIdYarn* TwynIndy_IO_Engine_OpenSSL_IOCP::ConnectionYarn(TwynIndy_IOHandler_IO* aIOHandler) {
    return aIOHandler->Yarn();
}

TwynIndy_IO_Pending* TwynIndy_IO_Engine_OpenSSL_IOCP::ConnectionPending(TwynIndy_IOHandler_IO* aIOHandler) {
    return aIOHandler->Pending();
}

// ---------------------------------------------------------------------------------------------------
// Listening sockets

TwynIndy_IO_ListeningSocket_OpenSSL::TwynIndy_IO_ListeningSocket_OpenSSL(
    TIdSocketHandle* ASocket, TIdCustomTCPServer* AServer, TwynIdServerIOHandlerIOOpenSSL* AIOHandler)
    : TwynIndy_IO_ListeningSocket(ASocket, AServer, AIOHandler), FSSLHandler(AIOHandler) {}

void TwynIndy_IO_ListeningSocket_OpenSSL::PrepareIOHandler(TwynIndy_IOHandler_IO* AIOHandler) {
    // A handler of another type passes through here unchanged; it is AcceptedIOHandler that
    // refuses it, by raising.
    if (auto* tls = dynamic_cast<TwynIndy_IOHandler_IO_OpenSSL*>(AIOHandler)) tls->SetPassThrough(true);
}

void TwynIndy_IO_ListeningSocket_OpenSSL::AcceptedIOHandler(TwynIndy_IOHandler_IO* AIOHandler) {
    auto* tls = dynamic_cast<TwynIndy_IOHandler_IO_OpenSSL*>(AIOHandler);
    if (!tls) throw Exception("Accept Error");
    FSSLHandler->MakeTLSPeer(*tls);
}

TwynIndy_IO_ListeningSockets_OpenSSL::TwynIndy_IO_ListeningSockets_OpenSSL(
    TIdCustomTCPServer* AServer, TwynIdServerIOHandlerIOOpenSSL* AIOHandler)
    : TwynIndy_IO_ListeningSockets(AServer, AIOHandler), FSSLHandler(AIOHandler) {}

TwynIndy_IO_ListeningSocket* TwynIndy_IO_ListeningSockets_OpenSSL::CreateItem(TIdSocketHandle* ASocket) {
    return new TwynIndy_IO_ListeningSocket_OpenSSL(ASocket, FServer, FSSLHandler);
}

// ---------------------------------------------------------------------------------------------------
// Server IO handler

std::unique_ptr<TwynIndy_IO_ListeningSockets> TwynIdServerIOHandlerIOOpenSSL::CreateListeningSockets() {
    // The cast gives null when FServer is not a TIdCustomTCPServer, and that null goes on to every
    // listening socket this set creates.
    return std::make_unique<TwynIndy_IO_ListeningSockets_OpenSSL>(dynamic_cast<TIdCustomTCPServer*>(FServer),
                                                                  this);
}

TIdIOHandler* TwynIdServerIOHandlerIOOpenSSL::MakeClientIOHandler(TIdYarn* AYarn) {
    // Held in a unique_ptr until the final release, so an exception while the options are copied
    // frees the handler instead of leaking it.
    std::unique_ptr<TwynIndy_IOHandler_IO> handler(CreateIOHandler(AYarn));
    if (auto* tls = dynamic_cast<TwynIndy_IOHandler_IO_OpenSSL*>(handler.get())) {
        tls->SetPassThrough(true);
        auto options = std::make_shared<TIdSSLOptions_Internal>();
        options->Assign(&SSLOptions());
        // This path gives the connection its own copy of the options and no context, whereas
        // MakeTLSPeer hands over the shared ones.
        tls->ShareServerState(std::move(options), nullptr, Relay());
    }
    return handler.release();
}

void TwynIdServerIOHandlerIOOpenSSL::MakeTLSPeer(TwynIndy_IOHandler_IO_OpenSSL& AHandler) {
    std::shared_ptr<TIdSSLCallbackRelay> relay = Relay();
    AHandler.ShareServerState(SharedOptions(), SharedContext(), relay);
    AHandler.SetIsPeer(true);
    auto* socket = new TIdSSLSocket(relay.get());
    socket->SetIO(true);
    // The three data callbacks capture this plain pointer and do not keep the handler alive, so
    // none of them may fire after the handler is gone.
    TwynIndy_IOHandler_IO_OpenSSL* handler = &AHandler;
    socket->OnSSLIO_HandShake = [handler](TObject* S, const TIdBytes& B) {
        handler->OnSSLIO_HandShake(S, B);
    };
    socket->OnSSLIO_Read = [handler](TObject* S, const TIdBytes& B) { handler->OnSSLIO_Read(S, B); };
    socket->OnSSLIO_Write = [handler](TObject* S, const TIdBytes& B) { handler->OnSSLIO_Write(S, B); };
    // The relay is captured as a shared_ptr, so it lives at least as long as this callback. The
    // socket's constructor above was given a bare pointer to the same relay.
    socket->OnALPNSelect = [relay](TObject* ASender, TStringList& aProtocols, std::string& aProtocol) {
        relay->RelayALPNSelect(ASender, aProtocols, aProtocol);
    };
    // Attached last, when the mode and all four callbacks are in place, so the handler never holds
    // a half-prepared session.
    AHandler.SetSSLSocket(socket);
}

// ---------------------------------------------------------------------------------------------------

std::unique_ptr<TwynIndy_IO_Engine> TwynIdServerIOHandlerOpenSSLIOCP::CreateEngine() {
    return std::make_unique<TwynIndy_IO_Engine_OpenSSL_IOCP>();
}

void TwynIdServerIOHandlerOpenSSLIOCP::ConfigureEngine(TwynIndy_IO_Engine& AEngine) {
    TwynIdServerIOHandlerIOOpenSSL::ConfigureEngine(AEngine);
    // An engine that is not based on the completion-port class keeps just the settings made by the
    // inherited step.
    if (auto* iocp = dynamic_cast<TwynIndy_IO_Engine_IOCP_Base*>(&AEngine)) {
        iocp->SetTimeOut(TimeOut());
        iocp->SetAcceptExMultiplier(AcceptExMultiplier());
    }
}

TwynIndy_IOHandler_IO* TwynIdServerIOHandlerOpenSSLIOCP::CreateIOHandler(TIdYarn* AYarn) {
    auto* handler = new TwynIndy_IOHandler_IO_OpenSSL_IOCP(nullptr, AYarn);
    handler->Listen(FServer, nullptr);
    return handler;
}

} // namespace wyn
