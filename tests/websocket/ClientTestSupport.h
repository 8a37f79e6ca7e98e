// The WebSocket client component under test with what its events reported, and the node peer of the
// client tests (tests/peers/ws_client_peer.js).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Client.h"

namespace wyn::test {

// Runs a node WebSocket server as a child process and drives a client against it, keeping what the
// client reports so that a test can poll for it. The usual path is to check that node and its ws
// package are present, construct the peer, which waits for its port, and give the peer's URL to
// the probe's client. Client events arrive on other threads and are stored under one mutex. The
// probe's accessors take the same mutex and return copies, so a test can look at the results while
// events still come in.
inline bool NodeWSInstalled() {
    return ToolAvailable("node") && std::filesystem::exists(PeersDir() + "/node_modules/ws/package.json");
}

// A macro because FAIL and GTEST_SKIP return from the function they are expanded in; inside a
// helper they would leave only the helper. The enclosing function must therefore return void.
// Under CI a missing package fails the test, so a broken setup can't pass as a skip.
#define WYN_REQUIRE_NODE_WS()                                                                                \
    do {                                                                                                     \
        if (!::wyn::test::NodeWSInstalled()) {                                                               \
            if (::wyn::test::RunningUnderCI()) FAIL() << "node ws missing under CI (npm ci in tests/peers)"; \
            GTEST_SKIP() << "node ws missing (npm ci in tests/peers)";                                       \
        }                                                                                                    \
    } while (0)

// A node ws server; arguments as ws_client_peer.js takes them.
class NodeWSPeer {
public:
    explicit NodeWSPeer(const std::vector<std::string>& aArgs = {}) {
        std::vector<std::string> argv{"node", PeersDir() + "/ws_client_peer.js"};
        argv.insert(argv.end(), aArgs.begin(), aArgs.end());
        FProcess = std::make_unique<PeerProcess>(argv);
        // The port is read once, after the process has started; Port and URL use this stored value
        // from then on.
        FPort = FProcess->WaitForPort();
    }
    int Port() const { return FPort; }
    std::string URL(const std::string& aPath = "/", bool aTLS = false) const {
        return std::string(aTLS ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(FPort) + aPath;
    }
    std::string Log() const { return FProcess->Log(); }
    bool WaitForLog(const std::string& aText, std::chrono::milliseconds aTimeout = std::chrono::seconds(10)) {
        return FProcess->WaitForLog(aText, aTimeout);
    }
    // How often a line starting with aPrefix was logged.
    size_t Count(const std::string& aPrefix) const {
        const std::string log = Log();
        size_t n = 0;
        // A hit counts only at the start of the log or right after a newline. For the prefix
        // "open" and the log "open\nreopen\nopen", find stops at 0, 7 and 12; the hit at 7 follows
        // an 'e', so the result is 2.
        for (size_t at = 0; (at = log.find(aPrefix, at)) != std::string::npos; ++at)
            if (at == 0 || log[at - 1] == '\n') ++n;
        return n;
    }

private:
    std::unique_ptr<PeerProcess> FProcess;
    int FPort = 0;
};

// A client whose events run on the reporting thread and are recorded.
class ClientProbe {
public:
    // The handlers capture this, so the probe must stay at its address; the mutex member already
    // rules out copying and moving it.
    ClientProbe() : Client(new TwynWSClient(nullptr)) {
        Client->SetNotifyEvents(neNoSync);
        Client->OnConnect = [this](TwynWSConnection*) {
            std::lock_guard<std::mutex> hold(FLock);
            ++FConnects;
        };
        Client->OnDisconnect = [this](TwynWSConnection*, int32_t) {
            std::lock_guard<std::mutex> hold(FLock);
            ++FDisconnects;
        };
        Client->OnMessage = [this](TwynWSConnection*, const std::string& aText) {
            std::lock_guard<std::mutex> hold(FLock);
            FTexts.push_back(aText);
        };
        Client->OnBinary = [this](TwynWSConnection*, TMemoryStream* aData) {
            std::lock_guard<std::mutex> hold(FLock);
            // The bytes are stored, not the stream pointer, so the record doesn't depend on how
            // long the stream lives.
            FBinaries.push_back(aData->ToBytes());
        };
        Client->OnException = [this](TwynWSConnection*, Exception& E) {
            std::lock_guard<std::mutex> hold(FLock);
            FExceptions.push_back(E.Message());
        };
        Client->OnError = [this](TwynWSConnection*, const std::string& aError) {
            std::lock_guard<std::mutex> hold(FLock);
            // Errors share the list with exceptions, in order of arrival, so the exception
            // accessors report both kinds.
            FExceptions.push_back(aError);
        };
    }

    // The client goes first: its threads report into the members below until it is gone.
    ~ClientProbe() { Client.reset(); }

    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> hold(FLock);
        return FTexts;
    }
    std::vector<TBytes> Binaries() {
        std::lock_guard<std::mutex> hold(FLock);
        return FBinaries;
    }
    std::vector<std::string> Exceptions() {
        std::lock_guard<std::mutex> hold(FLock);
        return FExceptions;
    }
    std::string ExceptionText() {
        std::string out;
        // Exceptions() returns a copy, so the lock is already released while the loop runs. With
        // nothing recorded the text stays empty.
        for (const auto& e : Exceptions())
            out += e + "\n";
        return out;
    }
    // Compares whole messages; part of a message doesn't match.
    bool HasException(const std::string& aText) {
        for (const auto& e : Exceptions())
            if (e == aText) return true;
        return false;
    }
    int Connects() {
        std::lock_guard<std::mutex> hold(FLock);
        return FConnects;
    }
    int Disconnects() {
        std::lock_guard<std::mutex> hold(FLock);
        return FDisconnects;
    }
    bool WaitForText(size_t aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(5)) {
        // Each poll locks and copies anew. More texts than asked for also satisfy the condition,
        // and a count of 0 holds at once.
        return WaitUntil([&] { return Texts().size() >= aCount; }, aTimeout);
    }

    // Members are destroyed in reverse order, so being declared first would make the client go
    // last; the explicit reset in the destructor turns that round.
    TOwned<TwynWSClient> Client;

private:
    std::mutex FLock;
    std::vector<std::string> FTexts;
    std::vector<TBytes> FBinaries;
    std::vector<std::string> FExceptions;
    int FConnects = 0;
    int FDisconnects = 0;
};

} // namespace wyn::test
