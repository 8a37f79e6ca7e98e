#include "platform/net/IdServerIOHandlerStack.h"

#include <memory>

#include "platform/net/IdThread.h"

namespace wyn {

namespace {
// How long one wait for a pending connection lasts before the listener's stop is looked at again.
constexpr int kAcceptWaitMS = 250;
} // namespace

TIdIOHandlerSocket* TIdServerIOHandlerSocket::NewSocketHandler() {
    return new TIdIOHandlerStack(nullptr);
}

TIdIOHandler* TIdServerIOHandlerSocket::MakeClientIOHandler(TIdYarn* /*AYarn*/) {
    return NewSocketHandler();
}

TIdIOHandler* TIdServerIOHandlerSocket::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                               TIdYarn* /*AYarn*/) {
    if (!ASocket) return nullptr;
    std::unique_ptr<TIdIOHandlerSocket, FreeDeleter> handler(NewSocketHandler());
    handler->Open();
    for (;;) {
        if (AListenerThread && AListenerThread->Stopped()) return nullptr;
        if (!ASocket->Select(kAcceptWaitMS)) continue;
        if (!handler->Binding()->Accept(ASocket->Handle())) return nullptr;
        break;
    }
    handler->AfterAccept();
    return handler.release();
}

} // namespace wyn
