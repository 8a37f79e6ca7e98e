// The completion-port engine: worker threads ("Thread_IO " + index) take completions from one port;
// accepts come from listening sockets, and each connection has at most one read signal outstanding,
// on which its task runs once (on the worker, or on the work-operation thread pinned to it).
//
// Life: set Threads, WorkOpThreads (and for the IOCP engines TimeOut and AcceptExMultiplier) and the
// events, Initialize, ListenSocket per listening socket, StopListening to stop accepting, Finalize (or
// destroy) to stop: every worker is joined, and what was still pending is dropped. Connections that
// are still open then belong to their yarns, which the server ends after the engine has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/net/IdComponent.h"
#include "platform/net/IdThread.h"
#include "platform/os/CompletionPort.h"
#include "transport/wynIndy_IOHandler_IO_Classes.h"
#include "transport/wynIndy_IOHandler_IO_WorkOpThread.h"

namespace wyn {

class TwynIndy_IOHandler_IO;
class TwynIndy_IO_Engine;

using TwynOnReleaseYarnEvent = std::function<void(TObject* Sender, TIdYarn* AYarn)>;

class TwynIndy_IO_EngineThread : public TIdThread {
public:
    // aLane: the lane of the engine's port this worker serves.
    TwynIndy_IO_EngineThread(TwynIndy_IO_Engine* AEngine, int AIndex, int aLane);

    TwynIndy_IO_Engine* Engine() const { return FEngine; }
    int Lane() const { return FLane; }
    // Another worker has taken this one's place (its task waits for a slow peer): once the task is
    // done this thread leaves the engine.
    bool HandedOff() const { return FHandedOff.load(); }
    void SetHandedOff(bool AValue) { FHandedOff.store(AValue); }
    // It has left (and only needs to be joined).
    bool Left() const { return FLeft.load(); }

protected:
    void Run() override;
    // A worker step's exception goes to the engine's OnException and the worker carries on.
    bool HandleRunException(const Exception& AException) override;

private:
    TwynIndy_IO_Engine* FEngine;
    int FLane;
    std::atomic<bool> FHandedOff{false};
    std::atomic<bool> FLeft{false};
};

class TwynIndy_IO_Engine : public TIdBaseComponent {
public:
    explicit TwynIndy_IO_Engine(TComponent* AOwner = nullptr);
    ~TwynIndy_IO_Engine() override;

    // Creates the port and the workers (and the work-operation pool when WorkOpThreads > 0).
    virtual void Initialize();
    // Stops accepting, sends one stop key per worker, joins every worker, drops what is still pending,
    // closes the port and ends the work-operation threads. Does nothing when not initialized.
    virtual void Finalize();
    // One worker step; false once the worker took its stop key.
    virtual bool Execute() = 0;
    virtual void ListenSocket(TwynIndy_IO_ListeningSocket* aSocket) = 0;
    // The connection's socket is about to close: the port forgets it. aDestroying: the connection is
    // being freed, so its pending read is dropped rather than completed.
    virtual void SocketBeforeClose(TwynIndy_IOHandler_IO* aIOHandler, bool aDestroying = false);
    // Takes over the socket of a server-side connection that closes: its sending side is shut now, and
    // what the peer still sends is dropped until it closes (for a short time and amount at most),
    // then the socket closes, without a worker waiting for it. False when the engine does not take it
    // (the caller then closes it itself).
    virtual bool LingerClose(int /*aSocket*/) { return false; }

    // Called where a connection's task is about to wait for its peer (a write to a socket that takes
    // nothing now). On a worker of an engine, a new worker takes this one's place at once and this
    // thread leaves the engine when the task is done, so a slow reader holds no worker and the other
    // connections go on. Anywhere else (a work-operation thread, a thread of no engine), or once the
    // engine stops, it does nothing.
    static void HandOffCurrentWorker();
    // The port lane the calling worker serves (0 on any other thread).
    static int CurrentLane();

    TCompletionPort* CompletionPort() const { return FCompletionPort.get(); }
    bool StopListening() const { return FStopListening.load(); }
    void SetStopListening(bool AValue) { FStopListening.store(AValue); }
    // 1 to 64 (0 or less reads as 1).
    int32_t Threads() const;
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    int32_t WorkOpThreads() const { return FWorkOpThreads; }
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    TwynIndy_IO_WorkOpThreads* WorkOpPool() const { return FWorkOps.get(); }
    bool Initialized() const { return FCompletionPort != nullptr; }

    TIdExceptionThreadEvent OnException;
    TwynOnReleaseYarnEvent OnReleaseYarn;

protected:
    // Drops one record that will never be handled (closing an accepted socket it holds).
    void DropRecord(TwynIndy_IO_Operation* aRecord);
    // The records of sockets that linger: the engine owns them until their drain ends, so that one
    // still out when the engine stops is closed and freed with it rather than lost with the port.
    void AdoptLinger(TwynIndy_IO_Operation* aRecord);
    void ReleaseLinger(TwynIndy_IO_Operation* aRecord);

    // A new worker thread for aLane, started (FWorkersLock held).
    void StartWorker(int aLane);
    void HandOff(TwynIndy_IO_EngineThread* aWorker);

    int32_t FThreads = 1;
    int32_t FWorkOpThreads = 0;
    std::atomic<bool> FStopListening{false};
    std::unique_ptr<TCompletionPort> FCompletionPort;
    std::mutex FWorkersLock; // the list of workers, which hand-offs grow from the workers' own threads
    std::vector<std::unique_ptr<TwynIndy_IO_EngineThread>> FWorkers;
    int FNextWorker = 0;
    std::unique_ptr<TwynIndy_IO_WorkOpThreads> FWorkOps;
    std::mutex FLingerLock;
    std::unordered_set<TwynIndy_IO_Operation*> FLingering; // FLingerLock
};

} // namespace wyn
