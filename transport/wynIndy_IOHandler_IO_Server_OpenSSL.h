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
#include "transport/wynIndy_IOHandler_IO_Server.h"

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
    TwynIndy_IO_ListeningSockets_OpenSSL(TIdCustomTCPServer* AServer,
                                         TwynIdServerIOHandlerIOOpenSSL* AIOHandler);

protected:
    TwynIndy_IO_ListeningSocket* CreateItem(TIdSocketHandle* ASocket) override;
    TwynIdServerIOHandlerIOOpenSSL* FSSLHandler;
};

class TwynIdServerIOHandlerIOOpenSSL : public TwynIndy_IO_EngineServer<TIdServerIOHandlerSSLOpenSSL> {
public:
    explicit TwynIdServerIOHandlerIOOpenSSL(TComponent* AOwner = nullptr)
        : TwynIndy_IO_EngineServer(AOwner) {}

    using TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler;
    // A connection IO handler for the yarn, in pass-through, with a copy of the server's options.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
    // Accept (the listener-thread path, for a server that runs this handler with listener threads)
    // is the OpenSSL server handler's: a TLS peer whose session runs on the socket itself.

    // Makes an accepted handler a TLS peer of this server: shared options, context and relay, and a
    // memory-mode session whose ALPN choice raises OnALPNSelect.
    void MakeTLSPeer(TwynIndy_IOHandler_IO_OpenSSL& AHandler);

protected:
    std::unique_ptr<TwynIndy_IO_ListeningSockets> CreateListeningSockets() override;
};

class TwynIdServerIOHandlerOpenSSLIOCP : public TwynIdServerIOHandlerIOOpenSSL {
public:
    using TwynIdServerIOHandlerIOOpenSSL::TwynIdServerIOHandlerIOOpenSSL;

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
