/*
 * Checks the socket layer on real loopback sockets: the translation of errno values to Winsock
 * numbers, address and host lookup, and a socket handle from allocation through connect and
 * transfer to close. A handle is allocated before it is bound, connected or given options, except
 * on the accepting side, where Accept supplies the socket. System failures are expected as
 * EIdSocketError with a Winsock number, whatever errno lay behind them. The last test makes chosen
 * calls fail through a switch outside the handles, which it resets at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdStack.h"
#include "platform/net/IdTCPConnection.h"
#include "support/TestSupport.h"

using namespace wyn;

namespace {

struct ErrnoCase {
    int Errno;
    int Winsock;
};

class IdStackErrno : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(IdStackErrno, MapsToTheWinsockNumber) {
    EXPECT_EQ(TIdStack::WSTranslateErrno(GetParam().Errno), GetParam().Winsock);
}

// Different errno values may share one number: EPIPE and ECONNRESET both become 10054, since
// either means the peer is gone. Zero stays zero, so "no error" survives the translation.
INSTANTIATE_TEST_SUITE_P(Table, IdStackErrno,
                         ::testing::Values(ErrnoCase{EWOULDBLOCK, 10035}, ErrnoCase{EAGAIN, 10035},
                                           ErrnoCase{ENOTSOCK, 10038}, ErrnoCase{EADDRINUSE, 10048},
                                           ErrnoCase{ENETRESET, 10052}, ErrnoCase{ECONNABORTED, 10053},
                                           ErrnoCase{ECONNRESET, 10054}, ErrnoCase{EPIPE, 10054},
                                           ErrnoCase{ENOTCONN, 10057}, ErrnoCase{ESHUTDOWN, 10058},
                                           ErrnoCase{ETIMEDOUT, 10060}, ErrnoCase{ECONNREFUSED, 10061},
                                           ErrnoCase{EHOSTUNREACH, 10065}, ErrnoCase{0, 0},
                                           // no counterpart: kept as it is
                                           ErrnoCase{ENOENT, ENOENT}));

TEST(IdStack, SocketErrorCarriesTheNumberAndItsText) {
    try {
        TIdStack::RaiseSocketError(Id_WSAECONNRESET);
        FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), 10054);
        // The number stands on the first line of the message and its description on the second.
        EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
        EXPECT_EQ(e.ClassName(), "EIdSocketError");
    }
    // The family the library catches by: every pack exception is the platform's plain one.
    EXPECT_THROW(TIdStack::RaiseSocketError(10061), EIdException);
    EXPECT_THROW(TIdStack::RaiseSocketError(10061), Exception);
}

TEST(IdStack, TheProcessStackIsTheConcreteStackAndIgnoresSigpipe) {
    // A cast of the pointer gives null on a mismatch, where a cast of the reference would throw.
    EXPECT_NE(dynamic_cast<TIdStackWindows*>(&GStack()), nullptr);
    struct sigaction current {};
    // With no new action given, sigaction only reports the current one. Ignoring SIGPIPE matters
    // because a write to a closed connection would otherwise end the process; ignored, it fails
    // with EPIPE, which can be raised as an exception.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(IdStack, ResolvesNumericAndNamedLoopbackInBothFamilies) {
    EXPECT_EQ(GStack().ResolveHost("127.0.0.1", Id_IPv4), "127.0.0.1");
    EXPECT_EQ(GStack().ResolveHost("::1", Id_IPv6), "::1");
    EXPECT_EQ(GStack().ResolveHost("localhost", Id_IPv4), "127.0.0.1");
    EXPECT_TRUE(TIdStack::IsValidIPv4("127.0.0.1"));
    EXPECT_FALSE(TIdStack::IsValidIPv4("::1"));
    EXPECT_TRUE(TIdStack::IsValidIPv6("::1"));
    // A name that resolves is still not an address: IsIP looks at the written form only.
    EXPECT_FALSE(TIdStack::IsIP("localhost"));
}

TEST(IdStack, LingerValueKeepsItsLow16Bits) {
    struct Case {
        int32_t Value;
        int Seconds;
    };
    // Values from zero up keep their low 16 bits: 65536 leaves 0 and 70000 leaves 70000 - 65536 =
    // 4464. Negative values are handled apart, so -5 gives -1 and not the 65531 its low bits would
    // make.
    for (Case c : {Case{-1, -1}, Case{-5, -1}, Case{0, 0}, Case{30, 30}, Case{65535, 65535}, Case{65536, 0},
                   Case{70000, 4464}})
        EXPECT_EQ(detail::LingerSeconds(c.Value), c.Seconds) << c.Value;
}

TEST(IdStack, RefusedConnectGives10061) {
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    wyn::test::RefusingLoopbackPort closed;
    client.SetPort(TIdPort(closed.Port()));
    try {
        client.Connect();
        FAIL() << "connected to a closed port";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), Id_WSAECONNREFUSED);
    }
    // The failed attempt must not leave the client looking connected.
    EXPECT_FALSE(client.Connected());
}

// A listening socket made with the plain system calls, so the binding is checked against an
// independent end.
class RawListener {
public:
    // Binds to port 0 on loopback, so the system picks a free port; getsockname then finds out
    // which. The port comes back in network byte order, hence ntohs.
    RawListener() {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(FSocket, 4);
        socklen_t len = sizeof(a);
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
    }
    ~RawListener() { ::close(FSocket); }
    // Lends the descriptor for Accept; the listener remains its owner and closes it.
    int Socket() const { return FSocket; }
    TIdPort Port() const { return FPort; }

private:
    int FSocket = -1;
    TIdPort FPort = 0;
};

TEST(IdSocketHandle, ConnectsAcceptsAndKnowsBothEnds) {
    RawListener listener;
    TIdSocketHandle client;
    client.AllocateSocket();
    client.SetPeer("127.0.0.1", listener.Port(), Id_IPv4);
    // Succeeds although Accept has not been called yet, because the kernel completes the handshake
    // for a listening socket. That is why one thread can play both ends.
    client.Connect(2000);
    EXPECT_EQ(client.PeerIP(), "127.0.0.1");
    EXPECT_EQ(client.PeerPort(), listener.Port());
    // The client did not ask for a port of its own, so a nonzero value shows that the one chosen
    // by the system was read back.
    EXPECT_NE(client.Port(), 0);

    TIdSocketHandle accepted;
    ASSERT_TRUE(accepted.Accept(listener.Socket()));
    // The peer port at one end is the local port at the other, which shows that both handles are
    // on the same connection.
    EXPECT_EQ(accepted.PeerPort(), client.Port());

    TIdBytes out = ToBytes("ping");
    EXPECT_EQ(client.Send(out), 4);
    // A bounded wait, so missing data fails the test after five seconds and does not leave Receive
    // blocking.
    ASSERT_TRUE(accepted.Readable(5000));
    TIdBytes in(16);
    int n = accepted.Receive(in);
    // The buffer is larger than the message, so only the first n bytes are data.
    EXPECT_EQ(BytesToString(in, 0, size_t(n)), "ping");
}

TEST(IdSocketHandle, IOModeStaysOutOfTheReadList) {
    TIdSocketHandle plain;
    plain.AllocateSocket();
    EXPECT_EQ(plain.ReadList().size(), 1u);

    TIdSocketHandle io;
    // The mode is set before allocation. The handle then has a socket but an empty read list, and
    // Readable finds nothing to wait on and returns false.
    io.SetIO(true);
    io.AllocateSocket();
    EXPECT_TRUE(io.HandleAllocated());
    EXPECT_TRUE(io.ReadList().empty());
    EXPECT_FALSE(io.Readable(0));

    plain.CloseSocket();
    EXPECT_TRUE(plain.ReadList().empty());
    EXPECT_FALSE(plain.HandleAllocated());
}

TEST(IdSocketHandle, RefusesAnIPVersionChangeWhileAllocated) {
    TIdSocketHandle b;
    b.AllocateSocket();
    // The address family is fixed when a socket is created, so the version can change only after
    // CloseSocket has given the socket up.
    EXPECT_THROW(b.SetIPVersion(Id_IPv6), EIdCannotSetIPVersionWhenConnected);
    b.CloseSocket();
    b.SetIPVersion(Id_IPv6);
    EXPECT_EQ(b.IPVersion(), Id_IPv6);
}

TEST(IdSocketHandle, BindsWithinAPortRange) {
    int free = wyn::test::FreeLoopbackPort();
    TIdSocketHandle b;
    b.AllocateSocket();
    b.SetIP("127.0.0.1");
    // With the minimum equal to the maximum there is one candidate, so Bind either gets exactly
    // this port or has nothing left to try.
    b.SetClientPortMin(TIdPort(free));
    b.SetClientPortMax(TIdPort(free));
    b.Bind();
    EXPECT_EQ(b.Port(), TIdPort(free));

    // The one port of the range is taken now.
    TIdSocketHandle second;
    second.AllocateSocket();
    second.SetIP("127.0.0.1");
    second.SetClientPortMin(TIdPort(free));
    second.SetClientPortMax(TIdPort(free));
    EXPECT_THROW(second.Bind(), EIdCanNotBindPortInRange);

    TIdSocketHandle reversed;
    reversed.AllocateSocket();
    // A reversed range raises its own exception, apart from the one for a valid range with no free
    // port.
    reversed.SetClientPortMin(20);
    reversed.SetClientPortMax(10);
    EXPECT_THROW(reversed.Bind(), EIdInvalidPortRange);
}

TEST(IdSocketHandle, SetsKeepAliveWithItsIntervals) {
    TIdSocketHandle b;
    b.AllocateSocket();
    // The arguments are milliseconds while the TCP options hold whole seconds: 7000 becomes 7, and
    // 1500 becomes 2.
    b.SetKeepAliveValues(true, 7000, 1500);
    EXPECT_EQ(b.GetSockOpt(Id_SOL_SOCKET, Id_SO_KEEPALIVE), 1);
    EXPECT_EQ(b.GetSockOpt(Id_IPPROTO_TCP, 4 /* TCP_KEEPIDLE */), 7);
    EXPECT_EQ(b.GetSockOpt(Id_IPPROTO_TCP, 5 /* TCP_KEEPINTVL */), 2); // rounded up to whole seconds
    b.SetKeepAliveValues(false, 0, 0);
    EXPECT_EQ(b.GetSockOpt(Id_SOL_SOCKET, Id_SO_KEEPALIVE), 0);
}

