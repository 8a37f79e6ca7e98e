// Server IO handlers that put a TCP server on the completion-port engine: the server binds and listens,
// hands each listening binding to Listen, and the engine accepts and runs the connections' tasks.
//
// Threads: SetServer, Listen, StopListening and Shutdown run on the thread that starts and stops the
// server; the engine's threads make connections (NewConnection) and release them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdServerIOHandler.h"
#include "platform/net/IdThread.h"
#include "transport/wynIndy_IOHandler_IO.h"
#include "transport/wynIndy_IOHandler_IO_Classes.h"
#include "transport/wynIndy_IOHandler_IO_Engine.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {

// What the plain and the TLS completion-port server IO handlers share around their engine: the IO
// scheduler check, the listening sockets, the engine made and started on the first Listen, its stop
// and its release. TBase is the server IO handler it extends (plain or OpenSSL).
template <class TBase> class TwynIndy_IO_EngineServer : public TBase, public IwynIndy_IO_ConnectionMaker {
public:
    using TBase::TBase;
    ~TwynIndy_IO_EngineServer() override {
        FIOEngine.reset();
        FListeningSockets.reset();
    }

    // Null or an IO scheduler (TwynIdSchedulerOfIO or derived); anything else raises EIdException
    // "Scheduler not a IO scheduler".
    void SetScheduler(TIdScheduler* AScheduler) override {
        if (AScheduler && !dynamic_cast<TwynIdSchedulerOfIO*>(AScheduler))
            throw EIdException("Scheduler not a IO scheduler");
        FScheduler = AScheduler;
    }
    void SetServer(TObject* aValue) override {
        TBase::SetServer(aValue);
        FListeningSockets.reset();
        ListeningSockets();
    }
    // The connection's next read signal comes at AWhen at the latest (an IO-mode read never waits, so
    // this is what ends a connection that stays silent).
    void SetReadDeadline(TIdIOHandler* AConnection, std::chrono::steady_clock::time_point AWhen) override {
        if (auto* io = dynamic_cast<TwynIndy_IOHandler_IO*>(AConnection)) io->SetReadDeadline(AWhen);
    }
    // A write waits at most this long with no byte moving (a peer that has stopped reading). The wait
    // holds no worker (the engine puts another in its place), so the protocol's own time-out stands.
    void SetWriteTimeout(TIdIOHandler* AConnection, int AMilliseconds) override {
        if (auto* io = dynamic_cast<TwynIndy_IOHandler_IO*>(AConnection)) io->SetWriteTimeout(AMilliseconds);
    }
    // The engine (made and started on the first call) accepts on ASocket.
    void Listen(TIdSocketHandle* ASocket) override {
        TwynIndy_IO_ListeningSocket* item = ListeningSockets()->AddSocket(ASocket);
        Engine()->ListenSocket(item);
    }
    // Stops accepting and stops the engine's threads, so the server can end its connections next
    // without a worker still running one of their tasks.
    void StopListening() override {
        TBase::StopListening();
        if (!FIOEngine) return;
        FIOEngine->SetStopListening(true);
        FIOEngine->Finalize();
    }
    // Frees the listening sockets and the engine, then what the base holds.
    void Shutdown() override {
        FListeningSockets.reset();
        FIOEngine.reset();
        TBase::Shutdown();
    }

    // 0 or less: twice the processor count (the engine keeps it within 1 to 64).
    int32_t Threads() const {
        return FThreads > 0 ? FThreads : int32_t(std::thread::hardware_concurrency()) * 2;
    }
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    // Milliseconds the stop waits for the engine; 0 or less: 10000.
    int32_t TimeOut() const { return FTimeOut > 0 ? FTimeOut : 10000; }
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
    virtual void ReleaseYarn(TIdYarn* AYarn) {
        if (FScheduler) FScheduler->ReleaseYarn(AYarn);
    }

protected:
    virtual std::unique_ptr<TwynIndy_IO_Engine> CreateEngine() = 0;
    virtual std::unique_ptr<TwynIndy_IO_ListeningSockets> CreateListeningSockets() {
        return std::make_unique<TwynIndy_IO_ListeningSockets>(
            dynamic_cast<TIdCustomTCPServer*>(this->FServer), this);
    }
    // Made on first use.
    TwynIndy_IO_ListeningSockets* ListeningSockets() {
        if (!FListeningSockets) FListeningSockets = CreateListeningSockets();
        return FListeningSockets.get();
    }
    // Made, set up and initialized on first use.
    TwynIndy_IO_Engine* Engine() {
        if (!FIOEngine) {
            FIOEngine = CreateEngine();
            ConfigureEngine(*FIOEngine);
            FIOEngine->Initialize();
        }
        return FIOEngine.get();
    }
    virtual void ConfigureEngine(TwynIndy_IO_Engine& AEngine) {
        AEngine.SetThreads(Threads());
        AEngine.SetWorkOpThreads(FWorkOpThreads);
        AEngine.OnException = [this](TIdThread* AThread, const std::exception& AException) {
            DoException(AThread, AException);
        };
        AEngine.OnReleaseYarn = [this](TObject*, TIdYarn* AYarn) { ReleaseYarn(AYarn); };
    }
    virtual void DoException(TIdThread* AThread, const std::exception& AException) {
        if (OnException) OnException(AThread, AException);
    }

    int32_t FThreads = 0;
    int32_t FTimeOut = 0;
    int32_t FWorkOpThreads = 0;
    TIdScheduler* FScheduler = nullptr;
    std::unique_ptr<TwynIndy_IO_ListeningSockets> FListeningSockets;
    std::unique_ptr<TwynIndy_IO_Engine> FIOEngine;
};

class TwynIdServerIOHandlerIO : public TwynIndy_IO_EngineServer<TIdServerIOHandler> {
public:
    explicit TwynIdServerIOHandlerIO(TComponent* AOwner = nullptr) : TwynIndy_IO_EngineServer(AOwner) {}

    // A connection IO handler for the yarn, its releases routed here.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
    // The listener-thread path, for a server that runs these handlers with listener threads.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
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
