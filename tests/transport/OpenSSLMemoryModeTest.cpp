// TLS sessions in memory mode: the caller carries the bytes. A client and a server session are joined
// by two byte queues that the test delivers in the splits it chooses (one byte at a time, random
// sizes), and one session talks to openssl s_server through a relay socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "OpenSSLHandlerTestSupport.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdStack.h"

namespace wyn {
namespace {

using test::CertFixtures;

// Bytes in flight towards one side, taken from the front in chunks.
class TByteQueue {
public:
    void Append(const TIdBytes& aBytes) { FBytes.insert(FBytes.end(), aBytes.begin(), aBytes.end()); }
    bool Empty() const { return FPos == FBytes.size(); }
    size_t Size() const { return FBytes.size() - FPos; }
    TIdBytes Take(size_t aCount) {
        aCount = std::min(aCount, Size());
        TIdBytes chunk(FBytes.begin() + std::ptrdiff_t(FPos), FBytes.begin() + std::ptrdiff_t(FPos + aCount));
        FPos += aCount;
        if (FPos > (1u << 20) && FPos * 2 > FBytes.size()) {
            FBytes.erase(FBytes.begin(), FBytes.begin() + std::ptrdiff_t(FPos));
            FPos = 0;
        }
        return chunk;
    }

private:
    TIdBytes FBytes;
    size_t FPos = 0;
};

// What one side's reads gave: the plaintext, and how many reads said "no data yet" or "closed".
struct TReceived {
    TIdBytes Data;
    size_t NoDataYet = 0;
    size_t Closed = 0;
};

// A server session held by a handler (as the completion-port server holds it) and a client session,
// each in memory mode, with contexts built by the library's own handlers.
class TMemoryPair {
public:
    TMemoryPair() {
        test::ServeFixtureLeaf(Server.SSLOptions());
        Server.Init();
        auto* serverSocket = new TIdSSLSocket(&Server);
        serverSocket->SetIO(true);
        serverSocket->SetSSLContext(Server.SSLContext());
        serverSocket->OnSSLIO_HandShake = [this](TObject*, const TIdBytes& b) { ToClient.Append(b); };
        serverSocket->OnSSLIO_Write = [this](TObject*, const TIdBytes& b) { ToClient.Append(b); };
        serverSocket->OnSSLIO_Read = [this](TObject*, const TIdBytes& b) { AppendBytes(ServerGot.Data, b); };
        ServerPeer.SetIsPeer(true);
        ServerPeer.SetSSLContext(Server.SSLContext());
        ServerPeer.SetSSLSocket(serverSocket);

        test::TrustFixtureRoot(Client.SSLOptions());
        Client.PrepareContext();
        ClientSocket = std::make_unique<TIdSSLSocket>(&Client);
        ClientSocket->SetIO(true);
        ClientSocket->SetSSLContext(Client.SSLContext());
        ClientSocket->SetHostName("localhost");
        ClientSocket->OnSSLIO_HandShake = [this](TObject*, const TIdBytes& b) { ToServer.Append(b); };
        ClientSocket->OnSSLIO_Write = [this](TObject*, const TIdBytes& b) { ToServer.Append(b); };
        ClientSocket->OnSSLIO_Read = [this](TObject*, const TIdBytes& b) { AppendBytes(ClientGot.Data, b); };
    }

    TIdSSLSocket& ServerSocket() { return *ServerPeer.SSLSocket(); }

    void Start() {
        ServerSocket().Accept(Id_INVALID_SOCKET);
        ClientSocket->Connect(Id_INVALID_SOCKET);
    }

    // Delivers what is in flight, one chunk of aSplit's size to each side in turn, until nothing moves.
    void Pump(const std::function<size_t()>& aSplit) {
        while (!ToServer.Empty() || !ToClient.Empty()) {
            if (!ToServer.Empty()) FeedServer(ToServer.Take(aSplit()));
            if (!ToClient.Empty()) FeedClient(ToClient.Take(aSplit()));
        }
    }

