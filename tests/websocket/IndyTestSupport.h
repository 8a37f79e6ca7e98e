// Real TCP connections of the network pack for the transport tests: a loopback pair (a client and the
// connection a listener accepted), a connection class with a trivial handshake, a reading thread that
// runs the read loop as the client and server threads do, and a few lines of test-only client handshake.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPConnection.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace wyn::test {

class TestIndyConnection : public TwynWSConnection_Indy {
public:
    explicit TestIndyConnection(TwsTransport aTransport = trpRFC6455) {
        SetTransport(aTransport);
        if (aTransport == trpHixie76) Specification = spHixie76;
        SetEnabled(true);
        OnMessage = [this](TwynWSConnection*, const std::string& t) {
            std::lock_guard<std::mutex> hold(Lock);
            Texts.push_back(t);
        };
        OnBinary = [this](TwynWSConnection*, TMemoryStream* d) {
            std::lock_guard<std::mutex> hold(Lock);
            Binaries.push_back(d->ToBytes());
        };
    }
    using TwynWSConnection::SetEnabled;
    void SetAltSvc(const std::string& aValue) { FAltSvc = aValue; }
    size_t TextCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Texts.size();
    }
    size_t BinaryCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Binaries.size();
    }

    std::mutex Lock;
    std::vector<std::string> Texts;
    std::vector<TBytes> Binaries;
    int Handshakes = 0;

protected:
    void DoHandshake() override { ++Handshakes; }
    std::string GetURL() override { return "ws://127.0.0.1/"; }
};

// A listening socket on 127.0.0.1 (port 0); Accept takes the next connection into a server-side handler.
class LoopbackListener {
public:
    LoopbackListener() {
        FSocket.AllocateSocket();
        FSocket.SetIP("127.0.0.1");
        FSocket.SetPort(0);
        FSocket.Bind();
        FSocket.Listen();
    }
    TIdPort Port() const { return FSocket.Port(); }
    void Accept(TIdTCPConnection& aConnection, TIdIOHandlerStack& aHandler) {
        aHandler.SetReadTimeout(5000);
        aConnection.SetIOHandler(&aHandler);
        aHandler.Open();
        aHandler.Binding()->Accept(FSocket.Handle());
    }

private:
    TIdSocketHandle FSocket;
};

// A client connected to a listener on 127.0.0.1 (port 0) and the connection the listener accepted.
class TcpPair {
public:
    explicit TcpPair(TIdConnectionIntercept* aClientIntercept = nullptr) {
        FListener.AllocateSocket();
        FListener.SetIP("127.0.0.1");
        FListener.SetPort(0);
        FListener.Bind();
        FListener.Listen();
        Client.SetReadTimeout(5000);
        if (aClientIntercept) Client.SetIntercept(aClientIntercept);
        Client.Connect("127.0.0.1", FListener.Port());
        ServerHandler.SetReadTimeout(5000);
        Server.SetIOHandler(&ServerHandler);
        ServerHandler.Open();
        ServerHandler.Binding()->Accept(FListener.Handle());
    }

    // Exactly aCount bytes the far end of a connection received.
    static std::string Read(TIdTCPConnection& aConnection, size_t aCount) {
        TIdBytes bytes;
        aConnection.IOHandler()->ReadBytes(bytes, int64_t(aCount), false);
        return std::string(bytes.begin(), bytes.end());
    }
    // Whatever arrives within aMs ms (nothing more is waited for once bytes stop coming).
    static std::string ReadAvailable(TIdTCPConnection& aConnection, int aMs = 50) {
        std::string out;
        TIdIOHandler* h = aConnection.IOHandler();
        while (h->CheckForDataOnSource(aMs) || !h->InputBufferIsEmpty())
            out += h->InputBuffer().ExtractToString();
        return out;
    }
    static void Write(TIdTCPConnection& aConnection, const std::string& aBytes) {
        aConnection.IOHandler()->Write(aBytes);
    }

    TIdTCPClient Client;
    TIdIOHandlerStack ServerHandler;
    TIdTCPConnection Server;

private:
    TIdSocketHandle FListener;
};

// Runs DoReadData in a loop on its own thread, as a connection's reading thread does, until stopped or
// the connection is disconnected. An exception from the loop is kept (the last text) and ends it.
class ReadThread {
public:
    ReadThread(TwynWSConnection_Indy& aConnection, bool aRequireMask)
        : FConnection(aConnection), FThread([this, aRequireMask] { Run(aRequireMask); }) {}
    ~ReadThread() { Stop(); }
    void Stop() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
    }
    std::string Error() {
        std::lock_guard<std::mutex> hold(FLock);
        return FError;
    }
    bool Ended() const { return FEnded; }

private:
    void Run(bool aRequireMask) {
        try {
            while (!FStop && !FConnection.Disconnected() && FConnection.Active())
                FConnection.DoReadData(aRequireMask);
        } catch (const Exception& e) {
            std::lock_guard<std::mutex> hold(FLock);
            FError = e.Message();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> hold(FLock);
            FError = e.what();
        }
        FEnded = true;
    }

    TwynWSConnection_Indy& FConnection;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FEnded{false};
    std::mutex FLock;
    std::string FError;
    std::thread FThread;
};

// The test's stand-in for the client handshake: sends the upgrade request (with aExtraHeaders lines)
// and returns the answer's head (up to the empty line), read byte by byte so no frame byte is taken.
inline std::string UpgradeForTest(TIdTCPClient& aClient, int aPort,
                                  const std::vector<std::string>& aExtraHeaders) {
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(aPort) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& h : aExtraHeaders)
        request += h + "\r\n";
    aClient.IOHandler()->Write(request + "\r\n");
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
        head.push_back(char(aClient.IOHandler()->ReadByte()));
    return head;
}

// The value of a header in a response head ("" when absent); names compared without regard to case.
inline std::string HeaderValue(const std::string& aHead, const std::string& aName) {
    size_t pos = 0;
    while ((pos = aHead.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        const size_t colon = aHead.find(':', pos);
        const size_t end = aHead.find("\r\n", pos);
        if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
        std::string name = aHead.substr(pos, colon - pos);
        if (name.size() == aName.size() &&
            std::equal(name.begin(), name.end(), aName.begin(),
                       [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); })) {
            std::string value = aHead.substr(colon + 1, end - colon - 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(value.begin());
            return value;
        }
    }
    return {};
}

} // namespace wyn::test
