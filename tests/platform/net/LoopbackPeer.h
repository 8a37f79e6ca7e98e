// The loopback peers of the socket tests: tests/peers/tcp_peer.py in one of its modes, and socat.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/IdStack.h"
#include "support/TestSupport.h"

namespace wyn::test {

class LoopbackPeer {
public:
    // Starts tcp_peer.py MODE with the extra arguments and waits until it listens.
    explicit LoopbackPeer(const std::string& AMode, const std::vector<std::string>& AArgs = {}) {
        std::vector<std::string> argv{SystemPython(), PeersDir() + "/tcp_peer.py", AMode};
        argv.insert(argv.end(), AArgs.begin(), AArgs.end());
        FProcess = std::make_unique<PeerProcess>(argv);
        if (!FProcess->WaitForLog("LISTENING ")) {
            ADD_FAILURE() << "peer did not start: " << FProcess->Log();
            return;
        }
        std::string log = FProcess->Log();
        size_t at = log.find("LISTENING ") + 10;
        FPort = std::stoi(log.substr(at, log.find('\n', at) - at));
    }

    TIdPort Port() const { return TIdPort(FPort); }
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
