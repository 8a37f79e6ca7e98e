// The TCP server on the completion-port engine over TLS: the IO scheduler, the OpenSSL server IO
// handler, and loopback clients (openssl s_client, Python's ssl module, and an in-process memory-mode
// client that chooses how its bytes are cut into segments).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "OpenSSLHandlerTestSupport.h"
#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSchedulerOfThread.h"
#include "platform/net/IdStack.h"
#include "support/ExceptionMessage.h"
#include "support/TestSupport.h"
#include "transport/wynIndy_IOHandler_IO_Server_OpenSSL.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {
namespace {

using test::CertFixtures;

using test::ThreadsNow;

int Connect(int aPort) {
    const int fd = test::ConnectLoopback(aPort);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// True when the peer closes (or resets) the connection within aTimeoutMs without sending a byte.
bool ClosedWithoutAWord(int fd, int aTimeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, aTimeoutMs) <= 0) return false;
    char c;
    const ssize_t n = read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// What the connection handlers of one server saw: data signals (ExecuteTask calls), raw receives with
// the signal they belong to, and the signal during which the handshake completed.
struct TProbe {
    std::mutex Lock;
    std::atomic<int> Signals{0};
    std::atomic<int> Handled{0};          // signals whose handling has ended
    std::atomic<int> HandshakeSignals{0}; // signals that began before the handshake was done
    std::atomic<int> HandshakeDoneIn{0};
    std::atomic<int> Current{0};
    std::atomic<bool> FailAccept{false};
    std::vector<std::pair<int, int>> Reads; // (signal, receive result)
    std::vector<int> TaskRuns;              // the signal of each task run that had data
};

class TProbeHandler : public TwynIndy_IOHandler_IO_OpenSSL_IOCP {
public:
    TProbeHandler(TIdYarn* AYarn, TProbe& AProbe)
        : TwynIndy_IOHandler_IO_OpenSSL_IOCP(nullptr, AYarn), P(AProbe) {}

    bool ExecuteTask() override {
        const int signal = ++P.Signals;
        P.Current = signal;
        const bool before = SSL_HandShake();
        if (!before) ++P.HandshakeSignals;
        const bool result = TwynIndy_IOHandler_IO_OpenSSL_IOCP::ExecuteTask();
        if (!before && SSL_HandShake()) P.HandshakeDoneIn = signal;
        ++P.Handled;
        return result;
    }
    bool Accept() override { return !P.FailAccept && TwynIndy_IOHandler_IO_OpenSSL_IOCP::Accept(); }

protected:
    int ReceiveRaw(TIdBytes& ABuffer) override {
        const int n = TwynIndy_IOHandler_IO_OpenSSL_IOCP::ReceiveRaw(ABuffer);
        std::lock_guard<std::mutex> lock(P.Lock);
        P.Reads.emplace_back(P.Current.load(), n);
        return n;
    }

private:
    TProbe& P;
};

class TProbeServerHandler : public TwynIdServerIOHandlerOpenSSLIOCP {
public:
    TProbe Probe;
    TwynIndy_IOHandler_IO* CreateIOHandler(TIdYarn* AYarn) override {
        auto* handler = new TProbeHandler(AYarn, Probe);
        handler->Listen(FServer, nullptr);
        return handler;
    }
};

// A TLS server on the engine whose OnExecute echoes what the signal brought. A message ending in
// "bye\n" ends the connection after its echo; "BIG\n" is answered with BigSize bytes of a pattern and
// the connection ends.
struct TTLSServer {
    TIdTCPServer Server;
    TwynIdSchedulerOfIO Scheduler;
    TProbeServerHandler Handler;
    std::atomic<int> Connects{0}, Disconnects{0}, Faults{0};
    std::mutex Lock;
    std::string ALPN;
    size_t BigSize = 16u << 20;
    std::atomic<bool> SkipOnce{false}; // the next task run reads nothing

