// One socket binding: the handle with its local and peer addresses, IP version, reuse and Nagle
// settings, the binding's linger value (passed on to the stack, which applies it when any socket
// closes) and its IO-mode flag (an IO-mode binding stays out of its read list, because the
// completion engine reads it). A server-side binding (a listener, or a connection it accepted) never
// takes the process-wide linger value: it always closes gracefully.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/IdGlobal.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/System.h"

namespace wyn {

enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

class TIdSocketHandle : public TObject {
public:
    TIdSocketHandle() = default;
    // Closes the handle when still allocated.
    ~TIdSocketHandle() override;
    TIdSocketHandle(const TIdSocketHandle&) = delete;
    TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

    // Linger seconds of this binding (0 in a new one); writing also sets the stack's process-wide value.
    int32_t LingerState() const { return FLingerState; }
    void SetLingerState(int32_t AValue);
    // A free label; nothing reads it.
    const std::string& Name() const { return FName; }
    void SetName(const std::string& AValue) { FName = AValue; }
    bool IO() const { return FIO; }
    void SetIO(bool AValue) { FIO = AValue; }
    // Asked for by completion-port servers; sockets on this system need no special kind for that.
    bool OverLapped() const { return FOverLapped; }
    void SetOverLapped(bool AValue) { FOverLapped = AValue; }
    // A listener or an accepted connection (Accept sets it): closes gracefully whatever the
    // process-wide linger value, and a connection drains what the peer still sends before it closes.
    bool ServerSide() const { return FServerSide; }
    void SetServerSide(bool AValue) { FServerSide = AValue; }

    // A new socket of the binding's IP version. Raises EIdSocketError.
    void AllocateSocket(TIdSocketType ASocketType = Id_SOCK_STREAM);
    // Takes over a handle (allocation, accept, reset): reads SO_TYPE and, for a stream socket,
    // TCP_NODELAY into UseNagle; keeps the read list unless IO is on.
    void SetHandle(TIdStackSocketHandle AHandle);
    // Binds to IP and Port, or, with Port 0 and a client port range, to the first free port of the range
    // (EIdInvalidPortRange, EIdCanNotBindPortInRange, EIdCouldNotBindSocket).
    void Bind();
    void Listen(int anQueueCount = 15);
    // Accepts a pending connection of the listening socket ASocket into this binding, which becomes
    // server-side. False when none is pending on a non-blocking listener (or the peer gave up before
    // the accept); other failures raise EIdSocketError.
    bool Accept(TIdStackSocketHandle ASocket);
    // Connects to PeerIP:PeerPort (numeric); ATimeout ms, <= 0 without limit (EIdConnectTimeout).
    void Connect(int ATimeout = 0);
    // Closes under the binding's close lock through the stack: honouring the process-wide linger value,
    // or for a server-side binding gracefully (a connection drains first, see DisconnectServerSide).
    void CloseSocket();
    // Shuts both directions down without closing, under the close lock: a thread blocked on the socket
    // (a read, a listener's wait) wakes, and the descriptor stays valid until CloseSocket.
    void ShutdownSocket();
    // Forgets handle and addresses; AResetLocal also forgets IP, Port and the client port range.
    void Reset(bool AResetLocal = true);

    // Waits for readability, ms (< 0 without limit). False at once for an IO-mode binding or without
    // a handle. A server-side wait without limit also ends, false, on WakeReaders and on any close or
    // shutdown of the binding, so an idle connection's thread sleeps instead of polling.
    bool Readable(int AMSec = IdTimeoutInfinite);
    // Ends a server-side reader's wait without limit (it comes back to look again); nothing when none
    // waits.
    void WakeReaders();
    bool Select(int ATimeout) { return Readable(ATimeout); }

    // Checked transfer through the stack: raises EIdSocketError.
    int Send(const TIdBytes& ABuffer, size_t AOffset = 0, size_t ASize = std::string::npos);
    int Receive(TIdBytes& VBuffer);

