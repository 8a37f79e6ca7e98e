/*
 * Implements the library's socket layer on POSIX calls while reporting errors under Winsock
 * numbers. A failing system call has its errno translated into a per-thread last error, which is
 * then either raised as an EIdSocketError or, for the raw send and receive calls, left for the
 * caller to fetch after a -1. Timed waits go through one poll loop that survives signals, and
 * addresses pass through one pair of conversion helpers for both IP families. GStack hands out the
 * single shared stack object, whose construction also changes the process's SIGPIPE handling.
 * Faults can be armed to make a chosen connect, send or receive call fail without touching the
 * network.
 */
#include "platform/net/IdStack.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/rtl/SysUtils.h"

namespace wyn {

// The public option numbers are the system's own, so callers need no system headers.
static_assert(Id_SOL_SOCKET == SOL_SOCKET && Id_IPPROTO_TCP == IPPROTO_TCP);
static_assert(Id_SO_REUSEADDR == SO_REUSEADDR && Id_SO_TYPE == SO_TYPE && Id_SO_ERROR == SO_ERROR);
static_assert(Id_SO_SNDBUF == SO_SNDBUF && Id_SO_RCVBUF == SO_RCVBUF && Id_SO_KEEPALIVE == SO_KEEPALIVE);
static_assert(Id_SO_LINGER == SO_LINGER && Id_SO_RCVTIMEO == SO_RCVTIMEO && Id_SO_SNDTIMEO == SO_SNDTIMEO);
static_assert(Id_TCP_NODELAY == TCP_NODELAY);
static_assert(Id_IPPROTO_IPV6 == IPPROTO_IPV6 && Id_IPV6_V6ONLY == IPV6_V6ONLY);
// WSShutdown passes its mode straight to the system, so these values have to match as well.
static_assert(Id_SD_RECV == SHUT_RD && Id_SD_SEND == SHUT_WR && Id_SD_BOTH == SHUT_RDWR);

namespace {

// Holds translated numbers, not raw errno values. Successful calls do not reset it, so it means
// something only right after a failure on the same thread.
thread_local int tLastError = 0;

// --- Fault injection -----------------------------------------------------------------------------

struct TFault {
    // Counts down to the failing call: with 3, two calls pass and the third fails, after which the
    // fault is off again.
    int Countdown = 0; // 0: off
    int Errno = 0;
};

// Guards gFaults; gFaultsArmed is read outside it as a shortcut.
std::mutex gFaultLock;
// Indexed by the integer value of TIdStackFaultOp, so a new operation needs a slot here too.
TFault gFaults[3];
std::atomic<bool> gFaultsArmed{false};
std::atomic<uint64_t> gSendCalls{0};

// True when this call is the one chosen to fail; AErrno receives the errno to report.
bool FaultHits(detail::TIdStackFaultOp AOp, int& AErrno) {
    // Keeps the normal path free of the lock. The flag may stay set after a fault has fired; the
    // countdown under the lock makes the real decision.
    if (!gFaultsArmed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(gFaultLock);
    TFault& f = gFaults[int(AOp)];
    if (f.Countdown <= 0) return false;
    if (--f.Countdown > 0) return false;
    AErrno = f.Errno;
    return true;
}

// --- Addresses -----------------------------------------------------------------------------------

int Family(TIdIPVersion AIPVersion) {
    return AIPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
}

// A numeric address (empty: any) and port as a socket address; false when the text is no address
// of that family.
bool MakeSockAddr(const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion, sockaddr_storage& VAddr,
                  socklen_t& VLen) {
    // Callers may pass uninitialised storage, so fields not set below, such as the IPv6 flow and
    // scope, must be zeroed here. VLen is written only on success.
    std::memset(&VAddr, 0, sizeof(VAddr));
    if (AIPVersion == Id_IPv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&VAddr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(APort);
        if (AIP.empty())
            a->sin6_addr = in6addr_any;
        else if (inet_pton(AF_INET6, AIP.c_str(), &a->sin6_addr) != 1)
            return false;
        VLen = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&VAddr);
        a->sin_family = AF_INET;
        a->sin_port = htons(APort);
        if (AIP.empty())
            a->sin_addr.s_addr = htonl(INADDR_ANY);
        else if (inet_pton(AF_INET, AIP.c_str(), &a->sin_addr) != 1)
            return false;
        VLen = sizeof(sockaddr_in);
    }
    return true;
}

// The reverse of MakeSockAddr. A family other than AF_INET6 is read as IPv4, and VIP stays empty
// if inet_ntop cannot write the text.
void ReadSockAddr(const sockaddr_storage& AAddr, std::string& VIP, TIdPort& VPort, TIdIPVersion& VIPVersion) {
    char text[INET6_ADDRSTRLEN] = {};
    if (AAddr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&AAddr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        VPort = ntohs(a->sin6_port);
        VIPVersion = Id_IPv6;
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&AAddr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        VPort = ntohs(a->sin_port);
        VIPVersion = Id_IPv4;
    }
    VIP = text;
}

// Changes only O_NONBLOCK and keeps the other status flags. A failing fcntl is not reported.
void SetNonBlocking(int ASocket, bool AOn) {
    int flags = fcntl(ASocket, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(ASocket, F_SETFL, AOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// poll for AEvents, restarting after signals with the time that is left; ATimeout < 0 waits forever.
int PollFor(int ASocket, short AEvents, int ATimeout, short& VRevents) {
    uint64_t start = Ticks64();
    for (;;) {
        // Recomputed on each round, so repeated signals cannot stretch the wait: of 500 ms with
        // 120 spent, 380 are left. Zero stays a single immediate check and a negative value stays
        // endless.
        int wait = ATimeout;
        if (ATimeout > 0) {
            uint64_t spent = GetElapsedTicks(start);
            wait = spent >= uint64_t(ATimeout) ? 0 : int(uint64_t(ATimeout) - spent);
        }
        pollfd p{ASocket, AEvents, 0};
        int rc = ::poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        // On a time-out rc and VRevents are both 0; on an error errno is still that of poll, and
        // callers read it directly.
        VRevents = p.revents;
        return rc;
    }
}

// Resolver failures have their own number range, apart from errno, and so need their own mapping.
// EAI_NONAME has no case here and ends as host not found through the default.
int GaiErrorToWinsock(int AGaiError) {
    switch (AGaiError) {
    case EAI_AGAIN:
        return Id_WSATRY_AGAIN;
    case EAI_FAIL:
        return Id_WSANO_RECOVERY;
#ifdef EAI_NODATA
    // Not every C library defines this constant and the next one, hence the guards.
    case EAI_NODATA:
        return Id_WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return Id_WSANO_DATA;
#endif
    case EAI_FAMILY:
        return Id_WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return Id_WSAENOBUFS;
    case EAI_SYSTEM:
        // Here the real cause is in errno, so no other system call may come between a failed
        // getaddrinfo and this translation.
        return TIdStack::WSTranslateErrno(errno);
    default:
        return Id_WSAHOST_NOT_FOUND;
    }
}

} // namespace

// --- Errors --------------------------------------------------------------------------------------

// The one place where system error numbers become the Winsock numbers the library compares.
int TIdStack::WSTranslateErrno(int AErrno) {
    switch (AErrno) {
    case 0:
        return 0;
    case EINTR:
        return Id_WSAEINTR;
    case EBADF:
        return Id_WSAEBADF;
    case EACCES:
    case EPERM:
        return Id_WSAEACCES;
    case EFAULT:
        return Id_WSAEFAULT;
    case EINVAL:
        return Id_WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return Id_WSAEMFILE;
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    // Where the two constants are equal, a second case label would not compile.
    case EAGAIN:
#endif
        return Id_WSAEWOULDBLOCK;
    case EINPROGRESS:
        return Id_WSAEINPROGRESS;
    case EALREADY:
        return Id_WSAEALREADY;
    case ENOTSOCK:
        return Id_WSAENOTSOCK;
    case EDESTADDRREQ:
        return Id_WSAEDESTADDRREQ;
    case EMSGSIZE:
        return Id_WSAEMSGSIZE;
    case EPROTOTYPE:
        return Id_WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return Id_WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return Id_WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return Id_WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return Id_WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return Id_WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return Id_WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return Id_WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return Id_WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return Id_WSAENETDOWN;
    case ENETUNREACH:
        return Id_WSAENETUNREACH;
    case ENETRESET:
        return Id_WSAENETRESET;
    case ECONNABORTED:
        return Id_WSAECONNABORTED;
    case ECONNRESET:
    // A send on a connection the peer has reset reports EPIPE after the first ECONNRESET; on the
    // library's side both mean the same broken connection.
    case EPIPE:
        return Id_WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return Id_WSAENOBUFS;
    case EISCONN:
        return Id_WSAEISCONN;
    case ENOTCONN:
        return Id_WSAENOTCONN;
    case ESHUTDOWN:
        return Id_WSAESHUTDOWN;
    case ETOOMANYREFS:
        return Id_WSAETOOMANYREFS;
    case ETIMEDOUT:
        return Id_WSAETIMEDOUT;
    case ECONNREFUSED:
        return Id_WSAECONNREFUSED;
    case ELOOP:
        return Id_WSAELOOP;
    case ENAMETOOLONG:
        return Id_WSAENAMETOOLONG;
    case EHOSTDOWN:
        return Id_WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return Id_WSAEHOSTUNREACH;
    default:
        // Unlisted numbers pass through untranslated; WSTranslateSocketErrorMsg recognises them by
        // being below 10000.
        return AErrno;
    }
}

std::string TIdStack::WSTranslateSocketErrorMsg(int AErr) {
    switch (AErr) {
    case Id_WSAEINTR:
        return "Interrupted system call.";
    case Id_WSAEBADF:
        return "Bad file number.";
    case Id_WSAEACCES:
        return "Access denied.";
    case Id_WSAEFAULT:
        return "Buffer fault.";
    case Id_WSAEINVAL:
        return "Invalid argument.";
    case Id_WSAEMFILE:
        return "Too many open files.";
    case Id_WSAEWOULDBLOCK:
        return "Operation would block.";
    case Id_WSAEINPROGRESS:
        return "Operation now in progress.";
    case Id_WSAEALREADY:
        return "Operation already in progress.";
    case Id_WSAENOTSOCK:
        return "Socket operation on non-socket.";
    case Id_WSAEDESTADDRREQ:
        return "Destination address required.";
    case Id_WSAEMSGSIZE:
        return "Message too long.";
    case Id_WSAEPROTOTYPE:
        return "Protocol wrong type for socket.";
    case Id_WSAENOPROTOOPT:
        return "Bad protocol option.";
    case Id_WSAEPROTONOSUPPORT:
        return "Protocol not supported.";
    case Id_WSAESOCKTNOSUPPORT:
        return "Socket type not supported.";
    case Id_WSAEOPNOTSUPP:
        return "Operation not supported on socket.";
    case Id_WSAEPFNOSUPPORT:
        return "Protocol family not supported.";
    case Id_WSAEAFNOSUPPORT:
        return "Address family not supported by protocol family.";
    case Id_WSAEADDRINUSE:
        return "Address already in use.";
    case Id_WSAEADDRNOTAVAIL:
        return "Cannot assign requested address.";
    case Id_WSAENETDOWN:
        return "Network is down.";
    case Id_WSAENETUNREACH:
        return "Network is unreachable.";
    case Id_WSAENETRESET:
        return "Net dropped connection or reset.";
    case Id_WSAECONNABORTED:
        return "Software caused connection abort.";
    case Id_WSAECONNRESET:
        return "Connection reset by peer.";
    case Id_WSAENOBUFS:
        return "No buffer space available.";
    case Id_WSAEISCONN:
        return "Socket is already connected.";
    case Id_WSAENOTCONN:
        return "Socket is not connected.";
    case Id_WSAESHUTDOWN:
        return "Cannot send or receive after socket is closed.";
    case Id_WSAETOOMANYREFS:
        return "Too many references, cannot splice.";
    case Id_WSAETIMEDOUT:
        return "Connection timed out.";
    case Id_WSAECONNREFUSED:
        return "Connection refused.";
    case Id_WSAELOOP:
        return "Too many levels of symbolic links.";
    case Id_WSAENAMETOOLONG:
        return "File name too long.";
    case Id_WSAEHOSTDOWN:
        return "Host is down.";
    case Id_WSAEHOSTUNREACH:
        return "No route to host.";
    case Id_WSAHOST_NOT_FOUND:
        return "Host not found.";
    case Id_WSATRY_AGAIN:
        return "Non-authoritative response: host not found.";
    case Id_WSANO_RECOVERY:
        return "Non-recoverable error.";
    case Id_WSANO_DATA:
        return "Valid name, no data record of requested type.";
    default:
        // Numbers from 1 to 9999 are taken for system errors that WSTranslateErrno left as they
        // were, so the system's own text fits them.
        return AErr > 0 && AErr < 10000 ? SysErrorMessage(AErr) : "Unknown error.";
    }
}

// Throws without updating the last error: callers such as Bind and ResolveHost pass a number that
// WSGetLastError will not show afterwards.
void TIdStack::RaiseSocketError(int AErr) {
    throw EIdSocketError(Format("Socket Error # %d\r\n%s", {AErr, WSTranslateSocketErrorMsg(AErr)}), AErr);
}

void TIdStack::RaiseLastSocketError() {
    RaiseSocketError(WSGetLastError());
}

// An AIgnore of 0 ignores nothing. When the last error equals AIgnore the negative result is
// returned instead of raised, so such callers must still test it.
int TIdStack::CheckForSocketError(int AResult, int AIgnore) {
    if (AResult < 0) {
        int err = WSGetLastError();
        if (AIgnore == 0 || err != AIgnore) RaiseSocketError(err);
    }
    return AResult;
}

// May return less than ALength, as the system's send can accept part of the data; the caller has
// to send the rest.
int TIdStack::Send(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength) {
    return CheckForSocketError(WSSend(ASocket, ABuffer, ALength));
}

// A result of 0 for a non-empty buffer is the peer's end of stream on a stream socket and raises
// nothing.
int TIdStack::Receive(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) {
    return CheckForSocketError(WSRecv(ASocket, ABuffer, ALength));
}

// inet_pton takes only the full four-part form, so a short form such as 127.1 counts as a host
// name.
bool TIdStack::IsValidIPv4(const std::string& AIP) {
    in_addr a{};
    return inet_pton(AF_INET, AIP.c_str(), &a) == 1;
}

bool TIdStack::IsValidIPv6(const std::string& AIP) {
    in6_addr a{};
    return inet_pton(AF_INET6, AIP.c_str(), &a) == 1;
}

bool TIdStack::IsIP(const std::string& AIP) {
    return IsValidIPv4(AIP) || IsValidIPv6(AIP);
}

// --- The POSIX stack -----------------------------------------------------------------------------

TIdStackBSDBase::TIdStackBSDBase() {
    // OpenSSL writes to the socket itself without MSG_NOSIGNAL; a peer that went away must give an
    // error there, not end the process.
    struct sigaction sa {};
    // Applies to the whole process and replaces whatever SIGPIPE handling was in place; the old
    // setting is not kept.
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

// Read by Disconnect at closing time, so a change also affects sockets that are already open. A
// negative value selects the half-close there, zero or more a linger record.
void TIdStackBSDBase::SetLingerState(int32_t aValue) {
    FLingerState.store(aValue);
}
int32_t TIdStackBSDBase::LingerState() const {
    return FLingerState.load();
}

int TIdStackBSDBase::WSGetLastError() {
    return tLastError;
}
void TIdStackBSDBase::WSSetLastError(int AErr) {
    tLastError = AErr;
}

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(TIdSocketType ASocketType, TIdIPVersion AIPVersion) {
    // Every type other than Id_SOCK_DGRAM becomes a stream. SOCK_CLOEXEC keeps the descriptor from
    // passing to programs started with exec.
    int type = (ASocketType == Id_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    int s = ::socket(Family(AIPVersion), type, 0);
    if (s < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
    return s;
}

void TIdStackBSDBase::Bind(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                           TIdIPVersion AIPVersion) {
    // An empty address must skip the lookup, because MakeSockAddr turns it into the wildcard
    // address.
    std::string ip = AIP.empty() || IsIP(AIP) ? AIP : ResolveHost(AIP, AIPVersion);
    sockaddr_storage addr;
    socklen_t len = 0;
    // Reached, for example, when an IPv4 literal comes with Id_IPv6: ResolveHost returns literals
    // without looking at their family.
    if (!MakeSockAddr(ip, APort, AIPVersion, addr, len)) RaiseSocketError(Id_WSAEINVAL);
    if (::bind(ASocket, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
}

// Takes a numeric address only; names have to go through ResolveHost first. An ATimeout of 0 or
// less waits without limit, and on failure the socket stays open for the caller to close.
void TIdStackBSDBase::Connect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                              TIdIPVersion AIPVersion, int ATimeout) {
    sockaddr_storage addr;
    socklen_t len = 0;
    // MakeSockAddr accepts an empty address as the wildcard, which is no destination, so it is
    // refused separately.
    if (!MakeSockAddr(AIP, APort, AIPVersion, addr, len) || AIP.empty())
        RaiseSocketError(Id_WSAEADDRNOTAVAIL);
    int injected = 0;
    if (FaultHits(detail::TIdStackFaultOp::Connect, injected)) {
        tLastError = WSTranslateErrno(injected);
        RaiseLastSocketError();
    }
    // Non-blocking, so the wait for the handshake is ours and can end; blocking again afterwards,
    // because reads wait with poll and TLS works on blocking sockets.
    SetNonBlocking(ASocket, true);
    int rc;
    // After a signal the handshake may carry on in the kernel, so the repeated call can report
    // EALREADY or EISCONN; both are handled below.
    do {
        rc = ::connect(ASocket, reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc < 0 && errno == EINTR);
    // Saved at once, since the fcntl calls in SetNonBlocking may overwrite errno.
    int err = rc < 0 ? errno : 0;
    if (err == EISCONN) err = 0; // a connect restarted after a signal may find it done
    if (err == EINPROGRESS || err == EALREADY) {
        short revents = 0;
        int prc = PollFor(ASocket, POLLOUT, ATimeout > 0 ? ATimeout : -1, revents);
        if (prc == 0) {
            // Blocking mode is restored before the throw, as on the other way out. The time-out
            // has its own exception class and leaves the last error untouched.
            SetNonBlocking(ASocket, false);
            throw EIdConnectTimeout("Connect timed out.");
        }
        if (prc < 0) {
            err = errno;
        } else {
            socklen_t elen = sizeof(err);
            // Being writable only says that the attempt has ended, not that it succeeded. SO_ERROR
            // overwrites the EINPROGRESS in err with the outcome, 0 for a connection.
            if (::getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) err = errno;
        }
    }
    SetNonBlocking(ASocket, false);
    if (err != 0) {
        tLastError = WSTranslateErrno(err);
        RaiseLastSocketError();
    }
}

void TIdStackBSDBase::Listen(TIdStackSocketHandle ASocket, int ABackLog) {
    if (::listen(ASocket, ABackLog) < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
}

// Waits as long as the listening socket blocks; there is no time-out here, so a caller that needs
// one should ask Readable first.
TIdStackSocketHandle TIdStackBSDBase::Accept(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                             TIdIPVersion& VIPVersion) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int s;
    do {
        s = ::accept4(ASocket, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
    ReadSockAddr(addr, VIP, VPort, VIPVersion);
    return s;
}

// With a negative linger state the end of stream is sent and close does not wait for delivery.
// With zero, close drops unsent data and resets the connection; with a positive value it may block
// for up to that many seconds.
void TIdStackBSDBase::Disconnect(TIdStackSocketHandle ASocket) {
    if (ASocket == Id_INVALID_SOCKET) return;
    int32_t linger = FLingerState.load();
    if (linger < 0) {
        ::shutdown(ASocket, SHUT_WR);
    } else {
        struct linger l {};
        l.l_onoff = 1;
        l.l_linger = detail::LingerSeconds(linger);
        ::setsockopt(ASocket, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(ASocket);
}

void TIdStackBSDBase::WSCloseSocket(TIdStackSocketHandle ASocket) {
    if (ASocket != Id_INVALID_SOCKET) ::close(ASocket);
}

// Ends the sending side, then reads and discards what the peer still sends before closing. Closing
// with unread input makes TCP send a reset, which could destroy the last response before the peer
// has read it.
void TIdStackBSDBase::DisconnectServerSide(TIdStackSocketHandle ASocket, int ADrainMS) {
    if (ASocket == Id_INVALID_SOCKET) return;
    // A linger record could only have come from the process-wide value; a server socket never takes it.
    struct linger off {};
    ::setsockopt(ASocket, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    // If the connection is already gone, shutdown fails and there is nothing to wait for, so the
    // socket is closed directly.
    if (::shutdown(ASocket, SHUT_WR) == 0) {
        uint64_t start = Ticks64();
        size_t drained = 0;
        char sink[4096];
        for (;;) {
            uint64_t spent = GetElapsedTicks(start);
            // Both limits are needed: the time bounds a silent peer, the byte count one that keeps
            // sending. With an ADrainMS of 0 or less the loop ends here on its first round, before
            // the subtraction below could go wrong.
            if (spent >= uint64_t(ADrainMS > 0 ? ADrainMS : 0) || drained >= IdServerCloseDrainBytes) break;
            short revents = 0;
            if (PollFor(ASocket, POLLIN, int(uint64_t(ADrainMS) - spent), revents) <= 0) break;
            // MSG_DONTWAIT keeps a readiness report that no longer holds from blocking past the
            // time limit.
            ssize_t n = ::recv(ASocket, sink, sizeof(sink), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break; // the peer's end of stream, or a reset
            drained += size_t(n);
        }
    }
    ::close(ASocket);
}

void TIdStackBSDBase::WSShutdown(TIdStackSocketHandle ASocket, int AHow) {
    if (ASocket != Id_INVALID_SOCKET) ::shutdown(ASocket, AHow);
}

// Connect puts its socket back into blocking mode, so a non-blocking choice has to be made after
// it.
void TIdStackBSDBase::SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) {
    SetNonBlocking(ASocket, !ABlocking);
}

int TIdStackBSDBase::WSSend(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, which is translated
    // like a reset.
    return SendWithFlags(ASocket, ABuffer, ALength, MSG_NOSIGNAL);
}

// A full send buffer gives -1 with Id_WSAEWOULDBLOCK instead of waiting, whatever mode the socket
// is in.
int TIdStackBSDBase::WSSendNoWait(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength) {
    return SendWithFlags(ASocket, ABuffer, ALength, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int TIdStackBSDBase::SendWithFlags(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength,
                                   int AFlags) {
    // Counted before the fault check, so injected failures are included; a send restarted after a
    // signal still counts once.
    gSendCalls.fetch_add(1, std::memory_order_relaxed);
    int injected = 0;
    if (FaultHits(detail::TIdStackFaultOp::Send, injected)) {
        tLastError = WSTranslateErrno(injected);
        return -1;
    }
    ssize_t n;
    do {
        n = ::send(ASocket, ABuffer, ALength, AFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        tLastError = WSTranslateErrno(errno);
        return -1;
    }
    return int(n);
}

// Returns the bytes read, 0 at the end of stream, or -1 with the last error set. Receive is the
// raising variant.
int TIdStackBSDBase::WSRecv(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) {
    int injected = 0;
    if (FaultHits(detail::TIdStackFaultOp::Receive, injected)) {
        tLastError = WSTranslateErrno(injected);
        return -1;
    }
    ssize_t n;
    do {
        n = ::recv(ASocket, ABuffer, ALength, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        tLastError = WSTranslateErrno(errno);
        return -1;
    }
    return int(n);
}

// A timeout of 0 only checks, a negative one waits without limit. False means that the time ran
// out or the handle is invalid; a failing poll raises.
bool TIdStackBSDBase::Readable(TIdStackSocketHandle ASocket, int ATimeout) {
    if (ASocket == Id_INVALID_SOCKET) return false;
    short revents = 0;
    int rc = PollFor(ASocket, POLLIN, ATimeout < 0 ? -1 : ATimeout, revents);
    if (rc < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
    // An end of stream, an error or a bad descriptor counts as readable: the read that follows
    // reports it.
    return rc > 0 && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool TIdStackBSDBase::Writable(TIdStackSocketHandle ASocket, int ATimeout) {
    if (ASocket == Id_INVALID_SOCKET) return false;
    short revents = 0;
    int rc = PollFor(ASocket, POLLOUT, ATimeout < 0 ? -1 : ATimeout, revents);
    if (rc < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
    // Error conditions count as writable too, so that the next send reports them.
    return rc > 0;
}

// Gives the local end, which is how a caller learns the port the system chose after a Bind to port
// 0.
void TIdStackBSDBase::GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                    TIdIPVersion& VIPVersion) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(ASocket, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
    ReadSockAddr(addr, VIP, VPort, VIPVersion);
}

void TIdStackBSDBase::GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                  TIdIPVersion& VIPVersion) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(ASocket, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
    ReadSockAddr(addr, VIP, VPort, VIPVersion);
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int AOptVal) {
    int rc;
    if (ALevel == SOL_SOCKET && (AOptName == SO_RCVTIMEO || AOptName == SO_SNDTIMEO)) {
        // Time-outs are given in milliseconds, as the library passes them; the system takes a timeval.
        timeval tv{};
        // Negative values become 0, which the system takes as no time-out at all. 1500 ms becomes
        // 1 s and 500000 us.
        int ms = AOptVal > 0 ? AOptVal : 0;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        rc = ::setsockopt(ASocket, ALevel, AOptName, &tv, sizeof(tv));
    } else if (ALevel == SOL_SOCKET && AOptName == SO_LINGER) {
        struct linger l {};
        // Follows the convention of SetLingerState: a negative value switches lingering off, zero
        // or more switches it on with that many seconds.
        l.l_onoff = AOptVal >= 0 ? 1 : 0;
        l.l_linger = AOptVal >= 0 ? detail::LingerSeconds(AOptVal) : 0;
        rc = ::setsockopt(ASocket, ALevel, AOptName, &l, sizeof(l));
    } else {
        rc = ::setsockopt(ASocket, ALevel, AOptName, &AOptVal, sizeof(AOptVal));
    }
    if (rc < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
}

int TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName) {
    if (ALevel == SOL_SOCKET && (AOptName == SO_RCVTIMEO || AOptName == SO_SNDTIMEO)) {
        timeval tv{};
        socklen_t len = sizeof(tv);
        if (::getsockopt(ASocket, ALevel, AOptName, &tv, &len) < 0) {
            tLastError = WSTranslateErrno(errno);
            RaiseLastSocketError();
        }
        // Back to milliseconds, the unit SetSocketOption takes: 1 s and 500000 us give 1500.
        // Fractions of a millisecond are dropped.
        return int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    if (ALevel == SOL_SOCKET && AOptName == SO_LINGER) {
        struct linger l {};
        socklen_t len = sizeof(l);
        if (::getsockopt(ASocket, ALevel, AOptName, &l, &len) < 0) {
            tLastError = WSTranslateErrno(errno);
            RaiseLastSocketError();
        }
        // Reports -1 when lingering is off, so the result can be handed back to SetSocketOption
        // with the same meaning.
        return l.l_onoff ? l.l_linger : -1;
    }
    int value = 0;
    socklen_t len = sizeof(value);
    if (::getsockopt(ASocket, ALevel, AOptName, &value, &len) < 0) {
        tLastError = WSTranslateErrno(errno);
        RaiseLastSocketError();
    }
    return value;
}

void TIdStackBSDBase::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                         int AInterval) {
    // Switched on before the timings. If one of the later options raises, keep-alive stays enabled
    // with the timings set so far.
    SetSocketOption(ASocket, SOL_SOCKET, SO_KEEPALIVE, AEnabled ? 1 : 0);
    if (!AEnabled) return;
    // The system counts whole seconds; round up so a short interval never becomes "none".
    if (ATimeMS > 0) SetSocketOption(ASocket, IPPROTO_TCP, TCP_KEEPIDLE, (ATimeMS + 999) / 1000);
    // Adding 999 before dividing rounds up: 1 ms gives 1 s and 1500 ms give 2 s. Zero or a
    // negative value leaves the system's interval in force.
    if (AInterval > 0) SetSocketOption(ASocket, IPPROTO_TCP, TCP_KEEPINTVL, (AInterval + 999) / 1000);
}

std::string TIdStackBSDBase::ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) {
    // Literals come back unchanged even if they belong to the other family; the caller's address
    // conversion then rejects them.
    if (IsIP(AHost)) return AHost;
    addrinfo hints{};
    hints.ai_family = Family(AIPVersion);
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(AHost.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        RaiseSocketError(rc != 0 ? GaiErrorToWinsock(rc) : Id_WSAHOST_NOT_FOUND);
    }
    sockaddr_storage addr{};
    // Only the first result is used, in the order the resolver chose. It is copied out because the
    // list is freed on the next line, and the size is capped to the storage.
    std::memcpy(&addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof(addr)));
    ::freeaddrinfo(res);
    std::string ip;
    TIdPort port = 0;
    // Only fills the parameter of ReadSockAddr, which overwrites it with the family found in the
    // address.
    TIdIPVersion version = AIPVersion;
    ReadSockAddr(addr, ip, port, version);
    return ip;
}

// Tests whether the system can create an IPv6 socket, not whether an IPv6 network is reachable.
// The answer is found on the first call and kept for the life of the process.
bool TIdStackBSDBase::SupportsIPv6() {
    static const bool supported = [] {
        int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        ::close(s);
        return true;
    }();
    return supported;
}

TIdStack& GStack() {
    // Built on first use, which C++ makes thread-safe; SIGPIPE is therefore ignored only from the
    // first GStack call on.
    static TIdStackWindows stack;
    return stack;
}

namespace detail {

void SetStackFault(TIdStackFaultOp AOp, int ANth, int AErrno) {
    std::lock_guard<std::mutex> lock(gFaultLock);
    // Replaces any earlier fault for this operation; an ANth of 0 or less switches it off.
    gFaults[int(AOp)] = TFault{ANth > 0 ? ANth : 0, AErrno};
    // Recomputed over all the slots, so that switching one fault off leaves the others armed.
    bool armed = false;
    for (const TFault& f : gFaults)
        armed = armed || f.Countdown > 0;
    gFaultsArmed.store(armed);
}

void ClearStackFaults() {
    std::lock_guard<std::mutex> lock(gFaultLock);
    for (TFault& f : gFaults)
        f = TFault{};
    // Cleared while the lock is held, so it cannot overwrite the flag of a SetStackFault running
    // at the same time.
    gFaultsArmed.store(false);
}

uint64_t StackSendCalls() {
    return gSendCalls.load();
}

// Only the low 16 bits reach the option: the linger record holds its seconds in 16 bits.
int LingerSeconds(int32_t AValue) {
    // Values wrap instead of being capped: 65535 stays, 65536 becomes 0 and 65537 becomes 1.
    // Negative values give -1; Disconnect and SetSocketOption sort those out before they call.
    return AValue < 0 ? -1 : int(uint32_t(AValue) & 0xFFFFu);
}

} // namespace detail

} // namespace wyn
