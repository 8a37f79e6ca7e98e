// The TCP peer of the socket and TCP client tests: tests/peers/tcp_peer.py in one of its modes, on a
// port of its own choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace wyn::test {

class LoopbackPeer {
public:
    // Starts tcp_peer.py MODE with the extra arguments and waits until it listens.
    explicit LoopbackPeer(const std::string& AMode, const std::vector<std::string>& AArgs = {}) {
        std::vector<std::string> argv{SystemPython(), PeersDir() + "/tcp_peer.py", AMode};
        argv.insert(argv.end(), AArgs.begin(), AArgs.end());
        FProcess = std::make_unique<PeerProcess>(argv);
        FPort = FProcess->WaitForPort();
        if (FPort == 0) ADD_FAILURE() << "peer did not start: " << FProcess->Log();
    }

    uint16_t Port() const { return uint16_t(FPort); }
    std::string Log() const { return FProcess->Log(); }
    bool WaitFor(const std::string& AText, int AMs = 10000) {
        return FProcess->WaitForLog(AText, std::chrono::milliseconds(AMs));
    }
    // Everything the peer received on its last finished connection (its "DATA <hex>" line).
    std::string ReceivedData() const {
        std::string log = Log();
        size_t at = log.rfind("DATA ");
        if (at == std::string::npos) return {};
        at += 5;
        std::string hex = log.substr(at, log.find('\n', at) - at);
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }

private:
    std::unique_ptr<PeerProcess> FProcess;
    int FPort = 0;
};

} // namespace wyn::test