    void FeedServer(const TIdBytes& aChunk) {
        if (!ServerPeer.SSL_HandShake()) {
            ServerPeer.FeedHandshake(aChunk);
            return;
        }
        Read(ServerSocket(), aChunk, ServerGot);
    }

    void FeedClient(const TIdBytes& aChunk) {
        if (!ClientSocket->IOSSL_HandShake()) {
            ClientSocket->DoIOSSL_HandShake(aChunk);
            return;
        }
        Read(*ClientSocket, aChunk, ClientGot);
    }

    static void Read(TIdSSLSocket& aSocket, const TIdBytes& aChunk, TReceived& aInto) {
        TIdBytes buffer = aChunk;
        int n = aSocket.Recv(buffer);
        if (n > 0) {
            AppendBytes(aInto.Data, buffer, 0, size_t(n));
        } else if (n == 0) {
            ++aInto.Closed;
        } else if (GStack().WSGetLastError() == Id_WSAEWOULDBLOCK) {
            ++aInto.NoDataYet;
        } else {
            throw Exception("read failed");
        }
    }

    TIdServerIOHandlerSSLOpenSSL Server;
    TIdSSLIOHandlerSocketOpenSSL ServerPeer;
    TIdSSLIOHandlerSocketOpenSSL Client;
    std::unique_ptr<TIdSSLSocket> ClientSocket;
    TByteQueue ToServer, ToClient;
    TReceived ServerGot, ClientGot;
};

TIdBytes Pattern(size_t aSize, uint32_t aSeed) {
    std::mt19937 gen(aSeed);
    TIdBytes b(aSize);
    for (auto& x : b)
        x = uint8_t(gen());
    return b;
}

struct TSplitCase {
    const char* Name;
    uint32_t Seed; // 0: one byte at a time
};

void PrintTo(const TSplitCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class OpenSSLMemorySplits : public ::testing::TestWithParam<TSplitCase> {};

TEST_P(OpenSSLMemorySplits, ShakeHandsAndMoveAMegabyteBothWaysIntact) {
    WYN_REQUIRE_FIXTURES();
    std::mt19937 gen(GetParam().Seed);
    std::uniform_int_distribution<size_t> small(1, 300), large(1, 40000);
    std::function<size_t()> split = [&]() -> size_t {
        if (GetParam().Seed == 0) return 1;
        return gen() % 4 == 0 ? large(gen) : small(gen);
    };
    TMemoryPair pair;
    pair.Start();
    pair.Pump(split);
    ASSERT_TRUE(pair.ServerPeer.SSL_HandShake());
    ASSERT_TRUE(pair.ClientSocket->IOSSL_HandShake());

    const size_t kSize = 1 << 20;
    const TIdBytes up = Pattern(kSize, 1), down = Pattern(kSize, 2);
    // Writes of varying sizes from both sides, delivered in between.
    size_t sent = 0;
    std::uniform_int_distribution<size_t> write(1, 70000);
    while (sent < kSize) {
        size_t n = std::min(kSize - sent, write(gen));
        ASSERT_EQ(pair.ClientSocket->Send(up, int(sent), int(n)), int(n));
        ASSERT_EQ(pair.ServerSocket().Send(down, int(sent), int(n)), int(n));
        sent += n;
        pair.Pump(split);
    }
    EXPECT_TRUE(pair.ServerGot.Data == up);
    EXPECT_TRUE(pair.ClientGot.Data == down);
    // Partial records are "no data yet", never the end of the session.
    EXPECT_EQ(pair.ServerGot.Closed, 0u);
    EXPECT_EQ(pair.ClientGot.Closed, 0u);
    if (GetParam().Seed == 0) {
        EXPECT_GT(pair.ServerGot.NoDataYet, kSize / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, OpenSSLMemorySplits,
                         ::testing::Values(TSplitCase{"OneByteAtATime", 0}, TSplitCase{"RandomA", 7},
                                           TSplitCase{"RandomB", 20231}),
                         [](const ::testing::TestParamInfo<TSplitCase>& info) { return info.param.Name; });

TEST(OpenSSLMemoryMode, ServerAnswersTheFirstFlightAndTakesDataWithTheLastHandshakeMessage) {
    WYN_REQUIRE_FIXTURES();
    TMemoryPair pair;
    pair.Start();
    ASSERT_FALSE(pair.ToServer.Empty()); // the client's first flight
    EXPECT_FALSE(pair.ServerPeer.FeedHandshake(pair.ToServer.Take(pair.ToServer.Size())));
    EXPECT_FALSE(pair.ToClient.Empty()); // the server's answer came through OnSSLIO_HandShake
    EXPECT_FALSE(pair.ServerSocket().IOSSL_HandShake());

    pair.ClientSocket->DoIOSSL_HandShake(pair.ToClient.Take(pair.ToClient.Size()));
    ASSERT_TRUE(pair.ClientSocket->IOSSL_HandShake());
    TIdBytes words = ToBytes("words right behind the handshake");
    pair.ClientSocket->Send(words, 0, int(words.size()));
    // The client's last handshake message and its first record, in one block.
    EXPECT_TRUE(pair.ServerPeer.FeedHandshake(pair.ToServer.Take(pair.ToServer.Size())));
    EXPECT_TRUE(pair.ServerGot.Data == words);
}

TEST(OpenSSLMemoryMode, PartOfARecordIsNoDataYet) {
    WYN_REQUIRE_FIXTURES();
    TMemoryPair pair;
    pair.Start();
    pair.Pump([] { return size_t(100000); });
    ASSERT_TRUE(pair.ServerPeer.SSL_HandShake());
    TIdBytes one = ToBytes("x");
    pair.ClientSocket->Send(one, 0, 1);
    TIdBytes record = pair.ToServer.Take(pair.ToServer.Size());
    ASSERT_GT(record.size(), 1u);
    TIdBytes head(record.begin(), record.end() - 1), tail(record.end() - 1, record.end());
    EXPECT_EQ(pair.ServerSocket().Recv(head), -1);
    EXPECT_EQ(GStack().WSGetLastError(), Id_WSAEWOULDBLOCK);
    EXPECT_EQ(pair.ServerSocket().Recv(tail), 1);
    EXPECT_TRUE(tail == one);
}

TEST(OpenSSLMemoryMode, AWriteThatMustWaitForThePeerReturnsInsteadOfSpinning) {
    WYN_REQUIRE_FIXTURES();
    TMemoryPair pair;
    pair.Start();
    // The server's answer to the first flight has not been fed in: the write cannot go on yet.
    TIdBytes line = ToBytes("early");
    EXPECT_EQ(pair.ClientSocket->Send(line, 0, int(line.size())), -1);
    EXPECT_EQ(GStack().WSGetLastError(), Id_WSAEWOULDBLOCK);
    // Once the handshake is through, the same write goes out.
    pair.Pump([] { return size_t(100000); });
    ASSERT_TRUE(pair.ClientSocket->IOSSL_HandShake());
    EXPECT_EQ(pair.ClientSocket->Send(line, 0, int(line.size())), int(line.size()));
    pair.Pump([] { return size_t(100000); });
    EXPECT_TRUE(pair.ServerGot.Data == line);
}

TEST(OpenSSLMemoryMode, AnEmptyBlockMeansThePeerHasGone) {
    WYN_REQUIRE_FIXTURES();
    TMemoryPair pair;
    pair.Start();
    try {
        pair.ServerSocket().DoIOSSL_HandShake({});
        FAIL() << "accepted an empty block";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Connection closed");
    }
    pair.Pump([] { return size_t(100000); });
    ASSERT_TRUE(pair.ServerPeer.SSL_HandShake());
    TIdBytes empty;
    try {
        pair.ServerSocket().Recv(empty);
        FAIL() << "read an empty block";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Connection closed");
    }
}

TEST(OpenSSLMemoryMode, AFailedHandshakeSaysWhyToThePeer) {
    WYN_REQUIRE_FIXTURES();
    TMemoryPair pair;
    // The client trusts another root: it refuses the server and must tell the server so.
    pair.Client.Close();
    pair.Client.SSLOptions().RootCertFile = CertFixtures().OtherRootCert;
    pair.Client.PrepareContext();
    pair.ClientSocket->SetSSLContext(pair.Client.SSLContext());
    pair.Start();
    pair.ServerPeer.FeedHandshake(pair.ToServer.Take(pair.ToServer.Size()));
    try {
        pair.ClientSocket->DoIOSSL_HandShake(pair.ToClient.Take(pair.ToClient.Size()));
        FAIL() << "client accepted an untrusted server";
    } catch (const EIdException& e) {
        EXPECT_EQ(e.Message(), "SSL library internal error.");
    }
    ASSERT_FALSE(pair.ToServer.Empty()); // the alert
    EXPECT_THROW(pair.ServerPeer.FeedHandshake(pair.ToServer.Take(pair.ToServer.Size())), EIdException);
}

TEST(OpenSSLMemoryMode, TalksToSServerThroughARelay) {
    WYN_REQUIRE_FIXTURES();
    test::TSServer server({});
    ASSERT_TRUE(server.Started()) << server.Log();
    TIdIOHandlerStack relay;
    relay.SetHost("127.0.0.1");
    relay.SetPort(TIdPort(server.Port()));
    relay.SetConnectTimeout(5000);
    relay.Open();

    TIdSSLIOHandlerSocketOpenSSL client;
    test::TrustFixtureRoot(client.SSLOptions());
    client.PrepareContext();
    TIdSSLSocket session(&client);
    session.SetIO(true);
    session.SetSSLContext(client.SSLContext());
    session.SetHostName("localhost");
    session.OnSSLIO_HandShake = [&](TObject*, const TIdBytes& b) { relay.Write(b); };
    session.OnSSLIO_Write = [&](TObject*, const TIdBytes& b) { relay.Write(b); };
    TReceived got;
    session.OnSSLIO_Read = [&](TObject*, const TIdBytes& b) { AppendBytes(got.Data, b); };
    session.Connect(Id_INVALID_SOCKET);

    std::mt19937 gen(99);
    std::uniform_int_distribution<size_t> split(1, 64);
    // Whatever the socket brings goes into the session in random small pieces.
    auto pumpOnce = [&] {
        if (!relay.CheckForDataOnSource(5000)) return false;
        TIdBytes all;
        relay.InputBuffer().ExtractToBytes(all, -1, false);
        for (size_t pos = 0; pos < all.size();) {
            size_t n = std::min(all.size() - pos, split(gen));
            TIdBytes chunk(all.begin() + std::ptrdiff_t(pos), all.begin() + std::ptrdiff_t(pos + n));
            pos += n;
            if (!session.IOSSL_HandShake())
                session.DoIOSSL_HandShake(chunk);
            else
                TMemoryPair::Read(session, chunk, got);
        }
        return true;
    };
    while (!session.IOSSL_HandShake())
        ASSERT_TRUE(pumpOnce());
    TIdBytes line = ToBytes("through the relay\n");
    session.Send(line, 0, int(line.size()));
    while (BytesToString(got.Data).find('\n') == std::string::npos)
        ASSERT_TRUE(pumpOnce());
    EXPECT_EQ(BytesToString(got.Data), "yaler eht hguorht\n");
    EXPECT_EQ(got.Closed, 0u);
    relay.Close();
}

} // namespace
} // namespace wyn
