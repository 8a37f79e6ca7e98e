// Rules of the WebSocket client that need no connection: its socket options the Linux way and the test
// whether the last pong answers the last ping.
#pragma once

#include <cstdint>

namespace wyn::detail {

// Seconds for TCP_KEEPIDLE / TCP_KEEPINTVL from milliseconds: rounded up, at least 1.
int32_t KeepAliveSeconds(int32_t aMilliseconds);
// SO_SNDTIMEO as a time value; false when the socket refuses it (errno tells why).
bool SetSendTimeout(int aSocket, int32_t aMilliseconds);
// Keep-alive on, first probe after aTimeMs of silence, then every aIntervalMs; false when refused.
bool SetKeepAlive(int aSocket, int32_t aTimeMs, int32_t aIntervalMs);

// The last pong answers the last ping when it is not older than the ping and came within aTimeoutMs
// of it (monotonic milliseconds); a stale pong from an earlier ping does not count.
bool PingAnswered(uint64_t aLastPing, uint64_t aLastPong, int64_t aTimeoutMs);

} // namespace wyn::detail
