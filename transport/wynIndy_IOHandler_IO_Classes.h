// What the completion-port engine keeps per connection and per posted operation, and the listening
// socket it accepts for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "foundation/wynWebSocket_Classes_Queues.h"
#include "platform/net/IdScheduler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/os/CompletionPort.h"

namespace wyn {

class TwynIndy_IOHandler_IO;
class TIdCustomTCPServer;

// What a listening socket asks of the server IO handler it belongs to: a new connection IO handler
// for a yarn (the plain and the TLS server IO handlers both make them).
class IwynIndy_IO_ConnectionMaker {
public:
    virtual TwynIndy_IOHandler_IO* CreateIOHandler(TIdYarn* AYarn) = 0;

protected:
    ~IwynIndy_IO_ConnectionMaker() = default;
};

// ioLinger: a closed connection's socket that the engine still drains before it closes it.
enum TwynIoDataState { ioAccept, ioRead, ioShutdown, ioLinger };
enum TwynIoMethod { iomWaitData, iomDestroy };

// The operations a connection has outstanding, at most one of each kind, and whether it is ending.
// Every member takes the object's own lock.
class TwynIndy_IO_Pending : public TObject {
public:
    // False once shutting down, and for a kind already outstanding; ioShutdown marks the end.
    bool AddState(TwynIoDataState AState);
    void RemoveState(TwynIoDataState AState);
    // Settles one operation of AState; true when the connection is ending and nothing is outstanding.
    bool CanDestroy(TwynIoDataState AState);
    TwynIoMethod WhatToDoNext(TwynIoDataState AState);
    // Only the accept is outstanding.
    bool Waiting();
    int Count();
    bool Shutdown();

private:
    int CountLocked() const { return FCounts[ioAccept] + FCounts[ioRead]; }
    std::mutex FLock;
    bool FShutdown = false;
    std::array<int, 3> FCounts{};
};

// What a listening socket hands back for a new connection; all null when it could not be set up.
struct TwynIndy_IO_Connection {
    TwynIndy_IOHandler_IO* IOHandler = nullptr;
    TIdYarn* Yarn = nullptr;
    TwynIndy_IO_Pending* Pending = nullptr;
};

class TwynIndy_IO_ListeningSocket;

// One posted operation. The completion block comes first, so the record is what the port returns.
struct TwynIndy_IO_Operation {
    TCompletionOp Op;
    TwynIndy_IOHandler_IO* IOHandler = nullptr;
    TwynIndy_IO_ListeningSocket* ListenSocket = nullptr; // accepts only
    int Socket = -1;                                     // an accept's new socket, a read's socket
    TIdYarn* Yarn = nullptr;
    TwynIoDataState State = ioAccept;
    TwynIndy_IO_Pending* Pending = nullptr;
    // ioLinger: when the drain gives up, and what it has dropped so far.
    std::chrono::steady_clock::time_point Deadline{};
    size_t Drained = 0;
};

// A listening binding the engine accepts for. NewConnection turns an accepted socket into a connection:
// an IO handler made by the server IO handler, a TCP connection and a context of the server, on a yarn
// of the server's scheduler. One at a time per listening socket.
class TwynIndy_IO_ListeningSocket : public TwynQueueItemBase {
public:
    TwynIndy_IO_ListeningSocket(TIdSocketHandle* ASocket, TIdCustomTCPServer* AServer,
                                IwynIndy_IO_ConnectionMaker* AIOHandler);
    TIdSocketHandle* Socket() const { return FSocket; }
    TIdCustomTCPServer* Server() const { return FServer; }

    // The connection, or the empty triple when it could not be set up: then nothing of it is left,
    // the accepted socket included.
    virtual TwynIndy_IO_Connection NewConnection(int AHandle);

protected:
    // Between the handler's creation and its Open (the TLS handler goes into pass-through here).
    virtual void PrepareIOHandler(TwynIndy_IOHandler_IO* /*AIOHandler*/) {}
    // After the accept step, before the connection is made (the TLS handler becomes a TLS peer).
    virtual void AcceptedIOHandler(TwynIndy_IOHandler_IO* /*AIOHandler*/) {}
    std::string GetID() const override;

    std::mutex FCS;
    TIdSocketHandle* FSocket;
    TIdCustomTCPServer* FServer;
    IwynIndy_IO_ConnectionMaker* FIOHandler;
};

// The listening sockets of one server IO handler, owned, found by socket handle.
class TwynIndy_IO_ListeningSockets : public TwynQueue {
public:
    TwynIndy_IO_ListeningSockets(TIdCustomTCPServer* AServer, IwynIndy_IO_ConnectionMaker* AIOHandler);
    // The item of that binding, made and added when there is none.
    TwynIndy_IO_ListeningSocket* AddSocket(TIdSocketHandle* ASocket);
    TwynIndy_IO_ListeningSocket* GetSocket(TIdSocketHandle* ASocket);

protected:
    virtual TwynIndy_IO_ListeningSocket* CreateItem(TIdSocketHandle* ASocket);
    TIdCustomTCPServer* FServer;
    IwynIndy_IO_ConnectionMaker* FIOHandler;
};

} // namespace wyn