    explicit TTLSServer(int aThreads = 2) {
        TIdSocketHandle* b = Server.Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        b->SetPort(0);
        Server.ListenQueue = 1024;
        test::ServeFixtureLeaf(Handler.SSLOptions());
        Handler.SetThreads(aThreads);
        Handler.OnALPNSelect = [](TObject*, TStringList& aProtocols, std::string& aProtocol) {
            if (aProtocols.IndexOf("h2") >= 0) aProtocol = "h2";
        };
        Server.SetIOHandler(&Handler);
        Server.SetScheduler(&Scheduler);
        Server.OnConnect = [this](TIdContext* AContext) {
            ++Connects;
            auto* tls = dynamic_cast<TwynIndy_IOHandler_IO_OpenSSL*>(AContext->Connection()->IOHandler());
            std::lock_guard<std::mutex> lock(Lock);
            ALPN = tls ? tls->GetALPNProtocol() : "not a TLS handler";
        };
        Server.OnDisconnect = [this](TIdContext*) { ++Disconnects; };
        Server.OnException = [this](TIdContext*, const std::exception& E) {
            if (!IdIsSilentException(E)) ++Faults;
        };
        Server.OnExecute = [this](TIdContext* AContext) {
            if (SkipOnce.exchange(false)) return;
            TIdIOHandler* io = AContext->Connection()->IOHandler();
            io->CheckForDataOnSource(0);
            TIdBytes got;
            io->InputBuffer().ExtractToBytes(got, -1, false);
            if (got.empty()) return;
            {
                std::lock_guard<std::mutex> lock(Handler.Probe.Lock);
                Handler.Probe.TaskRuns.push_back(Handler.Probe.Current.load());
            }
            const std::string text(got.begin(), got.end());
            if (text == "BIG\n") {
                TIdBytes big(BigSize);
                for (size_t i = 0; i < big.size(); ++i)
                    big[i] = uint8_t(i % 251);
                io->Write(big);
                AContext->Connection()->Disconnect();
                return;
            }
            io->Write(got);
            if (text.size() >= 4 && text.compare(text.size() - 4, 4, "bye\n") == 0)
                AContext->Connection()->Disconnect();
        };
    }
    ~TTLSServer() { Server.SetActive(false); }
    int Port() { return Server.Bindings().Items(0)->Port(); }
    std::string Alpn() {
        std::lock_guard<std::mutex> lock(Lock);
        return ALPN;
    }
};

// A TLS client in memory mode over a raw socket: the test decides how its records are cut into
// writes, and waits for the server's signals in between.
class TRawTLSClient {
public:
    explicit TRawTLSClient(int aPort) : Fd(Connect(aPort)) {
        test::TrustFixtureRoot(Context.SSLOptions());
        Context.PrepareContext();
        Session = std::make_unique<TIdSSLSocket>(&Context);
        Session->SetIO(true);
        Session->SetSSLContext(Context.SSLContext());
        Session->SetHostName("localhost");
        Session->OnSSLIO_HandShake = [this](TObject*, const TIdBytes& b) { AppendBytes(Out, b); };
        Session->OnSSLIO_Write = [this](TObject*, const TIdBytes& b) { AppendBytes(Out, b); };
        Session->OnSSLIO_Read = [this](TObject*, const TIdBytes& b) { AppendBytes(Plain, b); };
        Session->Connect(Id_INVALID_SOCKET);
    }
    ~TRawTLSClient() {
        Session.reset();
        if (Fd >= 0) close(Fd);
    }

