// A connection's context: the task that serves one accepted connection, with the connection itself,
// the binding's addresses and a free data slot, kept in its server's locked context list.
//
// Threads: the steps run on the connection's thread (or the IO engine's worker); the list is read by
// anyone between LockList and UnlockList.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/IdIntercept.h"
#include "platform/net/IdScheduler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPConnection.h"

namespace wyn {

class TIdContext;
class TIdCustomTCPServer;

using TIdServerThreadEvent = std::function<void(TIdContext* AContext)>;
using TIdContextRunEvent = std::function<bool(TIdContext* AContext)>;
using TIdServerThreadExceptionEvent =
    std::function<void(TIdContext* AContext, const std::exception& AException)>;

// The server's contexts under one recursive lock.
class TIdContextThreadList {
public:
    // Locks the list and gives it; every LockList needs its UnlockList.
    std::vector<TIdContext*>& LockList();
    void UnlockList();
    int Count() const;
    bool IsCountLessThan(int AValue) const { return Count() < AValue; }
    void Add(TIdContext* AContext);
    void Remove(TIdContext* AContext);

private:
    mutable std::recursive_mutex FLock;
    std::vector<TIdContext*> FList;
};

// What a protocol layer keeps for one context between its passes (the HTTP server's request while
// it is read, and its wait for the next one).
class TIdContextState {
public:
    virtual ~TIdContextState() = default;
};

class TIdContext : public TIdTask {
public:
    // Joins AList (when given) at once, so the server's connection count includes it from here on.
    TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextThreadList* AList = nullptr);
    // Leaves the list first, then frees the connection (when owned, which closes its socket) and the
    // connection's intercept.
    ~TIdContext() override;

    TIdTCPConnection* Connection() const { return FConnection; }
    // The connection's socket binding (local and peer addresses); null without a socket handler.
    TIdSocketHandle* Binding() const;
    // A free slot for the application; not owned.
    TObject* Data() const { return FData; }
    void SetData(TObject* AValue) { FData = AValue; }
    // The protocol layer's state between passes, owned and freed with the context. Only the context's
    // own steps use it (its thread, or the IO worker that runs its pass), so it needs no lock.
    std::unique_ptr<TIdContextState>& ProtocolState() { return FProtocolState; }
    bool OwnsConnection() const { return FOwnsConnection; }
    void SetOwnsConnection(bool AValue) { FOwnsConnection = AValue; }
    TIdContextThreadList* ContextList() const { return FContextList; }
    // When the connection was accepted: deadlines of its first request count from here, also on the IO
    // scheduler, whose connect step runs only with the first task.
    std::chrono::steady_clock::time_point Accepted() const { return FAccepted; }
    // The connection's own intercept (from the server's intercept), owned and freed after the
    // connection.
    void SetConnectionIntercept(TOwned<TIdConnectionIntercept> AIntercept);

    void HandleException(const std::exception& AException) override;
    // The context whose step runs on the calling thread now; null elsewhere.
    static TIdContext* Current();

    // The steps, set by the server: connected, execute (true runs again), disconnected, exception.
    TIdServerThreadEvent OnBeforeRun;
    TIdContextRunEvent OnRun;
    TIdServerThreadEvent OnAfterRun;
    TIdServerThreadExceptionEvent OnException;

protected:
    void BeforeRun() override;
    bool Run() override;
    void AfterRun() override;

    TIdTCPConnection* FConnection;
    bool FOwnsConnection = true;
    TIdContextThreadList* FContextList;
    TObject* FData = nullptr;
    const std::chrono::steady_clock::time_point FAccepted = std::chrono::steady_clock::now();
    TOwned<TIdConnectionIntercept> FIntercept;
    std::unique_ptr<TIdContextState> FProtocolState;
};

// A context that knows its server.
class TIdServerContext : public TIdContext {
public:
    using TIdContext::TIdContext;
    TIdCustomTCPServer* Server() const { return FServer; }
    void SetServer(TIdCustomTCPServer* AValue) { FServer = AValue; }

protected:
    TIdCustomTCPServer* FServer = nullptr;
};

} // namespace wyn
