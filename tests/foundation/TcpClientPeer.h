// The TCP peer of tests/peers/tcp_client_peer.py, started on 127.0.0.1 in one of its modes.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/IdGlobal.h"
#include "support/TestSupport.h"

namespace wyn::test {

// Launches the Python peer, waits until it announces its port, and then gives tests that port and
// the peer's log; a peer that does not announce itself makes the constructor throw.
class TcpClientPeer {
public:
    explicit TcpClientPeer(const std::vector<std::string>& aArgs) {
        std::vector<std::string> argv{SystemPython(), PeersDir() + "/tcp_client_peer.py"};
        argv.insert(argv.end(), aArgs.begin(), aArgs.end());
        FProcess = std::make_unique<PeerProcess>(argv);
        if (!FProcess->WaitForLog("LISTENING "))
            throw std::runtime_error("peer did not start: " + FProcess->Log());
        std::string log = FProcess->Log();
        // 10 is the length of "LISTENING ". From "LISTENING 50123\n" the digits up to the newline
        // give port 50123; if the log ends right after the digits, end is npos and substr takes
        // the rest.
        size_t at = log.find("LISTENING ") + 10;
        size_t end = log.find_first_not_of("0123456789", at);
        FPort = TIdPort(std::stoi(log.substr(at, end - at)));
    }
    TIdPort Port() const { return FPort; }
    bool WaitForLog(const std::string& aText) {
        return FProcess->WaitForLog(aText, std::chrono::seconds(20));
    }
    std::string Log() const { return FProcess->Log(); }

private:
    std::unique_ptr<PeerProcess> FProcess;
    TIdPort FPort = 0;
};

} // namespace wyn::test
