// The socket stack: one object per process over POSIX sockets. It resolves names (IPv4 and IPv6),
// connects with a time-out (non-blocking connect + poll), sends with MSG_NOSIGNAL (SIGPIPE is ignored
// once when the stack starts), waits for readability with poll, sets keep-alive, applies the
// process-wide linger value when it closes a socket, and maps errno to the Winsock error numbers the
// library tests, in one place (WSTranslateErrno).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdGlobal.h"

namespace wyn {

using TIdStackSocketHandle = int;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;

enum TIdSocketType { Id_SOCK_STREAM, Id_SOCK_DGRAM };

// Winsock error numbers, as the library compares them.
constexpr int Id_WSAEINTR = 10004;
constexpr int Id_WSAEBADF = 10009;
constexpr int Id_WSAEACCES = 10013;
constexpr int Id_WSAEFAULT = 10014;
constexpr int Id_WSAEINVAL = 10022;
constexpr int Id_WSAEMFILE = 10024;
constexpr int Id_WSAEWOULDBLOCK = 10035;
constexpr int Id_WSAEINPROGRESS = 10036;
constexpr int Id_WSAEALREADY = 10037;
constexpr int Id_WSAENOTSOCK = 10038;
constexpr int Id_WSAEDESTADDRREQ = 10039;
constexpr int Id_WSAEMSGSIZE = 10040;
constexpr int Id_WSAEPROTOTYPE = 10041;
constexpr int Id_WSAENOPROTOOPT = 10042;
constexpr int Id_WSAEPROTONOSUPPORT = 10043;
constexpr int Id_WSAESOCKTNOSUPPORT = 10044;
constexpr int Id_WSAEOPNOTSUPP = 10045;
constexpr int Id_WSAEPFNOSUPPORT = 10046;
constexpr int Id_WSAEAFNOSUPPORT = 10047;
constexpr int Id_WSAEADDRINUSE = 10048;
constexpr int Id_WSAEADDRNOTAVAIL = 10049;
constexpr int Id_WSAENETDOWN = 10050;
constexpr int Id_WSAENETUNREACH = 10051;
constexpr int Id_WSAENETRESET = 10052;
constexpr int Id_WSAECONNABORTED = 10053;
constexpr int Id_WSAECONNRESET = 10054;
constexpr int Id_WSAENOBUFS = 10055;
constexpr int Id_WSAEISCONN = 10056;
constexpr int Id_WSAENOTCONN = 10057;
constexpr int Id_WSAESHUTDOWN = 10058;
constexpr int Id_WSAETOOMANYREFS = 10059;
constexpr int Id_WSAETIMEDOUT = 10060;
constexpr int Id_WSAECONNREFUSED = 10061;
constexpr int Id_WSAELOOP = 10062;
constexpr int Id_WSAENAMETOOLONG = 10063;
constexpr int Id_WSAEHOSTDOWN = 10064;
constexpr int Id_WSAEHOSTUNREACH = 10065;
constexpr int Id_WSAHOST_NOT_FOUND = 11001;
constexpr int Id_WSATRY_AGAIN = 11002;
constexpr int Id_WSANO_RECOVERY = 11003;
constexpr int Id_WSANO_DATA = 11004;

// Socket option levels and names for SetSocketOption/GetSocketOption (the system's values). The send
// and receive time-outs take milliseconds, as the library passes them.
constexpr int Id_SOL_SOCKET = 1;
constexpr int Id_IPPROTO_TCP = 6;
constexpr int Id_SO_REUSEADDR = 2;
constexpr int Id_SO_TYPE = 3;
constexpr int Id_SO_ERROR = 4;
constexpr int Id_SO_SNDBUF = 7;
constexpr int Id_SO_RCVBUF = 8;
constexpr int Id_SO_KEEPALIVE = 9;
constexpr int Id_SO_LINGER = 13;
constexpr int Id_SO_RCVTIMEO = 20;
constexpr int Id_SO_SNDTIMEO = 21;
constexpr int Id_TCP_NODELAY = 1;
constexpr int Id_IPPROTO_IPV6 = 41;
constexpr int Id_IPV6_V6ONLY = 26;

// Directions of WSShutdown.
constexpr int Id_SD_RECV = 0;
constexpr int Id_SD_SEND = 1;
constexpr int Id_SD_BOTH = 2;

// How long a server-side close waits for the peer's end of stream after its own, and how much of what
// the peer still sends it reads meanwhile.
constexpr int IdServerCloseDrainMS = 250;
constexpr size_t IdServerCloseDrainBytes = 1024 * 1024;

// The linger value meaning "no linger: graceful close".
constexpr int32_t IdLingerOff = -1;

class TIdStack {
public:
    TIdStack() = default;
    TIdStack(const TIdStack&) = delete;
    TIdStack& operator=(const TIdStack&) = delete;
    virtual ~TIdStack() = default;

