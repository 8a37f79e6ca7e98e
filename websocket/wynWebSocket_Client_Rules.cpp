/*
 * Sets socket timeouts and keep-alive probes from millisecond settings and judges whether a pong
 * came in time, keeping no state between calls.
 */
#include "websocket/wynWebSocket_Client_Rules.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace wyn::detail {

int32_t KeepAliveSeconds(int32_t aMilliseconds) {
    if (aMilliseconds <= 1000) return 1;
    // 1500 gives 2 and 2000 stays 2; the 64-bit sum cannot overflow near the largest int32_t.
    return int32_t((int64_t(aMilliseconds) + 999) / 1000);
}

bool SetSendTimeout(int aSocket, int32_t aMilliseconds) {
    timeval tv{};
    tv.tv_sec = aMilliseconds / 1000;
    tv.tv_usec = suseconds_t(aMilliseconds % 1000) * 1000;
    return ::setsockopt(aSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool SetKeepAlive(int aSocket, int32_t aTimeMs, int32_t aIntervalMs) {
    const int on = 1;
    const int idle = KeepAliveSeconds(aTimeMs);
    const int interval = KeepAliveSeconds(aIntervalMs);
    // Stops at the first refusal, so errno belongs to that option.
    return ::setsockopt(aSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(aSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(aSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

bool PingAnswered(uint64_t aLastPing, uint64_t aLastPong, int64_t aTimeoutMs) {
    // Tested first, as the unsigned subtraction below would wrap.
    if (aLastPong < aLastPing) return false;
    return aLastPong - aLastPing < uint64_t(aTimeoutMs < 0 ? 0 : aTimeoutMs);
}

} // namespace wyn::detail
