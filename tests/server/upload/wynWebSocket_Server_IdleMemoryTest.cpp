// What an upgraded connection that waits for its next message keeps on the completion-port engine,
// counted in bytes by the replaced global allocator of this program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "support/counting/PeakAllocator.h"

namespace wyn {
namespace {

int Connect(int aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(aPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int aFd, const std::string& aBytes) {
    return ::send(aFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) == ssize_t(aBytes.size());
}

// Reads until aDone says the bytes so far are complete; false when the peer ends first.
template <class TDone> bool ReadUntil(int aFd, std::string& aGot, TDone aDone) {
    char buf[512];
    while (!aDone(aGot)) {
        const ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        aGot.append(buf, size_t(n));
    }
    return true;
}

// One masked text frame of a short text.
std::string MaskedText(const std::string& aText) {
    std::string f{char(0x81), char(0x80 | aText.size())};
    const char mask[4] = {7, 3, 5, 1};
    f.append(mask, 4);
    for (size_t i = 0; i < aText.size(); ++i)
        f += char(aText[i] ^ mask[i % 4]);
    return f;
}

TEST(ServerIdleMemory, AnUpgradedConnectionWaitingOnTheIOEngineHoldsNoReadBuffer) {
    constexpr int kConnections = 100;
    // A read takes up to 32 KiB at a time; the connection keeps far less than that while it waits.
    constexpr int64_t kBoundPerConnection = 24 * 1024;
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    server->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    server->IOHandlerOptions().IOHandlerType = iohIOCP;
    server->IOHandlerOptions().IOCP().IOCPThreads = 1;
    const int port = test::ActivateOnLoopback(*server);
    ASSERT_GT(port, 0);
    const std::string text = "twenty bytes of text";
    std::vector<int> fds;
    int64_t peak = 0;
    {
        test::TPeakCounter counter;
        for (int i = 0; i < kConnections; ++i) {
            const int fd = Connect(port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            ASSERT_TRUE(SendAll(fd, "GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n"));
            std::string head;
            ASSERT_TRUE(
                ReadUntil(fd, head, [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; }));
            ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
            // One message each, so that every connection has been read from and written to.
            ASSERT_TRUE(SendAll(fd, MaskedText(text)));
            std::string echo = head.substr(head.find("\r\n\r\n") + 4);
            ASSERT_TRUE(
                ReadUntil(fd, echo, [&](const std::string& s) { return s.size() >= 2 + text.size(); }));
            EXPECT_EQ(echo.substr(2), text);
        }
        peak = counter.Peak();
    }
    EXPECT_LE(peak / kConnections, kBoundPerConnection) << "peak " << peak << " bytes";
    for (int fd : fds)
        ::close(fd);
    server->SetActive(false);
}

} // namespace
} // namespace wyn