    // Sets the process-wide linger value (seconds; < 0: graceful close) that Disconnect applies to
    // every socket it closes. Any thread; the last write wins.
    virtual void SetLingerState(int32_t aValue) = 0;
    virtual int32_t LingerState() const = 0;

    // Sockets. Every call that fails raises EIdSocketError with the mapped error number.
    virtual TIdStackSocketHandle NewSocketHandle(TIdSocketType ASocketType, TIdIPVersion AIPVersion) = 0;
    virtual void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                      TIdIPVersion AIPVersion) = 0;
    // Connects to a numeric address; ATimeout in ms, <= 0 waits as long as the system does. A time-out
    // raises EIdConnectTimeout "Connect timed out.". The socket is blocking again afterwards.
    virtual void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                         TIdIPVersion AIPVersion, int ATimeout) = 0;
    virtual void Listen(TIdStackSocketHandle ASocket, int ABackLog) = 0;
    // Accepts a pending connection (blocking); fills the peer's address.
    virtual TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                        TIdIPVersion& VIPVersion) = 0;
    // Closes the socket honouring the linger value: < 0 shuts the send side down, then closes;
    // >= 0 sets SO_LINGER {1, low 16 bits of the value} and closes without a shutdown (0 resets).
    virtual void Disconnect(TIdStackSocketHandle ASocket) = 0;
    // Closes without any linger handling (sockets never connected).
    virtual void WSCloseSocket(TIdStackSocketHandle ASocket) = 0;
    // The close of a server-side connection, whatever the process-wide linger value: shuts the send
    // side down, reads and drops what the peer still sends until its end of stream (at most ADrainMS
    // and IdServerCloseDrainBytes), then closes. Unread bytes at close would make the system reset the
    // connection, and a reset can destroy the answer the peer has not read yet.
    virtual void DisconnectServerSide(TIdStackSocketHandle ASocket, int ADrainMS = IdServerCloseDrainMS) = 0;
    // shutdown(2) in the direction Id_SD_RECV, Id_SD_SEND or Id_SD_BOTH; a thread blocked reading the
    // socket wakes. Errors (a socket not connected) are ignored.
    virtual void WSShutdown(TIdStackSocketHandle ASocket, int AHow) = 0;
    // Blocking or non-blocking mode of the descriptor.
    virtual void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) = 0;

    // Raw transfer: the count, or -1 with the mapped error kept for WSGetLastError on this thread.
    // Sends never raise SIGPIPE.
    virtual int WSSend(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength) = 0;
    // A send that takes what fits now, whatever the socket's mode: -1 with Id_WSAEWOULDBLOCK when
    // nothing fits.
    virtual int WSSendNoWait(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength) = 0;
    virtual int WSRecv(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) = 0;
    // The mapped error number of this thread's last failed stack call.
    virtual int WSGetLastError() = 0;
    virtual void WSSetLastError(int AErr) = 0;

    // Checked transfer: raises EIdSocketError on failure.
    int Send(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength);
    int Receive(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength);

    // Waits up to ATimeout ms (< 0: no limit) for the socket to become readable (data, end of stream
    // or an error waiting); never select, so any descriptor number works.
    virtual bool Readable(TIdStackSocketHandle ASocket, int ATimeout) = 0;
    virtual bool Writable(TIdStackSocketHandle ASocket, int ATimeout) = 0;

    virtual void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                               TIdIPVersion& VIPVersion) = 0;
    virtual void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                             TIdIPVersion& VIPVersion) = 0;

    // Integer options (Id_SOL_SOCKET/Id_IPPROTO_TCP with the Id_SO_.../Id_TCP_... names).
    virtual void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int AOptVal) = 0;
    virtual int GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName) = 0;
    // Keep-alive on or off; ATimeMS is the idle time before the first probe, AInterval the time between
    // probes (ms, rounded up to whole seconds; values <= 0 keep the system's).
    virtual void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                    int AInterval) = 0;

    // The first address of AHost in the family of AIPVersion; a numeric address is returned as it is.
    // Failure raises EIdSocketError 11001 (unknown host) or its kin.
    virtual std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) = 0;
    static bool IsIP(const std::string& AIP);
    static bool IsValidIPv4(const std::string& AIP);
    static bool IsValidIPv6(const std::string& AIP);
    virtual bool SupportsIPv6() = 0;

    // For AResult < 0 raises EIdSocketError with this thread's last error, unless that error is
    // AIgnore; returns AResult.
    int CheckForSocketError(int AResult, int AIgnore = 0);
    [[noreturn]] void RaiseLastSocketError();
    // "Socket Error # %d" CR LF and the error's text.
    [[noreturn]] static void RaiseSocketError(int AErr);
    static std::string WSTranslateSocketErrorMsg(int AErr);
    // errno -> Winsock error number; an errno without a counterpart is returned as it is.
    static int WSTranslateErrno(int AErrno);
};

