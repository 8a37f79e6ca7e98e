// The socket server IO handler: accepts on a listening binding into a new plain socket IO handler.
// It is what a TCP server uses when no IO handler is assigned.
//
// Threads: Accept runs on a listener thread, on several at once for several bindings.
#pragma once

#include "platform/net/IdServerIOHandler.h"

namespace wyn {

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
public:
    explicit TIdServerIOHandlerSocket(TComponent* AOwner = nullptr) : TIdServerIOHandler(AOwner) {}

    // Waits for a pending connection in steps of 250 ms until AListenerThread (when given) is stopped,
    // then accepts it into a new opened handler (the caller owns it) and runs its AfterAccept. Null when
    // the listener was stopped or the connection was gone before the accept.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
    // A new, unopened plain socket handler; the caller owns it.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;

protected:
    virtual TIdIOHandlerSocket* NewSocketHandler();
};

class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
public:
    explicit TIdServerIOHandlerStack(TComponent* AOwner = nullptr) : TIdServerIOHandlerSocket(AOwner) {}
};

} // namespace wyn
