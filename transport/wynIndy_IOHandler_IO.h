// The connection IO handler of IO mode: its socket is non-blocking and owned by the completion-port
// engine's bookkeeping, its task runs when the engine signals data, and a read takes only what has
// arrived.
//
// Threads: the task (and so every read and write of the handler) runs on one thread at a time — a
// worker or the connection's work-operation thread; Close may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/IdIOHandler.h"
#include "platform/net/IdScheduler.h"
#include "transport/wynIndy_IOHandler_IO_Classes.h"

namespace wyn {

class TwynIndy_IO_Engine;

// A write found aFd full: waits until it takes more. True once it can (or once some of what it holds
// has reached the peer, which makes room); false when not one byte has moved for aIdleMs, a peer that
// has stopped reading. A peer that reads slowly is waited for as long as it reads. On an engine worker
// another worker takes this thread's place first, so the wait holds no worker.
bool WaitToWrite(int aFd, int aIdleMs);

class TwynIndy_IOHandler_IO : public TIdIOHandlerSocket {
public:
    TwynIndy_IOHandler_IO(TComponent* AOwner, TIdYarn* aYarn);
    ~TwynIndy_IOHandler_IO() override;

    // The server and the listening binding the connection came from.
    virtual void Listen(TObject* aServer, TIdSocketHandle* aSocket) = 0;
    // The binding adopts Socket and reads both addresses; true when Socket is valid.
    virtual bool Accept();

    void Open() override;
    void Close() override;
    // Never waits: true while the engine's signal has not been read up yet.
    bool Readable(int AMSec = IdTimeoutDefault) override;
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
    // True while the handler's task runs for a signalled read.
    bool SourceIsAvailable() const { return FPendingRead.load(); }
    // A yarn is set and the connection is not disconnected.
    bool Ready() const { return FYarn && !FDisconnected.load(); }
    // Runs the yarn's task for one signal; any exception gives false.
    virtual bool ExecuteTask();

    bool Accepted() const { return FAccepted; }
    bool Disconnected() const { return FDisconnected.load(); }
    const std::string& Guid();
    TIdSocketHandle* ListenSocket() const { return FListenSocket; }
    // Seconds, for the socket's receive time-out (the base's ReadTimeout counts milliseconds).
    int32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int32_t AValue) { FReadTimeout = AValue; }
    // Milliseconds a write waits for a socket on which no byte moves (the peer has stopped reading);
    // 0 or less: 10 s.
    int32_t WriteTimeout() const { return FWriteTimeout; }
    void SetWriteTimeout(int32_t AValue) { FWriteTimeout = AValue; }
    // The engine runs the task at this time at the latest, whether data came or not, so the layer
    // above can end a connection that stays silent (its reads never wait); max: no deadline. Once it
    // has fired it is cleared: the task sets the next one.
    std::chrono::steady_clock::time_point ReadDeadline() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(FReadDeadline.load()));
    }
    void SetReadDeadline(std::chrono::steady_clock::time_point AValue) {
        FReadDeadline.store(AValue.time_since_epoch().count());
    }
    int Socket() const { return FSocket; }
    void SetSocket(int AValue) { FSocket = AValue; }
    TIdYarn* Yarn() const { return FYarn; }
    TObject* Server() const { return FServer; }
    TwynIndy_IO_Pending* Pending();
    // The engine that watches the socket; told before the socket closes.
    TwynIndy_IO_Engine* Engine() const { return FEngine; }
    void SetEngine(TwynIndy_IO_Engine* AValue) { FEngine = AValue; }

protected:
    void ConnectSocket() override;
    // The connection is over: it is marked ending, and the engine releases the yarn once nothing of
    // it is outstanding (releasing it here would free the handler under its own feet).
    virtual void DoReleaseYarn();

    bool FAccepted = false;
    std::atomic<bool> FDisconnected{false};
    int32_t FReadTimeout = 10;
    int32_t FWriteTimeout = 0;
    std::atomic<std::chrono::steady_clock::rep> FReadDeadline{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::atomic<bool> FPendingRead{false};
    TIdYarn* FYarn;
    int FSocket = -1;
    TIdSocketHandle* FListenSocket = nullptr;
    TObject* FServer = nullptr;
    std::unique_ptr<TwynIndy_IO_Pending> FPending;
    std::string FGuid;
    TwynIndy_IO_Engine* FEngine = nullptr;
};

class TwynIndy_IOHandler_IO_IOCP : public TwynIndy_IOHandler_IO {
public:
    using TwynIndy_IOHandler_IO::TwynIndy_IOHandler_IO;
    void Listen(TObject* aServer, TIdSocketHandle* aSocket) override;
    // The stock step, then the receive time-out.
    void AfterAccept() override;

protected:
    // A non-blocking receive of what has arrived: a negative count (would block) when nothing more is
    // there now.
    int ReadDataFromSource(TIdBytes& VBuffer) override;
    // Waits for the socket to take more when it is full, as long as bytes move (WaitToWrite).
    int WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) override;
};

} // namespace wyn
