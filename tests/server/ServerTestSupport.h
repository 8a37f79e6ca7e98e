// Shared pieces of the server tests: a server whose connections are raw TCP peers, enabled at once
// (the request dispatch is not in these tests), what its events saw, and blocking loopback clients.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"

namespace wyn::test {

// What a server's events saw.
struct TServerProbe {
    std::atomic<int> Connects{0}, Disconnects{0}, Startups{0}, Shutdowns{0};
    std::mutex Lock;
    std::vector<std::string> Errors;                             // Lock
    std::map<std::string, std::weak_ptr<TwynWSConnection>> Tags; // "tag:NAME" first messages; Lock

    std::vector<std::string> ErrorsNow() {
        std::lock_guard<std::mutex> hold(Lock);
        return Errors;
    }
    TwynWSConnectionPtr Tagged(const std::string& aName) {
        std::lock_guard<std::mutex> hold(Lock);
        auto it = Tags.find(aName);
        return it == Tags.end() ? nullptr : it->second.lock();
    }
};

// Each accepted connection becomes a raw TCP connection, enabled on its first pass; then its read
// loop runs. A message "tag:NAME" names the connection for the test.
class TRawServer : public TwynWSHTTPServer {
public:
    explicit TRawServer(TServerProbe& aProbe) : TwynWSHTTPServer(nullptr), P(aProbe) {
        SetNotifyEvents(neNoSync);
        OnConnect = [this](TwynWSConnection*) { ++P.Connects; };
        OnDisconnect = [this](TwynWSConnection*, int32_t) { ++P.Disconnects; };
        OnError = [this](TwynWSConnection*, const std::string& aError) {
            std::lock_guard<std::mutex> hold(P.Lock);
            P.Errors.push_back(aError);
        };
        OnBinary = [this](TwynWSConnection* c, TMemoryStream* aData) {
            const TBytes bytes = aData->ToBytes();
            const std::string text(bytes.begin(), bytes.end());
            if (text.rfind("tag:", 0) == 0) {
                // "tag:h2-NAME": the connection's transport becomes HTTP/2, on its own reading thread.
                if (text.rfind("tag:h2-", 0) == 0) c->SetTransport(trpHTTP2);
                std::lock_guard<std::mutex> hold(P.Lock);
                P.Tags[text.substr(4)] = c->weak_from_this();
            }
        };
        OnStartup = [this](TObject*) { ++P.Startups; };
        OnShutdown = [this](TObject*) { ++P.Shutdowns; };
    }

    void HandleExecute(TIdContext* AContext) override {
        TIdTCPConnection* tcp = AContext->Connection();
        TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
        // One that was ended before it became enabled (refused at connect) is dropped.
        if (!conn || (conn->Disconnected() && !conn->Enabled())) {
            tcp->Disconnect(false);
            return;
        }
        try {
            if (!conn->Enabled()) {
                conn->SetTransport(trpTCP);
                conn->EnableConnection();
            }
            TIdIOHandler* handler = tcp->IOHandler();
            if (handler->InputBufferIsEmpty() && !handler->CheckForDataOnSource(Options().ReadTimeOut()))
                return;
            conn->DoReadData(true);
        } catch (const std::exception&) {
            // A peer that went away ends the connection quietly; a writer on another thread may be
            // inside its message, so the socket closes under the connection's main lock.
            TwynConnectionLock hold(*conn);
            tcp->Disconnect(false);
        }
    }

private:
    TServerProbe& P;
};

using TRawServerPtr = TOwned<TRawServer>;

inline TRawServerPtr NewRawServer(TServerProbe& aProbe, int aPort) {
    TRawServerPtr server(new TRawServer(aProbe));
    server->SetPort(aPort);
    return server;
}

// A blocking loopback client (127.0.0.1 or ::1).
class TClient {
public:
    explicit TClient(int aPort, bool aIPv6 = false) {
        if (!aIPv6) {
            FSocket = ConnectLoopback(aPort);
        } else {
            FSocket = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(aPort));
            a.sin6_addr = in6addr_loopback;
            if (connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(FSocket);
                FSocket = -1;
            }
        }
        if (FSocket >= 0) {
            int one = 1;
            setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    ~TClient() { Close(); }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    bool Ok() const { return FSocket >= 0; }
    int Socket() const { return FSocket; }
    void Close() {
        if (FSocket >= 0) close(FSocket);
        FSocket = -1;
    }
    bool Send(const std::string& aText) {
        return FSocket >= 0 &&
               ::send(FSocket, aText.data(), aText.size(), MSG_NOSIGNAL) == ssize_t(aText.size());
    }
    // Reads until what arrived ends with aEnd, the peer closes, or aMs pass; gives what arrived.
    std::string ReadUntil(const std::string& aEnd, int aMs = 10000) {
        return ReadWhile(
            [&] {
                return FRead.size() < aEnd.size() ||
                       FRead.compare(FRead.size() - aEnd.size(), aEnd.size(), aEnd) != 0;
            },
            aMs);
    }
    // Reads until at least aCount bytes arrived, the peer closes, or aMs pass; gives what arrived.
    std::string ReadAtLeast(size_t aCount, int aMs = 10000) {
        return ReadWhile([&] { return FRead.size() < aCount; }, aMs);
    }
    // Reads until the peer closes (or resets), at most aMs; gives what arrived. Closed() tells whether
    // the read ended with the close.
    std::string ReadToClose(int aMs = 10000) {
        return ReadWhile([] { return true; }, aMs);
    }
    bool Closed() const { return FClosed; }
    // True when the peer closes (or resets) within aMs; what arrives before is dropped.
    bool ClosedByPeer(int aMs = 10000) {
        ReadToClose(aMs);
        return FClosed;
    }

private:
    // Receives while aMore says so, the peer has not closed and aMs have not passed; gives what arrived.
    template <class F> std::string ReadWhile(F aMore, int aMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        while (FSocket >= 0 && aMore()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !ReceiveSome(int(left))) break;
        }
        std::string out;
        out.swap(FRead);
        return out;
    }
    // What one receive takes, after waiting at most aMs; false when nothing came or the peer closed.
    bool ReceiveSome(int aMs) {
        pollfd p{FSocket, POLLIN, 0};
        if (poll(&p, 1, aMs) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
        if (n <= 0) {
            FClosed = true;
            return false;
        }
        FRead.append(buf, size_t(n));
        return true;
    }

    int FSocket = -1;
    std::string FRead;
    bool FClosed = false;
};

// The descriptors this process has open now.
inline int DescriptorsNow() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

inline bool WaitFor(const std::function<bool()>& aCondition, int aMs = 20000) {
    return WaitUntil(aCondition, std::chrono::milliseconds(aMs));
}

} // namespace wyn::test
