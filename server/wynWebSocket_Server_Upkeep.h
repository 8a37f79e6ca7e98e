// Rules of the server's upkeep that need no server, so that tests feed them any times and addresses.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/IdGlobal.h"

namespace wyn::detail {

// What the heartbeat check makes of one connection's ping times (monotonic ms, 0: none yet): a pong
// within aTimeout seconds of the last ping answers it (the run of unanswered pings is over); a pong of
// an earlier ping of the run restarts the run with the last ping; the connection fails once the last
// ping (aInterval >= aTimeout) or the run's first ping (aTimeout >= aInterval) is aTimeout old.
struct THeartBeatVerdict {
    bool ResetFirstPing = false;
    bool RestartFirstPing = false;
    bool Expired = false;
};
THeartBeatVerdict CheckHeartBeat(int32_t aInterval, int32_t aTimeout, uint64_t aFirstPing, uint64_t aLastPing,
                                 uint64_t aLastPong, uint64_t aNow);
// The address the monitor connects to for a binding's IP: the loopback of its family for an
// any-address (or none), else the IP itself.
std::string WatchDogMonitorHost(const std::string& aBindingIP, TIdIPVersion aIPVersion);

} // namespace wyn::detail