    TIdBytes TakeOut() {
        TIdBytes b;
        b.swap(Out);
        return b;
    }
    // Writes aBytes in pieces of aSplit() bytes; after each piece aAfter() (a wait for the server).
    void WriteInPieces(const TIdBytes& aBytes, const std::function<size_t()>& aSplit,
                       const std::function<void()>& aAfter) {
        for (size_t pos = 0; pos < aBytes.size();) {
            const size_t n = std::min(aSplit(), aBytes.size() - pos);
            ASSERT_EQ(write(Fd, aBytes.data() + pos, n), ssize_t(n));
            pos += n;
            aAfter();
        }
    }
    void WriteAll(const TIdBytes& aBytes) {
        ASSERT_EQ(write(Fd, aBytes.data(), aBytes.size()), ssize_t(aBytes.size()));
    }
    // Reads what the server sends (up to aTimeoutMs for each piece) and feeds the session until
    // aDone() holds; false when the server closed or went silent first.
    bool ReadUntil(const std::function<bool()>& aDone, int aTimeoutMs = 10000) {
        while (!aDone()) {
            pollfd p{Fd, POLLIN, 0};
            if (poll(&p, 1, aTimeoutMs) <= 0) return false;
            TIdBytes chunk(65536);
            const ssize_t n = read(Fd, chunk.data(), chunk.size());
            if (n <= 0) return false;
            chunk.resize(size_t(n));
            if (!Session->IOSSL_HandShake()) {
                Session->DoIOSSL_HandShake(chunk);
            } else {
                const int got = Session->Recv(chunk);
                if (got > 0) AppendBytes(Plain, chunk, 0, size_t(got));
                if (got == 0) return aDone();
            }
        }
        return true;
    }
    // The encrypted records of aText.
    TIdBytes Encrypt(const TIdBytes& aText) {
        Session->Send(aText, 0, int(aText.size()));
        return TakeOut();
    }

