// Server IO handlers that put a TCP server on the completion-port engine: the server binds and listens,
// hands each listening binding to Listen, and the engine accepts and runs the connections' tasks.
//
// Threads: SetServer, Listen, StopListening and Shutdown run on the thread that starts and stops the
// server; the engine's threads make connections (NewConnection) and release them.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/IdServerIOHandler.h"
#include "platform/net/IdThread.h"
#include "transport/wynIndy_IOHandler_IO.h"
#include "transport/wynIndy_IOHandler_IO_Classes.h"
#include "transport/wynIndy_IOHandler_IO_Engine.h"

namespace wyn {

class TwynIdServerIOHandlerIO : public TIdServerIOHandler, public IwynIndy_IO_ConnectionMaker {
public:
    explicit TwynIdServerIOHandlerIO(TComponent* AOwner = nullptr);
    ~TwynIdServerIOHandlerIO() override;

    // Null or an IO scheduler (TwynIdSchedulerOfIO or derived); anything else raises EIdException
    // "Scheduler not a IO scheduler".
    void SetScheduler(TIdScheduler* AScheduler) override;
    void SetServer(TObject* aValue) override;
    // The engine (made and started on the first call) accepts on ASocket.
    void Listen(TIdSocketHandle* ASocket) override;
    // Stops accepting and stops the engine's threads, so the server can end its connections next
    // without a worker still running one of their tasks.
    void StopListening() override;
    void Shutdown() override;
    // A connection IO handler for the yarn, its releases routed here.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
    // The listener-thread path, for a server that runs these handlers with listener threads.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;

    // 0 or less: twice the processor count (the engine keeps it within 1 to 64).
    int32_t Threads() const;
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    // Milliseconds the stop waits for the engine; 0 or less: 10000.
    virtual int32_t TimeOut() const { return FTimeOut > 0 ? FTimeOut : 10000; }
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }
    int32_t WorkOpThreads() const { return FWorkOpThreads; }
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    // The engine if one was made (Listen makes it).
    TwynIndy_IO_Engine* EngineIfAny() const { return FIOEngine.get(); }
    TIdScheduler* Scheduler() const { return FScheduler; }

    TIdExceptionThreadEvent OnException;

    // A new connection IO handler for AYarn (the listening sockets call it).
    TwynIndy_IOHandler_IO* CreateIOHandler(TIdYarn* AYarn) override = 0;
    // The connection is over: its yarn goes back to the scheduler, which frees it with its context.
    virtual void ReleaseYarn(TIdYarn* AYarn);

protected:
    virtual std::unique_ptr<TwynIndy_IO_Engine> CreateEngine() = 0;
    virtual std::unique_ptr<TwynIndy_IO_ListeningSockets> CreateListeningSockets();
    // Made, set up and initialized on first use.
    TwynIndy_IO_Engine* Engine();
    TwynIndy_IO_ListeningSockets* ListeningSockets();
    virtual void ConfigureEngine(TwynIndy_IO_Engine& AEngine);
    virtual void DoException(TIdThread* AThread, const std::exception& AException);

    int32_t FThreads = 0;
    int32_t FTimeOut = 0;
    int32_t FWorkOpThreads = 0;
    TIdScheduler* FScheduler = nullptr;
    std::unique_ptr<TwynIndy_IO_ListeningSockets> FListeningSockets;
    std::unique_ptr<TwynIndy_IO_Engine> FIOEngine;
};

class TwynIdServerIOHandlerIOCP : public TwynIdServerIOHandlerIO {
public:
    using TwynIdServerIOHandlerIO::TwynIdServerIOHandlerIO;

    // 0 or less: 1.
    int32_t AcceptExMultiplier() const { return FAcceptExMultiplier > 0 ? FAcceptExMultiplier : 1; }
    void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }

    TwynIndy_IOHandler_IO* CreateIOHandler(TIdYarn* AYarn) override;

protected:
    std::unique_ptr<TwynIndy_IO_Engine> CreateEngine() override;
    void ConfigureEngine(TwynIndy_IO_Engine& AEngine) override;

    int32_t FAcceptExMultiplier = 0;
};

} // namespace wyn
