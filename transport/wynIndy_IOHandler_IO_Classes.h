// What the completion-port engine keeps per connection and per posted operation, and the listening
// socket it accepts for.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/net/IdScheduler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/os/CompletionPort.h"

namespace wyn {

class TwynIndy_IOHandler_IO;

enum TwynIoDataState { ioAccept, ioRead, ioShutdown };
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
    int Socket = -1;                                    // an accept's new socket, a read's socket
    TIdYarn* Yarn = nullptr;
    TwynIoDataState State = ioAccept;
    TwynIndy_IO_Pending* Pending = nullptr;
};

// A listening binding the engine accepts for; NewConnection turns an accepted socket into a
// connection (IO handler, yarn, context). On failure it closes the socket and returns the empty triple.
class TwynIndy_IO_ListeningSocket : public TObject {
public:
    explicit TwynIndy_IO_ListeningSocket(TIdSocketHandle* ASocket) : FSocket(ASocket) {}
    TIdSocketHandle* Socket() const { return FSocket; }
    virtual TwynIndy_IO_Connection NewConnection(int AHandle) = 0;

protected:
    TIdSocketHandle* FSocket;
};

} // namespace wyn
