// What one large text costs the server on its way in and back out, on both I/O models, counted in bytes
// by the replaced global allocator of this program. The client is a raw socket of this process that
// sends and reads through fixed buffers of its own, so that what the counter sees is the server's.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"
#include "support/counting/PeakAllocator.h"

namespace wyn {
namespace {

bool SendAll(int aFd, const char* aData, size_t aCount) {
    while (aCount > 0) {
        const ssize_t n = ::send(aFd, aData, aCount, MSG_NOSIGNAL);
        if (n <= 0) return false;
        aData += n;
        aCount -= size_t(n);
    }
    return true;
}

// Exactly aCount bytes into aOut (false when the peer ends first or nothing comes for 20 s).
bool RecvAll(int aFd, char* aOut, size_t aCount) {
    while (aCount > 0) {
        pollfd p{aFd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        const ssize_t n = ::recv(aFd, aOut, aCount, 0);
        if (n <= 0) return false;
        aOut += n;
        aCount -= size_t(n);
    }
    return true;
}

// The fixed buffers of the client: nothing it sends or reads goes through the counted heap.
char gChunk[64 * 1024];

// One masked text frame of aSize letters 'a' (key 0, so the bytes go as they are), sent piece by piece.
bool SendLetters(int aFd, uint64_t aSize) {
    char head[14] = {char(0x81), char(0x80 | 127)};
    for (int k = 0; k < 8; ++k)
        head[2 + k] = char(aSize >> (56 - 8 * k));
    std::memset(head + 10, 0, 4);
    if (!SendAll(aFd, head, sizeof head)) return false;
    std::memset(gChunk, 'a', sizeof gChunk);
    for (uint64_t left = aSize; left > 0;) {
        const size_t piece = size_t(std::min<uint64_t>(left, sizeof gChunk));
        if (!SendAll(aFd, gChunk, piece)) return false;
        left -= piece;
    }
    return true;
}

// Reads the echo of SendLetters: an unmasked text frame of aSize letters 'a'.
bool ReadLetters(int aFd, uint64_t aSize) {
    char head[10];
    if (!RecvAll(aFd, head, 2) || uint8_t(head[0]) != 0x81) return false;
    const uint8_t len7 = uint8_t(head[1]) & 0x7F;
    const int more = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
    if (!RecvAll(aFd, head + 2, size_t(more))) return false;
    uint64_t length = more == 0 ? len7 : 0;
    for (int k = 0; k < more; ++k)
        length = (length << 8) | uint8_t(head[2 + k]);
    if (length != aSize) return false;
    for (uint64_t left = aSize; left > 0;) {
        const size_t piece = size_t(std::min<uint64_t>(left, sizeof gChunk));
        if (!RecvAll(aFd, gChunk, piece)) return false;
        for (size_t i = 0; i < piece; ++i)
            if (gChunk[i] != 'a') return false;
        left -= piece;
    }
    return true;
}

struct TEchoCase {
    const char* Name;
    TwsIOHandler IOHandler;
    int64_t Size;
    int64_t MaxCopiesAtEvent; // how many of the message may be live when the event begins
    int64_t MaxCopies;        // ... and at any time until the echo is sent
};

TEST(ServerMessageMemory, ATextIsCopiedOnceOnItsWayInAndAtMostTwiceForItsEcho) {
    // A text many times the read buffer and one of 64 MiB, after a short one: what a connection keeps
    // between messages (the last text among them) is there before the count begins.
    constexpr int64_t kMiB = 1024 * 1024;
    const TEchoCase cases[] = {
        {"4 MiB, thread per connection", iohDefault, 4 * kMiB, 1, 2},
        {"4 MiB, IO engine", iohIOCP, 4 * kMiB, 1, 2},
        {"64 MiB, thread per connection", iohDefault, 64 * kMiB, 1, 2},
        {"64 MiB, IO engine", iohIOCP, 64 * kMiB, 1, 2},
    };
    for (const TEchoCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
        server->SetNotifyEvents(neNoSync);
        std::atomic<int64_t> peakAtEvent{0};
        server->OnMessage = [&](TwynWSConnection* aConnection, const std::string& aText) {
            peakAtEvent = test::CountedPeak();
            aConnection->WriteData(aText);
        };
        server->IOHandlerOptions().IOHandlerType = c.IOHandler;
        if (c.IOHandler == iohIOCP) server->IOHandlerOptions().IOCP().IOCPThreads = 1;
        const int port = test::ActivateOnLoopback(*server);
        ASSERT_GT(port, 0);
        const int fd = test::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        const char upgrade[] =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ASSERT_TRUE(SendAll(fd, upgrade, sizeof upgrade - 1));
        // The answer's head, byte by byte, so that nothing after it is taken.
        std::string head;
        for (char ch; head.find("\r\n\r\n") == std::string::npos && RecvAll(fd, &ch, 1);)
            head += ch;
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        ASSERT_TRUE(SendLetters(fd, 100));
        ASSERT_TRUE(ReadLetters(fd, 100));
        int64_t peak = 0;
        {
            test::TPeakCounter counter;
            ASSERT_TRUE(SendLetters(fd, uint64_t(c.Size)));
            ASSERT_TRUE(ReadLetters(fd, uint64_t(c.Size)));
            peak = counter.Peak();
        }
        // A fixed slack for everything else the connection and the server do meanwhile.
        constexpr int64_t kSlack = 2 * kMiB;
        EXPECT_LE(peakAtEvent.load(), c.MaxCopiesAtEvent * c.Size + kSlack)
            << "peak at the event " << peakAtEvent.load() << " bytes";
        EXPECT_LE(peak, c.MaxCopies * c.Size + kSlack) << "peak " << peak << " bytes";
        ::close(fd);
        server->SetActive(false);
    }
}

} // namespace
} // namespace wyn
