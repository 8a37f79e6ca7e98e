// The TLS server IO handlers of the completion-port engine: an OpenSSL server IO handler (options,
// context, password, status, verify and ALPN events) that, like the plain one, owns an engine and
// turns each accepted socket into a connection whose TLS session runs in memory mode, driven by the
// engine's data signals.
//
// The connections share the handler's options and context (held with them, so they outlive it);
// both must stay unchanged while the server runs.
//
// Threads: SetServer, Listen, StopListening and Shutdown run on the thread that starts and stops the
// server; the engine's threads make connections (NewConnection) and release them.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/IdThread.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "transport/wynIndy_IOHandler_IO_Classes.h"
#include "transport/wynIndy_IOHandler_IO_Engine.h"
#include "transport/wynIndy_IOHandler_IO_IOCP.h"
#include "transport/wynIndy_IOHandler_IO_OpenSSL.h"

namespace wyn {

class TwynIdServerIOHandlerIOOpenSSL;

// The engine of the TLS IO-mode handler (its task is the handler's ExecuteTask, which drives the
// handshake before it runs the yarn's task).
class TwynIndy_IO_Engine_OpenSSL_IOCP : public TwynIndy_IO_Engine_IOCP_Base {
public:
    using TwynIndy_IO_Engine_IOCP_Base::TwynIndy_IO_Engine_IOCP_Base;

protected:
    bool RunConnectionTask(TwynIndy_IOHandler_IO* aIOHandler) override;
    TIdYarn* ConnectionYarn(TwynIndy_IOHandler_IO* aIOHandler) override;
    TwynIndy_IO_Pending* ConnectionPending(TwynIndy_IOHandler_IO* aIOHandler) override;
};

// A listening binding of the TLS server: each accepted socket becomes a TLS peer in pass-through,
// sharing the server's options and context, with a memory-mode session that starts at the first data.
class TwynIndy_IO_ListeningSocket_OpenSSL : public TwynIndy_IO_ListeningSocket {
public:
    TwynIndy_IO_ListeningSocket_OpenSSL(TIdSocketHandle* ASocket, TIdCustomTCPServer* AServer,
                                        TwynIdServerIOHandlerIOOpenSSL* AIOHandler);

protected:
    void PrepareIOHandler(TwynIndy_IOHandler_IO* AIOHandler) override;
    void AcceptedIOHandler(TwynIndy_IOHandler_IO* AIOHandler) override;

    TwynIdServerIOHandlerIOOpenSSL* FSSLHandler;
};

class TwynIndy_IO_ListeningSockets_OpenSSL : public TwynIndy_IO_ListeningSockets {
public:
    TwynIndy_IO_ListeningSockets_OpenSSL(TIdCustomTCPServer* AServer, TwynIdServerIOHandlerIOOpenSSL* AIOHandler);

protected:
    TwynIndy_IO_ListeningSocket* CreateItem(TIdSocketHandle* ASocket) override;
    TwynIdServerIOHandlerIOOpenSSL* FSSLHandler;
};

class TwynIdServerIOHandlerIOOpenSSL : public TIdServerIOHandlerSSLOpenSSL, public IwynIndy_IO_ConnectionMaker {
public:
    explicit TwynIdServerIOHandlerIOOpenSSL(TComponent* AOwner = nullptr);
    ~TwynIdServerIOHandlerIOOpenSSL() override;

    // Null or an IO scheduler (TwynIdSchedulerOfIO or derived); anything else raises EIdException
    // "Scheduler not a IO scheduler".
    void SetScheduler(TIdScheduler* AScheduler) override;
    void SetServer(TObject* aValue) override;
    // The engine (made and started on the first call) accepts on ASocket.
    void Listen(TIdSocketHandle* ASocket) override;
    // Stops accepting and stops the engine's threads.
    void StopListening() override;
    // Frees the listening sockets and the engine, then the server context.
    void Shutdown() override;
    using TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler;
    // A connection IO handler for the yarn, in pass-through, with a copy of the server's options.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
    // Accept (the listener-thread path, for a server that runs this handler with listener threads)
    // is the OpenSSL server handler's: a TLS peer whose session runs on the socket itself.

    // 0 or less: twice the processor count (the engine keeps it within 1 to 64).
    int32_t Threads() const;
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    int32_t WorkOpThreads() const { return FWorkOpThreads; }
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    TwynIndy_IO_Engine* EngineIfAny() const { return FIOEngine.get(); }
    TIdScheduler* Scheduler() const { return FScheduler; }

    TIdExceptionThreadEvent OnException;

    TwynIndy_IOHandler_IO* CreateIOHandler(TIdYarn* AYarn) override = 0;
    // The connection is over: its yarn goes back to the scheduler, which frees it with its context.
    virtual void ReleaseYarn(TIdYarn* AYarn);
    // Makes an accepted handler a TLS peer of this server: shared options, context and relay, and a
    // memory-mode session whose ALPN choice raises OnALPNSelect.
    void MakeTLSPeer(TwynIndy_IOHandler_IO_OpenSSL& AHandler);

protected:
    virtual std::unique_ptr<TwynIndy_IO_Engine> CreateEngine() = 0;
    TwynIndy_IO_Engine* Engine();
    TwynIndy_IO_ListeningSockets* ListeningSockets();
    virtual void ConfigureEngine(TwynIndy_IO_Engine& AEngine);
    virtual void DoException(TIdThread* AThread, const std::exception& AException);

    int32_t FThreads = 0;
    int32_t FWorkOpThreads = 0;
    TIdScheduler* FScheduler = nullptr;
    std::unique_ptr<TwynIndy_IO_ListeningSockets> FListeningSockets;
    std::unique_ptr<TwynIndy_IO_Engine> FIOEngine;
};

class TwynIdServerIOHandlerOpenSSLIOCP : public TwynIdServerIOHandlerIOOpenSSL {
public:
    using TwynIdServerIOHandlerIOOpenSSL::TwynIdServerIOHandlerIOOpenSSL;

    // 0 or less: 1.
    int32_t AcceptExMultiplier() const { return FAcceptExMultiplier > 0 ? FAcceptExMultiplier : 1; }
    void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }
    // Milliseconds the stop waits for the engine; 0 or less: 10000.
    int32_t TimeOut() const { return FTimeOut > 0 ? FTimeOut : 10000; }
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }

    TwynIndy_IOHandler_IO* CreateIOHandler(TIdYarn* AYarn) override;

protected:
    std::unique_ptr<TwynIndy_IO_Engine> CreateEngine() override;
    void ConfigureEngine(TwynIndy_IO_Engine& AEngine) override;

    int32_t FAcceptExMultiplier = 0;
    int32_t FTimeOut = 0;
};

} // namespace wyn