TEST(IdSocketHandle, SendTimeOutTakesMilliseconds) {
    TIdSocketHandle b;
    b.AllocateSocket();
    // The system keeps this option as seconds and microseconds, so 2500 is stored as 2 s and
    // 500000 us and put together again when read.
    b.SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 2500);
    EXPECT_EQ(b.GetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO), 2500);
}

TEST(IdStackFault, TheChosenCallFailsOnceWithTheChosenError) {
    RawListener listener;
    TIdSocketHandle client;
    client.AllocateSocket();
    client.SetPeer("127.0.0.1", listener.Port(), Id_IPv4);
    client.Connect(2000);

    // The count of 2 lets the first send through and fails the second. The error is given as an
    // errno value and still reaches the caller as a Winsock number.
    detail::SetStackFault(detail::TIdStackFaultOp::Send, 2, ECONNRESET);
    TIdBytes data = ToBytes("x");
    EXPECT_EQ(client.Send(data), 1);
    try {
        client.Send(data);
        // ADD_FAILURE lets the test run on, where FAIL would return and skip the reset at the end.
        ADD_FAILURE() << "the second send did not fail";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), Id_WSAECONNRESET);
    }
    EXPECT_EQ(client.Send(data), 1); // the countdown is spent

    // Set only after the first client has connected, so with a count of 1 it hits the next
    // connect, the one made by other.
    detail::SetStackFault(detail::TIdStackFaultOp::Connect, 1, ETIMEDOUT);
    TIdSocketHandle other;
    other.AllocateSocket();
    other.SetPeer("127.0.0.1", listener.Port(), Id_IPv4);
    try {
        other.Connect(2000);
        ADD_FAILURE() << "the connect did not fail";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), Id_WSAETIMEDOUT);
    }
    // A fault still waiting here would strike a later test in the same process.
    detail::ClearStackFaults();
}

} // namespace