class TIdStackBSDBase : public TIdStack {
public:
    // Ignores SIGPIPE for the process (OpenSSL writes to sockets itself, without MSG_NOSIGNAL).
    TIdStackBSDBase();

    void SetLingerState(int32_t aValue) override;
    int32_t LingerState() const override;

    TIdStackSocketHandle NewSocketHandle(TIdSocketType ASocketType, TIdIPVersion AIPVersion) override;
    void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
              TIdIPVersion AIPVersion) override;
    void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion,
                 int ATimeout) override;
    void Listen(TIdStackSocketHandle ASocket, int ABackLog) override;
    TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                TIdIPVersion& VIPVersion) override;
    void Disconnect(TIdStackSocketHandle ASocket) override;
    void WSCloseSocket(TIdStackSocketHandle ASocket) override;
    void DisconnectServerSide(TIdStackSocketHandle ASocket, int ADrainMS = IdServerCloseDrainMS) override;
    void WSShutdown(TIdStackSocketHandle ASocket, int AHow) override;
    void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) override;
    int WSSend(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength) override;
    int WSSendNoWait(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength) override;
    int WSRecv(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) override;
    int WSGetLastError() override;
    void WSSetLastError(int AErr) override;
    bool Readable(TIdStackSocketHandle ASocket, int ATimeout) override;
    bool Writable(TIdStackSocketHandle ASocket, int ATimeout) override;
    void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                       TIdIPVersion& VIPVersion) override;
    void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                     TIdIPVersion& VIPVersion) override;
    void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int AOptVal) override;
    int GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName) override;
    void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS, int AInterval) override;
    std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) override;
    bool SupportsIPv6() override;

protected:
    int SendWithFlags(TIdStackSocketHandle ASocket, const void* ABuffer, size_t ALength, int AFlags);
    // One value for every socket of the process; atomic so that
    // threads setting and reading it stay well-defined.
    std::atomic<int32_t> FLingerState{IdLingerOff};
};

// The concrete stack the process creates: the POSIX sockets of the base under the name the library
// knows its process stack by.
class TIdStackWindows : public TIdStackBSDBase {
public:
    TIdStackWindows() = default;
};

// The process's stack (a TIdStackWindows), created on first use.
TIdStack& GStack();

namespace detail {

// Fault injection for tests: the n-th call from now (1 = the next one) of an operation fails with the
// given errno, as if the system had returned it; then the countdown is off again. Off by default.
enum class TIdStackFaultOp { Send, Receive, Connect };
void SetStackFault(TIdStackFaultOp AOp, int ANth, int AErrno);
void ClearStackFaults();

// Calls of WSSend since the process started (tests observe that one flush is one send).
uint64_t StackSendCalls();

// The l_linger seconds a linger value gives (its low 16 bits), or -1 for "no linger" (< 0).
int LingerSeconds(int32_t AValue);

} // namespace detail

} // namespace wyn