    void SetSockOpt(int ALevel, int AOptName, int AOptVal);
    int GetSockOpt(int ALevel, int AOptName);
    void SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval);
    void UpdateBindingLocal();
    void UpdateBindingPeer();

    bool HandleAllocated() const { return FHandle.load() != Id_INVALID_SOCKET; }
    TIdStackSocketHandle Handle() const { return FHandle.load(); }
    // A send on another thread holds a client socket's descriptor for its length: a CloseSocket
    // meanwhile shuts the socket down, which ends the send, and leaves the close itself to the send's
    // EndSend, so no send reaches a descriptor number that was closed and given out again. BeginSend
    // gives Id_INVALID_SOCKET once the handle is closed; each other result needs its EndSend.
    TIdStackSocketHandle BeginSend();
    void EndSend();
    // The handles this binding can be waited on with (empty for an IO-mode binding).
    std::vector<TIdStackSocketHandle> ReadList() const;

    const std::string& IP() const { return FIP; }
    void SetIP(const std::string& AValue) { FIP = AValue; }
    TIdPort Port() const { return FPort; }
    void SetPort(TIdPort AValue) { FPort = AValue; }
    const std::string& PeerIP() const { return FPeerIP; }
    void SetPeerIP(const std::string& AValue) { FPeerIP = AValue; }
    TIdPort PeerPort() const { return FPeerPort; }
    void SetPeerPort(TIdPort AValue) { FPeerPort = AValue; }
    void SetPeer(const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion);
    TIdIPVersion IPVersion() const { return FIPVersion; }
    // EIdCannotSetIPVersionWhenConnected while a handle is allocated.
    void SetIPVersion(TIdIPVersion AValue);
    TIdPort ClientPortMin() const { return FClientPortMin; }
    void SetClientPortMin(TIdPort AValue) { FClientPortMin = AValue; }
    TIdPort ClientPortMax() const { return FClientPortMax; }
    void SetClientPortMax(TIdPort AValue) { FClientPortMax = AValue; }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    bool UseNagle() const { return FUseNagle; }
    // Applied to an allocated stream socket at once.
    void SetUseNagle(bool AValue);
    TIdSocketType SocketType() const { return FSocketType; }

private:
    int32_t FLingerState = 0;
    std::string FName;
    bool FIO = false;
    bool FOverLapped = false;
    bool FServerSide = false;
    bool FListening = false;

    std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET};
    std::mutex FConnectionHandle; // held while the handle closes
    int FWakeFd = -1;             // eventfd of waits without limit, made by the first; FConnectionHandle
    int FSending = 0;             // sends between BeginSend and EndSend, under FConnectionHandle
    TIdStackSocketHandle FCloseAfterSend = Id_INVALID_SOCKET; // closed by the last EndSend
    std::vector<TIdStackSocketHandle> FReadList;
    TIdSocketType FSocketType = Id_SOCK_STREAM;
    std::string FIP, FPeerIP;
    TIdPort FPort = 0, FPeerPort = 0;
    TIdPort FClientPortMin = 0, FClientPortMax = 0;
    TIdIPVersion FIPVersion = ID_DEFAULT_IP_VERSION;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
};

// A server's bindings: owned items in order, and the port that a binding without one listens on.
class TIdSocketHandles : public TObject {
public:
    TIdSocketHandles() = default;
    TIdSocketHandles(const TIdSocketHandles&) = delete;
    TIdSocketHandles& operator=(const TIdSocketHandles&) = delete;

    // A new binding with DefaultPort as its port, at the end.
    TIdSocketHandle* Add();
    int Count() const { return int(FItems.size()); }
    TIdSocketHandle* Items(int AIndex) const { return FItems.at(size_t(AIndex)).get(); }
    void Delete(int AIndex);
    void Clear() { FItems.clear(); }
    // Copies IP, port, IP version, reuse and Nagle settings, name and flags of every binding (no
    // handles) and the default port.
    void Assign(const TIdSocketHandles& ASource);
    TIdPort DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(TIdPort AValue) { FDefaultPort = AValue; }

    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
    TIdPort FDefaultPort = 0;
};

} // namespace wyn
