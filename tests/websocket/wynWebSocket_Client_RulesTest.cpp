// The client's socket options as the system stores them, and when a pong answers a ping.
#include "websocket/wynWebSocket_Client_Rules.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace wyn {
namespace {

using namespace detail;

TEST(WSClientRules, SocketOptionsAsTheSystemStoresThem) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SetSendTimeout(fd, 2500));
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);

    ASSERT_TRUE(SetKeepAlive(fd, 7200000, 1500));
    int on = 0, idle = 0, interval = 0;
    len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 7200);
    EXPECT_EQ(interval, 2); // rounded up
    ::close(fd);

    const struct {
        int32_t Ms, Seconds;
    } cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {60000, 60}};
    for (const auto& k : cases)
        EXPECT_EQ(KeepAliveSeconds(k.Ms), k.Seconds) << k.Ms;
}

TEST(WSClientRules, OnlyAFreshPongAnswersThePing) {
    const struct {
        uint64_t Ping, Pong;
        int64_t Timeout;
        bool Answered;
    } cases[] = {
        {1000, 1200, 500, true},  // in time
        {1000, 1000, 500, true},  // same tick
        {1000, 1500, 500, false}, // just too late
        {1000, 900, 500, false},  // the pong of an earlier ping
        {1000, 5000, 500, false}, // long after
        {1000, 1200, 0, false},   // no time at all
    };
    for (const auto& k : cases)
        EXPECT_EQ(PingAnswered(k.Ping, k.Pong, k.Timeout), k.Answered) << k.Ping << " " << k.Pong;
}

} // namespace
} // namespace wyn
