// Server-side IO handler factories: a TCP server asks its server IO handler for one IO handler per
// accepted connection. The TLS branch (TIdServerIOHandlerSSLBase) also makes handlers for outgoing
// connections and for the data channels of protocols that open them (port and passive mode).
//
// Threads: Init and Shutdown run on the thread that starts and stops the server; Accept runs on a
// listener thread (one per listening binding) and may run on several at once.
#pragma once

#include <chrono>

#include "platform/net/IdComponent.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdSocketHandle.h"

namespace wyn {

class TIdThread;
// A scheduler's unit of work and the scheduler itself belong to the TCP server; handlers here only
// pass them on.
class TIdYarn;
class TIdScheduler;

class TIdServerIOHandler : public TIdComponent {
public:
    explicit TIdServerIOHandler(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}

    // Accepts the pending connection of the listening binding ASocket into a new IO handler that the
    // caller owns; null when nothing was accepted.
    virtual TIdIOHandler* Accept(TIdSocketHandle* /*ASocket*/, TIdThread* /*AListenerThread*/,
                                 TIdYarn* /*AYarn*/) {
        return nullptr;
    }
    // An IO-mode handler starts accepting on the listening binding itself; the base does nothing.
    virtual void Listen(TIdSocketHandle* /*ASocket*/) {}
    virtual void StopListening() {}
    // The owning server (not owned).
    virtual void SetServer(TObject* aValue) { FServer = aValue; }
    // A handler for a connection the server makes itself; null when the handler makes none.
    virtual TIdIOHandler* MakeClientIOHandler(TIdYarn* /*AYarn*/) { return nullptr; }
    virtual void Init() {}
    virtual void Shutdown() {}
    virtual void SetScheduler(TIdScheduler* /*AScheduler*/) {}

    // --- Time-outs of an accepted connection, set by the protocol on top of it.
    // The connection's task runs at AWhen at the latest, even when nothing arrives, so the protocol
    // can end a silent connection. Only handlers whose reads never wait (the IO engine's) need it;
    // the base ignores it, as blocking reads wait with their own time-outs.
    virtual void SetReadDeadline(TIdIOHandler* /*AConnection*/,
                                 std::chrono::steady_clock::time_point /*AWhen*/) {}
    // A write the peer takes nothing of for AMilliseconds fails, which ends the connection; 0 or less:
    // no limit. The base sets the socket's send time-out.
    virtual void SetWriteTimeout(TIdIOHandler* AConnection, int AMilliseconds);

    TObject* Server() const { return FServer; }
    // Not raised by the handlers of this library.
    TIdNotifyEvent OnSocketAccept;

protected:
    TObject* FServer = nullptr;
};

class TIdServerIOHandlerSSLBase : public TIdServerIOHandler {
public:
    explicit TIdServerIOHandlerSSLBase(TComponent* AOwner = nullptr) : TIdServerIOHandler(AOwner) {}

    using TIdServerIOHandler::MakeClientIOHandler;
    // A TLS handler for an outgoing connection (plain until TLS is switched on); the caller owns it.
    virtual TIdSSLIOHandlerSocketBase* MakeClientIOHandler() = 0;
    // Handlers for data channels (port and passive mode); the caller owns them.
    virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() = 0;
    virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() = 0;
};

} // namespace wyn
