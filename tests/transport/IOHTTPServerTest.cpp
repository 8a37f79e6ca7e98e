// The HTTP server on the completion-port engine, where a pass ends when the data that arrived is used
// up: a request that comes in pieces is resumed on the next signal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/rtl/Streams.h"
#include "transport/wynIndy_IOHandler_IO_Server.h"
#include "transport/wynIndy_Scheduler_IO.h"

using namespace wyn;

namespace {

int ConnectTo(int APort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until AText has come (or the peer closes, or 5 s pass).
std::string ReadUntil(int fd, const std::string& AText, std::string& AHave) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (AHave.find(AText) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        AHave.append(buf, size_t(n));
    }
    return AHave;
}

void Send(int fd, const std::string& AText) {
    ASSERT_EQ(::send(fd, AText.data(), AText.size(), MSG_NOSIGNAL), ssize_t(AText.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // each piece its own signal
}

} // namespace

TEST(IOHTTPServer, RequestsInPiecesAreResumedOnTheNextSignal) {
    TIdHTTPServer server;
    TwynIdSchedulerOfIO scheduler;
    TwynIdServerIOHandlerIOCP handler;
    handler.SetThreads(1);
    server.SetIOHandler(&handler);
    server.SetScheduler(&scheduler);
    TIdSocketHandle* b = server.Bindings().Add();
    b->SetIP("127.0.0.1");
    b->SetIPVersion(Id_IPv4);
    b->SetPort(0);
    server.KeepAlive = true;
    std::atomic<int> requests{0};
    server.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
        ++requests;
        std::string body;
        if (rq->PostStream()) {
            TStringStream text;
            text.CopyFrom(rq->PostStream(), 0);
            body = text.DataString();
        }
        rs->ContentText = rq->Document + ":" + body;
    };
    server.OnCommandOther = server.OnCommandGet;
    server.SetActive(true);
    int fd = ConnectTo(server.Bindings().Items(0)->Port());
    ASSERT_GE(fd, 0);
    std::string got;
    Send(fd, "POST /pie");
    Send(fd, "ces HTTP/1.1\r\nHost: x\r\nContent-Le");
    Send(fd, "ngth: 11\r\n\r\nhello");
    Send(fd, " world");
    ReadUntil(fd, "/pieces:hello world", got);
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n/pieces:hello world"), std::string::npos) << got;
    // The same connection: a chunked body in pieces, then a plain GET in the same send as its end.
    got.clear();
    Send(fd, "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab");
    Send(fd, "c\r\n0\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n");
    ReadUntil(fd, "/g:", got);
    EXPECT_NE(got.find("/c:abc"), std::string::npos) << got;
    EXPECT_NE(got.find("/g:"), std::string::npos) << got;
    EXPECT_EQ(requests, 3);
    // Bad framing still ends in a 400 and a close.
    got.clear();
    Send(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
    ReadUntil(fd, "\r\n\r\n", got);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
    ::close(fd);
    server.SetActive(false);
}
