// The TCP server: listens on its bindings, accepts each connection through its server IO handler into
// a context, and runs the context on a yarn of its scheduler (a thread per connection unless told
// otherwise). With the IO scheduler (a scheduler whose class name is exactly "TwynIdSchedulerOfIO") the
// server only binds and listens, and hands each listening binding to its IO handler, which accepts.
//
// Start (Active true): default bindings when there are none (IPv4, plus IPv6 when the stack has it);
// an implicit socket server IO handler and thread-per-connection scheduler when none is assigned;
// listeners reuse their address (a restart never fails on TIME_WAIT) and IPv6 listeners are IPv6-only
// (so 0.0.0.0:p and [::]:p both bind). A failed start closes every binding and leaves the server
// inactive; the exception reaches the caller.
// Stop (Active false): listeners closed, every context's socket shut down (a blocked read wakes), every
// connection thread joined within TerminateWaitTime (EIdTerminateThreadTimeout "Terminate Thread
// Timeout" otherwise; those threads are still joined later, never detached). A stop may come from one
// of the server's own connection handlers: that connection stays open so the handler can still answer,
// and its thread ends once the handler returns (it is joined when the server starts again or is
// freed).
//
// Server-side sockets never take the process-wide linger value: they close gracefully, draining what
// the peer still sends for a short time (see TIdStack::DisconnectServerSide).
//
// Events: OnConnect, OnExecute (again and again while the connection is connected), OnDisconnect and
// OnException run on the connection's thread; OnException hears every exception of a connection, the
// silent ones (a graceful close, IdIsSilentException) included. OnListenException runs on a listener
// thread. OnBeforeBind and OnAfterBind run on the thread that starts the server.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/IdComponent.h"
#include "platform/net/IdContext.h"
#include "platform/net/IdIntercept.h"
#include "platform/net/IdScheduler.h"
#include "platform/net/IdServerIOHandler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdThread.h"

namespace wyn {

class TIdCustomTCPServer;

// One per listening binding: waits for a pending connection, takes a yarn, accepts through the
// server's IO handler and hands the connection to the server.
class TIdListenerThread : public TIdThread {
public:
    TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding, const std::string& AName);
    TIdCustomTCPServer* Server() const { return FServer; }
    TIdSocketHandle* Binding() const { return FBinding; }

protected:
    void Run() override;
    // Shuts the listening socket down, which wakes the wait at once.
    void TerminatedSet() override;

private:
    TIdCustomTCPServer* FServer;
    TIdSocketHandle* FBinding;
};

using TIdListenExceptionEvent =
    std::function<void(TIdListenerThread* AThread, const std::exception& AException)>;
using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* AHandle)>;

class TIdCustomTCPServer : public TIdComponent {
public:
    explicit TIdCustomTCPServer(TComponent* AOwner = nullptr);
    ~TIdCustomTCPServer() override;
    // Stops the server (exceptions of the stop are dropped) before the members go.
    void BeforeDestruction() override;

    bool Active() const { return FActive.load(); }
    // True runs Startup, false runs Shutdown; see the top of this file. Serialised with itself.
    virtual void SetActive(bool AValue);

    TIdSocketHandles& Bindings() { return FBindings; }
    void SetBindings(const TIdSocketHandles& AValue) { FBindings.Assign(AValue); }
    TIdPort DefaultPort() const { return FBindings.DefaultPort(); }
    void SetDefaultPort(TIdPort AValue) { FBindings.SetDefaultPort(AValue); }

    // Not owned (cleared when freed) unless implicit; assigning another while active raises.
    TIdServerIOHandler* IOHandler() const { return FIOHandler; }
    void SetIOHandler(TIdServerIOHandler* AValue);
    bool ImplicitIOHandler() const { return FImplicitIOHandler != nullptr; }
    TIdScheduler* Scheduler() const { return FScheduler; }
    void SetScheduler(TIdScheduler* AValue);
    bool ImplicitScheduler() const { return FImplicitScheduler != nullptr; }
    // Gives every accepted connection its own intercept; not owned.
    TIdServerIntercept* Intercept() const { return FIntercept; }
    void SetIntercept(TIdServerIntercept* AValue);

    // Connections the system holds for us before they are accepted. A burst larger than this makes
    // the system drop the handshakes past it, and their clients wait out its retransmission back-off
    // (seconds, up to a minute): so the default is the largest the system takes (it caps it itself).
    int ListenQueue = SOMAXCONN;
    // 0: no limit. A connection over the limit is accepted, DoMaxConnectionsExceeded runs, and it is
    // closed at once.
    int MaxConnections = 0;
    // Milliseconds a stop waits for the connection threads.
    int TerminateWaitTime = 5000;
    bool UseNagle = true;
    // rsOSDependent: listeners reuse their address all the same (no TIME_WAIT failure on a restart).
    TIdReuseSocket ReuseSocket = rsOSDependent;