    int Fd;
    TIdSSLIOHandlerSocketOpenSSL Context;
    std::unique_ptr<TIdSSLSocket> Session;
    TIdBytes Out, Plain;
};

TIdBytes Text(const std::string& s) {
    return TIdBytes(s.begin(), s.end());
}

TEST(IOServerHandlerOpenSSL, EchoesForSClientWithH2ChosenByALPN) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    EXPECT_EQ(server.Server.ListenerThreadCount(), 0);
    auto r =
        test::RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                          "-CAfile", CertFixtures().RootCert, "-verify_return_error", "-servername",
                          "localhost", "-alpn", "h2,http/1.1", "-ign_eof"},
                         "hello over tls\nbye\n", std::chrono::seconds(30));
    EXPECT_NE(r.Output.find("ALPN protocol: h2"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("Verify return code: 0 (ok)"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("hello over tls\n"), std::string::npos) << r.Output;
    EXPECT_TRUE(test::WaitUntil([&] { return server.Disconnects.load() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(server.Alpn(), "h2");
    EXPECT_EQ(server.Faults.load(), 0);
}

TEST(IOServerHandlerOpenSSL, EchoesForPythonSslClients) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    auto r = test::RunCommand({test::SystemPython(), test::PeersDir() + "/tcp_server_clients.py", "echo",
                               "--port", std::to_string(server.Port()), "--clients", "5", "--rounds", "4",
                               "--size", "20000", "--tls", CertFixtures().RootCert},
                              {}, std::chrono::seconds(60));
    EXPECT_NE(r.Output.find("ECHO ok=5 failed=0"), std::string::npos) << r.Output;
    EXPECT_TRUE(test::WaitUntil([&] { return server.Disconnects.load() == 5; }, std::chrono::seconds(10)))
        << server.Disconnects.load();
    // Python offered no ALPN: nothing was agreed.
    EXPECT_EQ(server.Alpn(), "");
    EXPECT_EQ(server.Faults.load(), 0);
}

struct TSplitCase {
    const char* Name;
    uint32_t Seed; // 0: one byte at a time
};
void PrintTo(const TSplitCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class IOServerHandlerOpenSSLSplits : public ::testing::TestWithParam<TSplitCase> {};

// The client's flights arrive in many segments, each one a signal of its own; the handshake completes
// over them, and the data that travels with the last handshake message comes out in that signal.
TEST_P(IOServerHandlerOpenSSLSplits, HandshakeCompletesOverManySignalsAndKeepsDataWithTheLastFlight) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    TProbe& probe = server.Handler.Probe;
    TRawTLSClient client(server.Port());
    ASSERT_GE(client.Fd, 0);

    std::mt19937 gen(GetParam().Seed);
    auto split = [&]() -> size_t {
        return GetParam().Seed == 0 ? 1 : std::uniform_int_distribution<size_t>(1, 97)(gen);
    };
    // Each piece is one signal: the next goes only once the server has handled the last.
    int seen = 0;
    auto afterPiece = [&] {
        // A short poll: the one-byte case waits once per byte.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (probe.Handled.load() <= seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_GT(probe.Handled.load(), seen) << "the server took no signal for the piece";
        seen = probe.Handled.load();
    };
    const TIdBytes hello = client.TakeOut();
    ASSERT_FALSE(hello.empty());
    client.WriteInPieces(hello, split, afterPiece);
    const int helloPieces = seen;
    EXPECT_GT(helloPieces, 1);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Session->IOSSL_HandShake(); })) << "no server flight";
    EXPECT_EQ(probe.HandshakeDoneIn.load(), 0) << "done before the client's last flight";

    // The client's last flight and its first data in one segment.
    TIdBytes last = client.TakeOut();
    ASSERT_FALSE(last.empty());
    AppendBytes(last, client.Encrypt(Text("first words\n")));
    client.WriteAll(last);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Plain.size() >= 12; }));
    EXPECT_EQ(std::string(client.Plain.begin(), client.Plain.end()), "first words\n");
    EXPECT_GT(probe.HandshakeSignals.load(), helloPieces - 1);
    {
        std::lock_guard<std::mutex> lock(probe.Lock);
        ASSERT_FALSE(probe.TaskRuns.empty());
        EXPECT_EQ(probe.TaskRuns.front(), probe.HandshakeDoneIn.load())
            << "the data did not come out in the signal that completed the handshake";
    }

    // Application records cut at random: a piece that completes no record is "nothing yet", never
    // the end of the connection.
    client.Plain.clear();
    const TIdBytes records = client.Encrypt(Text(std::string(3000, 'r') + "bye\n"));
    std::mt19937 recordGen(GetParam().Seed + 1);
    client.WriteInPieces(
        records, [&] { return std::uniform_int_distribution<size_t>(1, 97)(recordGen); }, afterPiece);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Plain.size() >= 3004; }));
    EXPECT_EQ(std::string(client.Plain.begin(), client.Plain.end()), std::string(3000, 'r') + "bye\n");
    EXPECT_TRUE(test::WaitUntil([&] { return server.Disconnects.load() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(server.Faults.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Splits, IOServerHandlerOpenSSLSplits,
                         ::testing::Values(TSplitCase{"OneByteAtATime", 0}, TSplitCase{"RandomChunks", 7},
                                           TSplitCase{"OtherRandomChunks", 1234}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Exactly 8192 bytes in the socket when the handshake's last flight is read: the reads take 4096 and
// 4096, the third finds nothing and ends the signal; the rest of the data comes with the next one.
TEST(IOServerHandlerOpenSSL, ReadsOfWholeChunksEndAtTheWouldBlockAndGoOnNextSignal) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    TProbe& probe = server.Handler.Probe;
    TRawTLSClient client(server.Port());
    ASSERT_GE(client.Fd, 0);
    client.WriteAll(client.TakeOut());
    ASSERT_TRUE(client.ReadUntil([&] { return client.Session->IOSSL_HandShake(); }));

    std::string message(20000, 'm');
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = char('a' + i % 26);
    TIdBytes stream = client.TakeOut();
    AppendBytes(stream, client.Encrypt(Text(message)));
    ASSERT_GT(stream.size(), 8192u);
    const TIdBytes head(stream.begin(), stream.begin() + 8192), tail(stream.begin() + 8192, stream.end());
    client.WriteAll(head);
    ASSERT_TRUE(test::WaitUntil([&] { return probe.HandshakeDoneIn.load() > 0; }, std::chrono::seconds(10)));
    const int signal = probe.HandshakeDoneIn.load();
    {
        std::lock_guard<std::mutex> lock(probe.Lock);
        std::vector<int> reads;
        for (auto& [s, n] : probe.Reads)
            if (s == signal) reads.push_back(n);
        EXPECT_EQ(reads, (std::vector<int>{4096, 4096, -1}));
    }
    // The first record is still incomplete: it completes, and is echoed, with the next signal.
    client.WriteAll(tail);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Plain.size() >= message.size(); }));
    EXPECT_EQ(std::string(client.Plain.begin(), client.Plain.end()), message);
    EXPECT_GT(probe.Signals.load(), signal);
    EXPECT_EQ(server.Faults.load(), 0);
}

// Data that the task left unread is still there, in front, when more arrives in the same signal.
TEST(IOServerHandlerOpenSSL, DataLeftUnreadStaysInFrontOfWhatFollows) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    TRawTLSClient client(server.Port());
    ASSERT_GE(client.Fd, 0);
    client.WriteAll(client.TakeOut());
    ASSERT_TRUE(client.ReadUntil([&] { return client.Session->IOSSL_HandShake(); }));
    // The last flight, a short record that completes in the first 4096 bytes (the task runs for it and
    // reads nothing), and a long one that completes in a later chunk of the same signal.
    TIdBytes stream = client.TakeOut();
    AppendBytes(stream, client.Encrypt(Text("first|")));
    const std::string second(9000, 's');
    AppendBytes(stream, client.Encrypt(Text(second)));
    server.SkipOnce = true;
    client.WriteAll(stream);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Plain.size() >= 6 + second.size(); }));
    EXPECT_EQ(std::string(client.Plain.begin(), client.Plain.end()), "first|" + second);
    EXPECT_FALSE(server.SkipOnce.load());
}

