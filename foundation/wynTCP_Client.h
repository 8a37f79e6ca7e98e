// The library's TCP client: the network pack's client with its own lock and a companion read thread
// that watches the socket and calls the owner whenever data has arrived, so that the owner never blocks
// its callers while it waits for the peer.
//
// Modes: in tcpmDefault the read thread lives for one connection (each Connect starts a fresh one,
// Disconnect or a read error ends it); in tcpmCommands one thread lives as long as the client and is
// only switched on and off. Disconnect always takes the read thread off the socket before it closes it
// (a closed descriptor number is reused at once, so a late read would see another connection's data).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

enum TwynTCPMode { tcpmDefault, tcpmCommands };

using TwynReadThreadExceptionEvent = std::function<void(const Exception& aException)>;

class TwynIdTCPClient;

// Calls OnReadThread on every cycle and, while ReadSocket is on, waits up to 10 ms for data (without
// the client lock), calls OnReadMessage when bytes are buffered and checks whether the peer has closed.
// A closed or failed connection goes to OnReadException; in tcpmDefault the thread then ends, in
// tcpmCommands it switches reading off and idles in 1 ms sleeps. Made by TwynIdTCPClient::TCPRead.
class TwynTCPReadThread : public TwynIdThread {
public:
    // Starts at once; events and mode are wired first (TwynIdTCPClient::TCPRead does this).
    explicit TwynTCPReadThread(TwynIdTCPClient* aClient, TwynTCPMode aTCPMode = tcpmDefault);

    TIdNotifyEvent OnReadThread;
    TIdNotifyEvent OnReadMessage;
    TwynReadThreadExceptionEvent OnReadException;

    bool ReadSocket() const { return FReadSocket.load(); }
    void SetReadSocket(bool aValue) { FReadSocket.store(aValue); }
    TwynTCPMode TCPMode() const { return FTCPMode.load(); }
    void SetTCPMode(TwynTCPMode aValue) { FTCPMode.store(aValue); }
    // The first cycle has begun.
    bool Executed() const { return FExecuted.load(); }
    // Inside the reading part of a cycle (the wait for data, OnReadMessage, the disconnect check).
    bool Reading() const { return FReading.load(); }

    // Takes effect in tcpmCommands, or once the first cycle has begun; otherwise ignored.
    void Terminate() override;
    // Reading off and termination whatever the cycle: for owners that then wait for the end.
    void ForceTerminate();

    // Call OnReadMessage / OnReadException with IsExecuting set around the call, when assigned.
    virtual void DoReadMessage();
    virtual void DoReadException(const Exception& E);

protected:
    void Run() override;

private:
    void ReadCycle();
    void Failed(const Exception& E);

    std::atomic<bool> FReadSocket{false};
    TwynIdTCPClient* FClient;
    std::atomic<bool> FExecuted{false};
    std::atomic<TwynTCPMode> FTCPMode;
    std::atomic<bool> FReading{false};
};

class TwynIdTCPClient : public TIdTCPClient {
public:
    explicit TwynIdTCPClient(TComponent* AOwner = nullptr);
    ~TwynIdTCPClient() override;
    // Stops and frees the read thread before anything of the client goes.
    void BeforeDestruction() override;

    // Fired on the read thread: OnThread on every cycle, OnRead when data is buffered (the handler
    // reads and consumes it from IOHandler()->InputBuffer()), OnReadException when reading failed or
    // the peer closed (EIdConnClosedGracefully, EIdSocketError with its LastError ...).
    TIdNotifyEvent OnThread;
    TIdNotifyEvent OnRead;
    TwynReadThreadExceptionEvent OnReadException;

    // The read thread, made and wired on first use; owned.
    TwynTCPReadThread* TCPRead();
    TwynTCPMode TCPMode() const { return FTCPMode; }
    void SetTCPMode(TwynTCPMode aValue) { FTCPMode = aValue; }

    // tcpmDefault: frees the previous read thread, connects, starts a fresh read thread (a failure of
    // the platform's class in that last step disconnects and is not raised). tcpmCommands: connects and
    // switches reading on. Connect errors of the network pack propagate.
    void Connect() override;
    using TIdTCPClient::Connect;
    // Under the client lock.
    bool Connected() override;
    // Takes the read thread off the socket (tcpmDefault: terminates it and waits for its end;
    // tcpmCommands: switches reading off and waits for the cycle in progress), then disconnects and
    // clears what was left in the input buffer. Called on the read thread itself (from its events) it
    // does not wait; the thread ends after the handler returns.
    void Disconnect(bool ANotifyPeer) override;
    using TIdTCPClient::Disconnect;
    // Disconnect's first step alone, for an owner that must not hold its own locks while it waits:
    // the read thread's handlers may be waiting for them.
    void StopReadThread();

    // The client lock (recursive): guards Connected and what subclasses put under it. The read thread
    // never takes it, so holding it never delays reading and a Disconnect never waits on it.
    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
    // Takes the client lock only when that needs no waiting.
    bool TryEnterCS() { return !FCS || FCS->TryAcquire(); }

    virtual void DoThread();
    virtual void DoRead();
    virtual void DoReadException(const Exception& E);
    virtual void DoEnterCS();
    virtual void DoLeaveCS();

private:
    void ReleaseReadThread();

    TwynTCPReadThread* FTCPRead = nullptr;
    TwynTCPMode FTCPMode = tcpmDefault;
    // The client lock: making the read thread and Connected. A leaf below a connection's main lock.
    std::unique_ptr<TwynCriticalSection> FCS;
};

} // namespace wyn