    TIdContextThreadList* Contexts() { return &FContexts; }
    // Listener threads running now (none in IO mode).
    int ListenerThreadCount() const;

    TIdServerThreadEvent OnConnect;
    TIdServerThreadEvent OnDisconnect;
    TIdServerThreadEvent OnExecute;
    TIdServerThreadExceptionEvent OnException;
    TIdListenExceptionEvent OnListenException;
    TIdSocketHandleEvent OnBeforeBind;
    TIdNotifyEvent OnAfterBind;

    // --- The steps of an accepted connection, also for IO handlers that accept themselves.
    // Wraps AIOHandler (opened and accepted) in a connection that owns it and a context on AYarn,
    // and starts the yarn; true then (the context is the yarn's from here on, and may be over before
    // this returns). Over MaxConnections: DoMaxConnectionsExceeded, the connection is closed, the yarn
    // terminated and false returned. Any failure undoes everything (the handler freed, the yarn
    // terminated) and propagates.
    bool AcceptConnection(TIdIOHandler* AIOHandler, TIdYarn* AYarn);
    // True when a new connection would be over MaxConnections.
    bool MaxConnectionsReached() const;
    virtual void DoMaxConnectionsExceeded(TIdIOHandler* /*AIOHandler*/) {}
    // A new context of the server's context class for the connection, joined to Contexts, with the
    // server's steps: ContextConnected, DoExecute, ContextDisconnected, DoException.
    TIdServerContext* NewContext(TIdTCPConnection* AConnection, TIdYarn* AYarn);
    virtual void ContextCreated(TIdContext* /*AContext*/) {}
    virtual void ContextConnected(TIdContext* AContext);
    // OnExecute, then whether the connection is still connected.
    virtual bool DoExecute(TIdContext* AContext);
    virtual void ContextDisconnected(TIdContext* AContext);
    virtual void DoException(TIdContext* AContext, const std::exception& AException);
    virtual void DoListenException(TIdListenerThread* AThread, const std::exception& AException);

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    virtual void CheckOkToBeActive() {}
    virtual void Startup();
    virtual void Shutdown();
    // IO mode: bind and listen, hand each binding to the IO handler; any failure closes every binding
    // and propagates.
    virtual void StartIOListening();
    virtual void StopIOListening();
    // Thread mode: bind and listen, one listener thread per binding.
    virtual void StartListening();
    virtual void StopListening();
    // Wakes every connection, ends every yarn and waits TerminateWaitTime; false on a time-out.
    virtual bool TerminateAllThreads();
    // The object behind NewContext.
    virtual TIdServerContext* CreateContext(TIdTCPConnection* AConnection, TIdYarn* AYarn);
    virtual void DoConnect(TIdContext* AContext);
    virtual void DoDisconnect(TIdContext* AContext);
    virtual void DoBeforeBind(TIdSocketHandle* AHandle);
    virtual void DoAfterBind();
    // The scheduler is the IO scheduler: its class name is exactly "TwynIdSchedulerOfIO" (a derived
    // class is not).
    bool SchedulerIsIO() const;

private:
    // Allocation, reuse and IPv6-only options, the before-bind step, bind and Nagle of one listener.
    void BindListener(TIdSocketHandle* ABinding, bool AIO);
    void CloseAllBindings();
    void ReleaseImplicitScheduler();
    void FreeRetiredSchedulers(bool AAll);

    std::atomic<bool> FActive{false};
    std::recursive_mutex FActiveLock;
    std::mutex FAcceptLock; // the connection-limit check and the context's joining happen together
    bool FIOListening = false;
    TIdSocketHandles FBindings;
    TIdServerIOHandler* FIOHandler = nullptr;
    TOwned<TIdServerIOHandler> FImplicitIOHandler;
    TIdScheduler* FScheduler = nullptr;
    // SchedulerIsIO's answer with the scheduler it was given for (0: not known); reset with FScheduler.
    mutable std::atomic<uintptr_t> FSchedulerIsIO{0};
    TOwned<TIdScheduler> FImplicitScheduler;
    // Implicit schedulers that still had a thread running when the server stopped (a stop from one of
    // the server's own connections, or a time-out); freed once their threads have ended.
    std::vector<TOwned<TIdScheduler>> FRetiredSchedulers;
    TIdServerIntercept* FIntercept = nullptr;
    TIdContextThreadList FContexts;
    mutable std::mutex FListenersLock;
    std::vector<TIdListenerThread*> FListeners; // FListenersLock
};

// The server an application uses: it needs an OnExecute handler (EIdTCPNoOnExecute "An OnExecute
// handler is required." otherwise).
class TIdTCPServer : public TIdCustomTCPServer {
public:
    explicit TIdTCPServer(TComponent* AOwner = nullptr) : TIdCustomTCPServer(AOwner) {}

protected:
    void CheckOkToBeActive() override;
};

} // namespace wyn