// A TLS client that finished its handshake, for the tests that need one quickly.
std::unique_ptr<TRawTLSClient> HandshakenClient(int aPort) {
    auto client = std::make_unique<TRawTLSClient>(aPort);
    if (client->Fd < 0) return nullptr;
    client->WriteAll(client->TakeOut());
    if (!client->ReadUntil([&] { return client->Session->IOSSL_HandShake(); })) return nullptr;
    client->WriteAll(client->TakeOut());
    return client;
}

bool Echoes(TRawTLSClient& aClient, const std::string& aText) {
    aClient.Plain.clear();
    aClient.WriteAll(aClient.Encrypt(Text(aText)));
    return aClient.ReadUntil([&] { return aClient.Plain.size() >= aText.size(); }) &&
           std::string(aClient.Plain.begin(), aClient.Plain.end()) == aText;
}

TEST(IOServerHandlerOpenSSL, ASecondClientOverTheLimitIsClosedAtOnceAndTheFirstGoesOn) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.MaxConnections = 1;
    server.Server.SetActive(true);
    auto first = HandshakenClient(server.Port());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(Echoes(*first, "one\n"));
    int second = Connect(server.Port());
    ASSERT_GE(second, 0);
    // Closed without a byte of TLS: its socket went with the undone setup.
    EXPECT_TRUE(ClosedWithoutAWord(second, 5000));
    close(second);
    EXPECT_TRUE(Echoes(*first, "still here\n"));
    EXPECT_EQ(server.Server.Contexts()->Count(), 1);
}

