// What closed connections cost: rounds of short connections (HTTP/2 GETs, WebSockets with
// permessage-deflate) against one server, in this process, and the resident set after each round. Every
// closed connection still waits for the free sweep (its interval is far longer than the test), but it
// gave its buffers, frame objects and compression state back when it ended: the rounds after the first
// reuse that memory, and what each connection adds is its small object alone. Kept whole, an HTTP/2
// connection holds about 16 KiB and a compressing WebSocket about 160 KiB until the sweep.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestSupport.h"

// Not built under the sanitizers: their allocators keep freed memory (quarantine, shadow), so the
// resident set says nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace wyn {
namespace {

using test::TClient;
using test::WaitFor;

int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// Reads exactly aCount bytes (false when the peer closes or 10 s pass).
bool ReadExactly(int aSocket, std::string& aOut, size_t aCount) {
    aOut.clear();
    while (aOut.size() < aCount) {
        pollfd p{aSocket, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(aSocket, buf, std::min(sizeof buf, aCount - aOut.size()), 0);
        if (n <= 0) return false;
        aOut.append(buf, size_t(n));
    }
    return true;
}

std::string Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const std::string& aPayload) {
    std::string f;
    const size_t n = aPayload.size();
    f += char(n >> 16);
    f += char(n >> 8);
    f += char(n);
    f += char(aType);
    f += char(aFlags);
    for (int shift = 24; shift >= 0; shift -= 8)
        f += char((aStream >> shift) & 0xFF);
    return f + aPayload;
}

// One h2c connection with one GET: true once the answer has ended its stream.
bool HTTP2Get(int aPort) {
    TClient c(aPort);
    if (!c.Ok()) return false;
    // :method GET, :scheme http, :path / from the static table; :authority as a literal.
    const std::string block = std::string("\x82\x86\x84\x41\x09", 5) + "127.0.0.1";
    if (!c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "") + Frame(1, 0x5, 1, block)))
        return false;
    for (;;) {
        std::string head, payload;
        if (!ReadExactly(c.Socket(), head, 9)) return false;
        const size_t length =
            (size_t(uint8_t(head[0])) << 16) | (size_t(uint8_t(head[1])) << 8) | uint8_t(head[2]);
        if (!ReadExactly(c.Socket(), payload, length)) return false;
        const uint8_t type = uint8_t(head[3]), flags = uint8_t(head[4]);
        if (type == 4 && !(flags & 1) && !c.Send(Frame(4, 1, 0, ""))) return false;
        if ((type == 0 || type == 1) && head[8] == 1 && (flags & 1)) return true;
    }
}

// One WebSocket with permessage-deflate: a text goes in, its compressed echo comes back.
bool DeflateEcho(int aPort) {
    TClient c(aPort);
    if (!c.Ok()) return false;
    if (!c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"))
        return false;
    const std::string answer = c.ReadUntil("\r\n\r\n");
    if (answer.find(" 101 ") == std::string::npos || answer.find("permessage-deflate") == std::string::npos)
        return false;
    // A masked, uncompressed text "hello" (key 0): the server's echo is compressed.
    if (!c.Send(std::string("\x81\x85\0\0\0\0hello", 11))) return false;
    std::string head, payload;
    if (!ReadExactly(c.Socket(), head, 2) || (uint8_t(head[0]) & 0x40) == 0) return false;
    return ReadExactly(c.Socket(), payload, uint8_t(head[1]) & 0x7F);
}

// Rounds of aPerRound connections, eight at a time; the resident set after each round, once the server
// has seen every connection of it end.
std::vector<int64_t> Rounds(TwynWSHTTPServer& aServer, int aRounds, int aPerRound,
                            const std::function<bool(int)>& aConnection, int aPort) {
    std::vector<int64_t> out;
    for (int r = 0; r < aRounds; ++r) {
        std::atomic<int> next{0}, failed{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t)
            clients.emplace_back([&] {
                while (next.fetch_add(1) < aPerRound)
                    if (!aConnection(aPort)) ++failed;
            });
        for (auto& t : clients)
            t.join();
        EXPECT_EQ(failed.load(), 0) << "round " << r;
        EXPECT_TRUE(WaitFor([&] { return aServer.Count() == 0; })) << "round " << r;
        out.push_back(ResidentBytes());
    }
    return out;
}

TEST(ServerMemory, ClosedConnectionsGiveTheirMemoryBackAtOnce) {
    struct Case {
        const char* Name;
        std::function<void(TwynWSHTTPServer&)> SetUp;
        std::function<bool(int)> Connection;
    } cases[] = {
        {"HTTP/2 GET", [](TwynWSHTTPServer& s) { s.HTTP2Options().Enabled = true; }, HTTP2Get},
        {"WebSocket with permessage-deflate",
         [](TwynWSHTTPServer& s) {
             s.Extensions().PerMessage_Deflate().Enabled = true;
             s.OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
         },
         DeflateEcho},
    };
    for (const Case& c : cases) {
        TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
        server->SetNotifyEvents(neNoSync);
        const int port = test::FreeLoopbackPort();
        server->SetPort(port);
        server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* aResponse) {
            aResponse->ContentText = "hello";
            aResponse->SetResponseNo(200);
        };
        c.SetUp(*server);
        server->SetActive(true);
        ASSERT_TRUE(server->Active()) << c.Name;
        constexpr int kRounds = 6, kPerRound = 400;
        const std::vector<int64_t> rss = Rounds(*server, kRounds, kPerRound, c.Connection, port);
        // The sweep has not run: every connection is still waiting for it.
        EXPECT_GE(server->PendingFrees(), size_t(kRounds * kPerRound)) << c.Name;
        // From the first round's end to the last's: per connection, well under what one kept whole holds.
        const int64_t growth = rss.back() - rss.front();
        const int64_t bound = int64_t(kRounds - 1) * kPerRound * (10 << 10);
        EXPECT_LT(growth, bound) << c.Name << ": resident set after each round (MiB): " << [&] {
            std::string s;
            for (int64_t v : rss)
                s += std::to_string(v >> 20) + " ";
            return s;
        }();
        server->SetActive(false);
    }
}

} // namespace
} // namespace wyn
#endif
