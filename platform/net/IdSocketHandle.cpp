#include "platform/net/IdSocketHandle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/rtl/SysUtils.h"

namespace wyn {

TIdSocketHandle::~TIdSocketHandle() {
    try {
        CloseSocket();
        if (FCloseAfterSend != Id_INVALID_SOCKET) GStack().Disconnect(FCloseAfterSend);
    } catch (...) {
        // A destructor reports nothing; the descriptor is gone either way.
    }
    if (FWakeFd >= 0) ::close(FWakeFd);
}

void TIdSocketHandle::SetLingerState(int32_t AValue) {
    FLingerState = AValue;
    GStack().SetLingerState(AValue);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
    if (AValue == FIPVersion) return;
    if (HandleAllocated()) throw EIdCannotSetIPVersionWhenConnected("Cannot change IPVersion when connected");
    FIPVersion = AValue;
}

void TIdSocketHandle::SetUseNagle(bool AValue) {
    FUseNagle = AValue;
    if (HandleAllocated() && FSocketType == Id_SOCK_STREAM)
        GStack().SetSocketOption(Handle(), Id_IPPROTO_TCP, Id_TCP_NODELAY, AValue ? 0 : 1);
}

void TIdSocketHandle::SetPeer(const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) {
    FPeerIP = AIP;
    FPeerPort = APort;
    FIPVersion = AIPVersion;
}

void TIdSocketHandle::AllocateSocket(TIdSocketType ASocketType) {
    if (HandleAllocated()) CloseSocket();
    FSocketType = ASocketType;
    SetHandle(GStack().NewSocketHandle(ASocketType, FIPVersion));
}

void TIdSocketHandle::SetHandle(TIdStackSocketHandle AHandle) {
    TIdStackSocketHandle old = FHandle.exchange(AHandle);
    // An IO-mode binding is read by the completion engine; it never joins the read list.
    if (!FIO) {
        if (old != Id_INVALID_SOCKET) std::erase(FReadList, old);
        if (AHandle != Id_INVALID_SOCKET) FReadList.push_back(AHandle);
    }
    if (AHandle == Id_INVALID_SOCKET) return;
    int type = GStack().GetSocketOption(AHandle, Id_SOL_SOCKET, Id_SO_TYPE);
    FSocketType = type == 2 /* SOCK_DGRAM */ ? Id_SOCK_DGRAM : Id_SOCK_STREAM;
    if (FSocketType == Id_SOCK_STREAM)
        FUseNagle = GStack().GetSocketOption(AHandle, Id_IPPROTO_TCP, Id_TCP_NODELAY) == 0;
}

std::vector<TIdStackSocketHandle> TIdSocketHandle::ReadList() const {
    return FReadList;
}

void TIdSocketHandle::Bind() {
    if (!HandleAllocated()) throw EIdSocketHandleError("Socket is not allocated.");
    // rsOSDependent leaves the system's own default in force.
    if (FReuseSocket != rsOSDependent)
        GStack().SetSocketOption(Handle(), Id_SOL_SOCKET, Id_SO_REUSEADDR, FReuseSocket == rsTrue ? 1 : 0);
    if (FPort != 0 || (FClientPortMin == 0 && FClientPortMax == 0)) {
        try {
            GStack().Bind(Handle(), FIP, FPort, FIPVersion);
        } catch (const EIdSocketError& e) {
            if (e.LastError() == Id_WSAEADDRINUSE)
                throw EIdCouldNotBindSocket("Could not bind socket. Address and port are already in use.");
            throw;
        }
    } else {
        if (FClientPortMin > FClientPortMax)
            throw EIdInvalidPortRange(
                Format("Invalid Port Range (%d - %d)", {int(FClientPortMin), int(FClientPortMax)}));
        // The first free port of the range wins; a port in use (or reserved) just moves on to the next.
        bool bound = false;
        for (uint32_t p = FClientPortMin; p <= FClientPortMax && !bound; ++p) {
            try {
                GStack().Bind(Handle(), FIP, TIdPort(p), FIPVersion);
                bound = true;
            } catch (const EIdSocketError& e) {
                if (e.LastError() != Id_WSAEADDRINUSE && e.LastError() != Id_WSAEACCES) throw;
            }
        }
        if (!bound)
            throw EIdCanNotBindPortInRange(
                Format("Can not bind in port range (%d - %d)", {int(FClientPortMin), int(FClientPortMax)}));
    }
    UpdateBindingLocal();
}

void TIdSocketHandle::Listen(int anQueueCount) {
    GStack().Listen(Handle(), anQueueCount);
    FListening = true;
}

bool TIdSocketHandle::Accept(TIdStackSocketHandle ASocket) {
    if (HandleAllocated()) CloseSocket();
    std::string ip;
    TIdPort port = 0;
    TIdIPVersion version = FIPVersion;
    TIdStackSocketHandle s = Id_INVALID_SOCKET;
    try {
        s = GStack().Accept(ASocket, ip, port, version);
    } catch (const EIdSocketError& e) {
        // Another listener took the connection, or the peer reset it while it waited in the backlog:
        // nothing to accept this time.
        if (e.LastError() == Id_WSAEWOULDBLOCK || e.LastError() == Id_WSAECONNABORTED) return false;
        throw;
    }
    if (s == Id_INVALID_SOCKET) return false;
    FServerSide = true;
    FListening = false;
    FIPVersion = version;
    SetHandle(s);
    FPeerIP = ip;
    FPeerPort = port;
    UpdateBindingLocal();
    return true;
}

// Both ends are read back, because the system chose the local port and the peer may be a resolved name.
void TIdSocketHandle::Connect(int ATimeout) {
    GStack().Connect(Handle(), FPeerIP, FPeerPort, FIPVersion, ATimeout);
    UpdateBindingLocal();
    UpdateBindingPeer();
}

void TIdSocketHandle::CloseSocket() {
    // The handle is taken away before it closes, so a second closer (another thread, the destructor)
    // finds nothing to close rather than a reused descriptor number.
    std::unique_lock<std::mutex> lock(FConnectionHandle);
    TIdStackSocketHandle h = FHandle.exchange(Id_INVALID_SOCKET);
    if (h == Id_INVALID_SOCKET) return;
    // A reader waiting without limit on this descriptor would not see it close.
    if (FWakeFd >= 0) (void)::eventfd_write(FWakeFd, 1);
    if (!FIO) std::erase(FReadList, h);
    bool listening = FListening;
    FListening = false;
    if (!FServerSide) {
        if (FSending > 0) {
            GStack().WSShutdown(h, Id_SD_BOTH);
            FCloseAfterSend = h;
        } else {
            GStack().Disconnect(h);
        }
    } else if (listening) {
        GStack().WSCloseSocket(h);
    } else {
        // The drain may take a moment; nobody else can reach the handle any more, so a server stop
        // that shuts this binding down meanwhile need not wait for it.
        lock.unlock();
        GStack().DisconnectServerSide(h);
    }
}

TIdStackSocketHandle TIdSocketHandle::BeginSend() {
    std::lock_guard<std::mutex> lock(FConnectionHandle);
    const TIdStackSocketHandle h = FHandle.load();
    if (h != Id_INVALID_SOCKET) ++FSending;
    return h;
}

void TIdSocketHandle::EndSend() {
    std::lock_guard<std::mutex> lock(FConnectionHandle);
    if (--FSending == 0 && FCloseAfterSend != Id_INVALID_SOCKET)
        GStack().Disconnect(std::exchange(FCloseAfterSend, Id_INVALID_SOCKET));
}

void TIdSocketHandle::ShutdownSocket() {
    std::lock_guard<std::mutex> lock(FConnectionHandle);
    GStack().WSShutdown(FHandle.load(), Id_SD_BOTH);
    if (FWakeFd >= 0) (void)::eventfd_write(FWakeFd, 1);
}

void TIdSocketHandle::WakeReaders() {
    std::lock_guard<std::mutex> lock(FConnectionHandle);
    if (FWakeFd >= 0) (void)::eventfd_write(FWakeFd, 1);
}

// --- TIdSocketHandles ----------------------------------------------------------------------------

TIdSocketHandle* TIdSocketHandles::Add() {
    auto item = std::make_unique<TIdSocketHandle>();
    item->SetPort(FDefaultPort);
    FItems.push_back(std::move(item));
    return FItems.back().get();
}

void TIdSocketHandles::Delete(int AIndex) {
    FItems.erase(FItems.begin() + AIndex);
}

void TIdSocketHandles::Assign(const TIdSocketHandles& ASource) {
    if (&ASource == this) return;
    FItems.clear();
    FDefaultPort = ASource.FDefaultPort;
    for (const auto& from : ASource.FItems) {
        TIdSocketHandle* to = Add();
        to->SetIP(from->IP());
        to->SetPort(from->Port());
        to->SetIPVersion(from->IPVersion());
        to->SetClientPortMin(from->ClientPortMin());
        to->SetClientPortMax(from->ClientPortMax());
        to->SetReuseSocket(from->ReuseSocket());
        to->SetUseNagle(from->UseNagle());
        to->SetName(from->Name());
        to->SetIO(from->IO());
        to->SetOverLapped(from->OverLapped());
    }
}

void TIdSocketHandle::Reset(bool AResetLocal) {
    CloseSocket();
    FPeerIP.clear();
    FPeerPort = 0;
    if (AResetLocal) {
        FIP.clear();
        FPort = 0;
        FClientPortMin = 0;
        FClientPortMax = 0;
    }
}

bool TIdSocketHandle::Readable(int AMSec) {
    if (FIO || !HandleAllocated()) return false;
    if (AMSec >= 0 || !FServerSide) return GStack().Readable(Handle(), AMSec < 0 ? -1 : AMSec);
    // Without limit: the socket and the wake-up. The handle is read under the close lock, so a close
    // either comes before (and nothing is waited for) or wakes the wait.
    TIdStackSocketHandle h;
    int wake;
    {
        std::lock_guard<std::mutex> lock(FConnectionHandle);
        h = FHandle.load();
        if (h == Id_INVALID_SOCKET) return false;
        if (FWakeFd < 0) FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wake = FWakeFd;
        if (wake < 0) return GStack().Readable(h, -1);
    }
    pollfd fds[2] = {{h, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(fds, 2, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    if (fds[1].revents & POLLIN) {
        eventfd_t taken = 0;
        (void)::eventfd_read(wake, &taken);
    }
    // An end of stream, an error or a bad descriptor counts as readable: the read that follows
    // reports it.
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int TIdSocketHandle::Send(const TIdBytes& ABuffer, size_t AOffset, size_t ASize) {
    if (AOffset >= ABuffer.size()) return 0;
    size_t n = std::min(ASize, ABuffer.size() - AOffset);
    return GStack().Send(Handle(), ABuffer.data() + AOffset, n);
}

int TIdSocketHandle::Receive(TIdBytes& VBuffer) {
    return GStack().Receive(Handle(), VBuffer.data(), VBuffer.size());
}

void TIdSocketHandle::SetSockOpt(int ALevel, int AOptName, int AOptVal) {
    GStack().SetSocketOption(Handle(), ALevel, AOptName, AOptVal);
}

int TIdSocketHandle::GetSockOpt(int ALevel, int AOptName) {
    return GStack().GetSocketOption(Handle(), ALevel, AOptName);
}

void TIdSocketHandle::SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval) {
    GStack().SetKeepAliveValues(Handle(), AEnabled, ATimeMS, AInterval);
}

void TIdSocketHandle::UpdateBindingLocal() {
    TIdIPVersion version = FIPVersion;
    GStack().GetSocketName(Handle(), FIP, FPort, version);
}

void TIdSocketHandle::UpdateBindingPeer() {
    TIdIPVersion version = FIPVersion;
    GStack().GetPeerName(Handle(), FPeerIP, FPeerPort, version);
}

} // namespace wyn