TEST(IOServerHandlerOpenSSL, AFailedSetupClosesTheSocketAndLeavesNothingBehind) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    server.Handler.Probe.FailAccept = true;
    int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWithoutAWord(fd, 5000));
    close(fd);
    // The socket closes first, the yarn goes right after it.
    EXPECT_TRUE(
        test::WaitUntil([&] { return server.Scheduler.ActiveYarnCount() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(server.Server.Contexts()->Count(), 0);
    // The engine goes on accepting.
    server.Handler.Probe.FailAccept = false;
    auto client = HandshakenClient(server.Port());
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(Echoes(*client, "after the failure\n"));
}

TEST(IOServerHandlerOpenSSL, SettingsAndRefusals) {
    TwynIdServerIOHandlerOpenSSLIOCP handler;
    EXPECT_EQ(handler.Threads(), int(std::thread::hardware_concurrency()) * 2);
    EXPECT_EQ(handler.TimeOut(), 10000);
    EXPECT_EQ(handler.AcceptExMultiplier(), 1);
    handler.SetTimeOut(-5);
    handler.SetAcceptExMultiplier(-1);
    EXPECT_EQ(handler.TimeOut(), 10000);
    EXPECT_EQ(handler.AcceptExMultiplier(), 1);
    TIdSchedulerOfThreadDefault threads;
    EXPECT_EQ(test::MessageOf<EIdException>([&] { handler.SetScheduler(&threads); }),
              "Scheduler not a IO scheduler");
    struct TDerived : TwynIdSchedulerOfIO {};
    TDerived derived;
    handler.SetScheduler(&derived);
    handler.SetScheduler(nullptr);

    // Without Listen no engine and no thread.
    const int before = ThreadsNow();
    {
        TwynIdServerIOHandlerOpenSSLIOCP idle;
        idle.SetServer(nullptr);
        idle.StopListening();
        idle.Shutdown();
        EXPECT_EQ(idle.EngineIfAny(), nullptr);
        EXPECT_EQ(ThreadsNow(), before);
    }
}

TEST(IOServerHandlerOpenSSL, ThreadsZeroRunsTwiceTheProcessorsAtMostSixtyFour) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server(0);
    server.Server.SetActive(true);
    ASSERT_NE(server.Handler.EngineIfAny(), nullptr);
    EXPECT_EQ(server.Handler.EngineIfAny()->Threads(),
              std::min(64, int(std::thread::hardware_concurrency()) * 2));
    auto client = HandshakenClient(server.Port());
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(Echoes(*client, "many workers\n"));
}

// A stop with established TLS connections ends them all (their sessions share the context that the
// stop frees), and the server starts again on the same port.
TEST(IOServerHandlerOpenSSL, StopsWithTLSConnectionsOpenAndStartsAgain) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    std::vector<std::unique_ptr<TRawTLSClient>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(HandshakenClient(server.Port()));
        ASSERT_NE(idle.back(), nullptr);
        ASSERT_TRUE(Echoes(*idle.back(), "hi\n"));
    }
    server.Server.SetActive(false);
    EXPECT_EQ(server.Scheduler.ActiveYarnCount(), 0);
    for (auto& c : idle) {
        c->Plain.clear();
        // Nothing more comes: the connection ends (the server may say goodbye first).
        EXPECT_FALSE(c->ReadUntil([&] { return !c->Plain.empty(); }, 5000));
        pollfd p{c->Fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1);
        char b;
        EXPECT_LE(read(c->Fd, &b, 1), 0);
    }
    const int port = server.Port();
    server.Server.Bindings().Items(0)->SetPort(TIdPort(port));
    server.Server.SetActive(true);
    auto again = HandshakenClient(port);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Echoes(*again, "once more\n"));
    EXPECT_EQ(server.Faults.load(), 0);
}

TEST(IOServerHandlerOpenSSL, ServesFiveHundredTLSClientsAtOnce) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server(4);
    server.Server.SetActive(true);
    auto r = test::RunCommand({test::SystemPython(), test::PeersDir() + "/tcp_server_clients.py", "echo",
                               "--port", std::to_string(server.Port()), "--clients", "500", "--rounds", "2",
                               "--size", "200", "--tls", CertFixtures().RootCert},
                              {}, std::chrono::seconds(240));
    EXPECT_NE(r.Output.find("CONNECTED 500"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("ECHO ok=500 failed=0"), std::string::npos) << r.Output;
    EXPECT_TRUE(test::WaitUntil([&] { return server.Disconnects.load() == 500; }, std::chrono::seconds(30)))
        << server.Disconnects.load();
    EXPECT_EQ(server.Faults.load(), 0);
}

TEST(IOServerHandlerOpenSSL, ASixteenMebibyteAnswerReachesASlowReaderWhole) {
    WYN_REQUIRE_FIXTURES();
    TTLSServer server;
    server.Server.SetActive(true);
    auto r = test::RunCommand({test::SystemPython(), test::PeersDir() + "/tcp_server_clients.py", "slow",
                               "--port", std::to_string(server.Port()), "--size",
                               std::to_string(server.BigSize), "--tls", CertFixtures().RootCert},
                              {}, std::chrono::seconds(120));
    EXPECT_NE(r.Output.find("SLOW bytes=" + std::to_string(server.BigSize) + " intact=yes"),
              std::string::npos)
        << r.Output;
    EXPECT_EQ(server.Faults.load(), 0);
}

} // namespace
} // namespace wyn
