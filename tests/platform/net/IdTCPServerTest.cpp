// The TCP server with its schedulers, against clients on 127.0.0.1 and ::1: Python asyncio clients
// (tests/peers/tcp_server_clients.py) and the pack's own TCP client.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIntercept.h"
#include "platform/net/IdSchedulerOfThread.h"
#include "platform/net/IdServerIOHandlerStack.h"
#include "platform/net/IdStack.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/rtl/Threads.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose system name begins with APrefix (sanitizers add threads of their own,
// so a plain count would not do).
int ThreadsNamed(const std::string& APrefix) {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::string name = test::ReadFileBytes(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (name.rfind(APrefix, 0) == 0) ++count;
        }
        closedir(dir);
    }
    return count;
}

// No thread of that name is left. A thread that was joined can still be listed in /proc for a moment
// after the join returned (the kernel releases its task entry a little later), so the count may take
// that long to reach zero; a thread left running would stay.
bool NoThreadsNamed(const std::string& APrefix) {
    return test::WaitUntil([&] { return ThreadsNamed(APrefix) == 0; }, std::chrono::milliseconds(500));
}

test::CommandResult RunClients(const std::vector<std::string>& AArgs,
                               std::chrono::milliseconds ATimeout = std::chrono::seconds(120)) {
    std::vector<std::string> argv{test::SystemPython(), test::PeersDir() + "/tcp_server_clients.py"};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    return test::RunCommand(argv, {}, ATimeout);
}

std::unique_ptr<test::PeerProcess> StartClients(const std::vector<std::string>& AArgs) {
    std::vector<std::string> argv{test::SystemPython(), test::PeersDir() + "/tcp_server_clients.py"};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    return std::make_unique<test::PeerProcess>(argv);
}

// The servers and schedulers of these tests live on the heap: one on the stack takes the address of
// an earlier test's, and the thread checker, which sees no end of a std::mutex, then takes the mutexes
// of two tests for the same and reports a lock-order inversion between them when the whole binary runs
// in one process.
template <class T> TOwned<T> OnHeap() {
    return TOwned<T>(new T());
}

// A server on 127.0.0.1 with a port the system chooses, named AName, freed the component way (its
// stop runs before its members go).
struct TLoopbackServer {
    TOwned<TIdTCPServer> Owned;
    TIdTCPServer& Server;
    explicit TLoopbackServer(const std::string& AName = "TestServer")
        : Owned(new TIdTCPServer(nullptr)), Server(*Owned) {
        Server.SetName(AName);
        TIdSocketHandle* b = Server.Bindings().Add();
        b->SetIP("127.0.0.1");
    }
    std::string Port(int AIndex = 0) { return std::to_string(Server.Bindings().Items(AIndex)->Port()); }
};

void EchoWhatArrives(TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    TIdBytes buffer;
    io->ReadBytes(buffer, -1, false);
    io->Write(buffer);
}

// --- Echo under both schedulers ------------------------------------------------------------------

enum class TSchedulerKind { ThreadPerConnection, Pool };

class TCPServerEcho : public ::testing::TestWithParam<TSchedulerKind> {};

TEST_P(TCPServerEcho, FiveHundredConcurrentClientsGetEveryByteBack) {
    auto poolHeld = OnHeap<TIdSchedulerOfThreadPool>();
    TIdSchedulerOfThreadPool& pool = *poolHeld;
    pool.SetName("EchoSrvPool");
    pool.SetPoolSize(20);
    {
        TLoopbackServer s("EchoSrv");
        if (GetParam() == TSchedulerKind::Pool) s.Server.SetScheduler(&pool);
        // A burst of connects overflows the default backlog of 15; the system then retries them after
        // a second or more, which only slows the test down.
        s.Server.ListenQueue = 128;
        std::atomic<int> live{0}, peak{0}, faults{0};
        s.Server.OnConnect = [&](TIdContext*) {
            int now = ++live;
            for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
            }
        };
        s.Server.OnDisconnect = [&](TIdContext*) { --live; };
        s.Server.OnExecute = EchoWhatArrives;
        s.Server.OnException = [&](TIdContext*, const std::exception& E) {
            if (!IdIsSilentException(E)) ++faults;
        };
        s.Server.SetActive(true);
        auto r =
            RunClients({"echo", "--port", s.Port(), "--clients", "500", "--rounds", "4", "--size", "1500"});
        EXPECT_NE(r.Output.find("CONNECTED 500"), std::string::npos) << r.Output;
        EXPECT_NE(r.Output.find("ECHO ok=500 failed=0"), std::string::npos) << r.Output;
        EXPECT_EQ(peak.load(), 500);
        EXPECT_TRUE(test::WaitUntil([&] { return live.load() == 0; }, 10s));
        EXPECT_EQ(faults.load(), 0);
        if (GetParam() == TSchedulerKind::Pool) {
            // Finished threads wait for the next connection, up to the pool's size.
            EXPECT_EQ(pool.IdleThreadCount(), 20);
            auto again = RunClients({"echo", "--port", s.Port(), "--clients", "10"});
            EXPECT_NE(again.Output.find("ECHO ok=10 failed=0"), std::string::npos) << again.Output;
        }
        s.Server.SetActive(false);
        EXPECT_EQ(pool.ThreadCount(), 0);
    }
    EXPECT_TRUE(NoThreadsNamed("EchoSrv")) << ThreadsNamed("EchoSrv");
}

INSTANTIATE_TEST_SUITE_P(Schedulers, TCPServerEcho,
                         ::testing::Values(TSchedulerKind::ThreadPerConnection, TSchedulerKind::Pool),
                         [](const auto& AInfo) {
                             return AInfo.param == TSchedulerKind::Pool ? "ThreadPool"
                                                                        : "ThreadPerConnection";
                         });

// --- Stop ----------------------------------------------------------------------------------------

TEST(TCPServer, StopWakesBlockedReadersAndJoinsEveryThreadInTime) {
    TLoopbackServer s("EchoServerWithALongName");
    s.Server.TerminateWaitTime = 3000;
    s.Server.ListenQueue = 128;
    std::mutex lock;
    std::string fullName, osName;
    std::atomic<int> connected{0};
    s.Server.OnConnect = [&](TIdContext*) {
        std::lock_guard<std::mutex> guard(lock);
        fullName = TThread::CurrentThreadName();
        osName = TThread::CurrentOSThreadName();
        ++connected;
    };
    s.Server.OnExecute = EchoWhatArrives;
    s.Server.SetActive(true);
    EXPECT_EQ(s.Server.ListenerThreadCount(), 1);
    auto clients = StartClients({"hold", "--port", s.Port(), "--clients", "50"});
    ASSERT_TRUE(clients->WaitForLog("HELD 50")) << clients->Log();
    ASSERT_TRUE(test::WaitUntil([&] { return connected.load() == 50; }, 10s));
    EXPECT_EQ(ThreadsNamed("EchoServerWithA"), 51); // 50 connections and the listener

    auto start = std::chrono::steady_clock::now();
    s.Server.SetActive(false);
    auto took = std::chrono::steady_clock::now() - start;
    // Every reader was blocked without a time-out: only the shutdown of its socket ends it.
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(s.Server.Active());
    EXPECT_EQ(s.Server.Contexts()->Count(), 0);
    EXPECT_EQ(s.Server.ListenerThreadCount(), 0);
    EXPECT_TRUE(NoThreadsNamed("EchoServerWithA")) << ThreadsNamed("EchoServerWithA");
    EXPECT_TRUE(clients->WaitForLog("RELEASED 50")) << clients->Log();
    // The full name is kept; the system holds its first 15 bytes.
    EXPECT_EQ(fullName, "EchoServerWithALongNameScheduler User");
    EXPECT_EQ(osName, fullName.substr(0, 15));
}

TEST(TCPServer, StopFromAConnectionsOwnThreadEndsThatThreadAfterItsHandler) {
    {
        TLoopbackServer s("SelfStop");
        std::atomic<bool> stopped{false};
        s.Server.OnExecute = [&](TIdContext* AContext) {
            TIdIOHandler* io = AContext->Connection()->IOHandler();
            io->ReadLn();
            s.Server.SetActive(false);
            // The stopping connection itself can still answer.
            io->WriteLn("stopped");
            stopped = true;
        };
        s.Server.SetActive(true);
        TIdTCPClient client;
        client.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
        client.IOHandler()->WriteLn("stop");
        ASSERT_TRUE(test::WaitUntil([&] { return stopped.load(); }, 10s));
        EXPECT_FALSE(s.Server.Active());
        // The answer, then the end of the stream: the thread ended after its handler returned.
        client.IOHandler()->SetReadTimeout(5000);
        EXPECT_EQ(client.IOHandler()->ReadLn(), "stopped");
        EXPECT_THROW(client.IOHandler()->ReadLn(), EIdConnClosedGracefully);
    }
    // Freeing the server joined the thread that stopped it.
    EXPECT_TRUE(NoThreadsNamed("SelfStop")) << ThreadsNamed("SelfStop");
}

TEST(TCPServer, AHandlerThatOutlastsTerminateWaitTimeIsReportedAndStillJoined) {
    {
        TLoopbackServer s("SlowStop");
        s.Server.TerminateWaitTime = 100;
        std::atomic<bool> busy{false};
        s.Server.OnExecute = [&](TIdContext* AContext) {
            AContext->Connection()->IOHandler()->ReadLn();
            busy = true;
            // Busy with something else than the socket, so the stop's shutdown does not end it.
            std::this_thread::sleep_for(600ms);
        };
        s.Server.SetActive(true);
        TIdTCPClient client;
        client.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
        client.IOHandler()->WriteLn("work");
        ASSERT_TRUE(test::WaitUntil([&] { return busy.load(); }, 10s));
        EXPECT_THROW(s.Server.SetActive(false), EIdTerminateThreadTimeout);
        EXPECT_FALSE(s.Server.Active());
        EXPECT_EQ(ThreadsNamed("SlowStop"), 1); // the busy connection; the listener is gone
    }
    // Freeing the server waited for the thread and joined it.
    EXPECT_TRUE(NoThreadsNamed("SlowStop")) << ThreadsNamed("SlowStop");
}

TEST(TCPServer, RestartsOnTheSamePortAtOnce) {
    TLoopbackServer s;
    s.Server.OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* io = AContext->Connection()->IOHandler();
        io->WriteLn("hello " + io->ReadLn());
        // The server closes first, so its side of the connection waits in TIME_WAIT.
        AContext->Connection()->Disconnect();
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_THROW(s.Server.SetActive(true));
        TIdTCPClient client;
        client.SetReadTimeout(5000);
        client.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
        client.IOHandler()->WriteLn("again");
        EXPECT_EQ(client.IOHandler()->ReadLn(), "hello again");
        EXPECT_THROW(client.IOHandler()->ReadLn(), EIdConnClosedGracefully);
        s.Server.SetActive(false);
    }
}

// --- Bindings and limits -------------------------------------------------------------------------

TEST(TCPServer, DefaultBindingsAnswerOnBothLoopbacksOnOnePort) {
    if (!GStack().SupportsIPv6()) GTEST_SKIP() << "no IPv6 on this machine";
    auto serverHeld = OnHeap<TIdTCPServer>();
    TIdTCPServer& server = *serverHeld;
    server.OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* io = AContext->Connection()->IOHandler();
        TIdSocketHandle* b = AContext->Binding();
        io->WriteLn(io->ReadLn() + " via " + b->IP() + " from " + b->PeerIP());
    };
    std::vector<std::string> bindSteps;
    server.OnBeforeBind = [&](TIdSocketHandle* AHandle) {
        bindSteps.push_back(AHandle->IPVersion() == Id_IPv6 ? "before IPv6" : "before IPv4");
        // The IPv6 listener takes the port the IPv4 one got: both bind, since it is IPv6-only.
        if (AHandle->IPVersion() == Id_IPv6) AHandle->SetPort(server.Bindings().Items(0)->Port());
    };
    server.OnAfterBind = [&](TObject* Sender) { bindSteps.push_back(Sender == &server ? "after" : "?"); };
    server.SetActive(true);
    EXPECT_EQ(bindSteps, (std::vector<std::string>{"before IPv4", "before IPv6", "after"}));
    ASSERT_EQ(server.Bindings().Count(), 2);
    EXPECT_EQ(server.Bindings().Items(0)->IPVersion(), Id_IPv4);
    EXPECT_EQ(server.Bindings().Items(1)->IPVersion(), Id_IPv6);
    EXPECT_EQ(server.Bindings().Items(1)->Port(), server.Bindings().Items(0)->Port());
    struct TCase {
        const char* Host;
        TIdIPVersion Version;
        int Binding;
    } cases[] = {{"127.0.0.1", Id_IPv4, 0}, {"::1", Id_IPv6, 1}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Host);
        TIdTCPClient client;
        client.SetIPVersion(c.Version);
        client.SetReadTimeout(5000);
        client.Connect(c.Host, server.Bindings().Items(c.Binding)->Port());
        client.IOHandler()->WriteLn("ping");
        EXPECT_EQ(client.IOHandler()->ReadLn(), std::string("ping via ") + c.Host + " from " + c.Host);
    }
    server.SetActive(false);
}

class TCountingServer : public TIdTCPServer {
public:
    std::atomic<int> Exceeded{0};
    void DoMaxConnectionsExceeded(TIdIOHandler* AIOHandler) override {
        ++Exceeded;
        AIOHandler->WriteLn("busy");
    }
};

TEST(TCPServer, MaxConnectionsClosesTheSecondClientAtOnceAndKeepsTheFirst) {
    TCountingServer server;
    TIdSocketHandle* b = server.Bindings().Add();
    b->SetIP("127.0.0.1");
    server.MaxConnections = 1;
    server.OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* io = AContext->Connection()->IOHandler();
        io->WriteLn("echo " + io->ReadLn());
    };
    server.SetActive(true);
    TIdPort port = b->Port();
    TIdTCPClient first, second;
    first.SetReadTimeout(5000);
    second.SetReadTimeout(5000);
    first.Connect("127.0.0.1", port);
    first.IOHandler()->WriteLn("a");
    EXPECT_EQ(first.IOHandler()->ReadLn(), "echo a");

    second.Connect("127.0.0.1", port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.IOHandler()->ReadLn(), "busy");
    EXPECT_THROW(second.IOHandler()->ReadLn(), EIdConnClosedGracefully);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(server.Exceeded.load(), 1);
    EXPECT_EQ(server.Contexts()->Count(), 1);

    first.IOHandler()->WriteLn("b");
    EXPECT_EQ(first.IOHandler()->ReadLn(), "echo b");
    server.SetActive(false);
}

TEST(TCPServer, TheServerInterceptGivesEachConnectionItsOwnRecords) {
    test::TempDir dir;
    TIdServerInterceptLogFile log;
    log.SetFilename(dir.File("server.log"));
    log.SetActive(true);
    TLoopbackServer s;
    s.Server.SetIntercept(&log);
    s.Server.OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* io = AContext->Connection()->IOHandler();
        io->WriteLn(io->ReadLn());
    };
    s.Server.SetActive(true);
    std::vector<int> ports;
    for (const char* text : {"first", "second"}) {
        TIdTCPClient client;
        client.SetReadTimeout(5000);
        client.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
        ports.push_back(client.Socket()->Binding()->Port());
        client.IOHandler()->WriteLn(text);
        EXPECT_EQ(client.IOHandler()->ReadLn(), text);
    }
    s.Server.SetActive(false);
    std::string records = test::ReadFileBytes(dir.File("server.log"));
    // One record a line: the peer, "Recv", the time, the data (CR LF shown as <EOL>).
    auto hasRecord = [&](const std::string& APrefix, const std::string& ASuffix) {
        for (size_t at = 0, end; at < records.size(); at = end + 1) {
            end = records.find('\n', at);
            if (end == std::string::npos) end = records.size();
            std::string line = records.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(APrefix, 0) == 0 && line.size() >= ASuffix.size() &&
                line.compare(line.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(hasRecord("127.0.0.1:" + std::to_string(ports[0]) + " Recv ", ": first<EOL>")) << records;
    EXPECT_TRUE(hasRecord("127.0.0.1:" + std::to_string(ports[1]) + " Recv ", ": second<EOL>")) << records;
}

// A task whose thread is stopped before its first step: a connection accepted just as the server stops.
TEST(TCPServer, ATaskWhoseThreadIsStoppedBeforeItRunsIsStillFreed) {
    struct TCountedTask : TIdTask {
        std::atomic<int>* Freed;
        std::atomic<int>* Ran;
        TCountedTask(std::atomic<int>* AFreed, std::atomic<int>* ARan)
            : TIdTask(nullptr), Freed(AFreed), Ran(ARan) {}
        ~TCountedTask() override { ++*Freed; }
        bool Run() override {
            ++*Ran;
            return false;
        }
    };
    for (bool pool : {false, true}) {
        SCOPED_TRACE(pool ? "pool" : "thread per connection");
        std::atomic<int> freed{0}, ran{0};
        {
            std::unique_ptr<TIdSchedulerOfThread> scheduler;
            if (pool)
                scheduler = std::make_unique<TIdSchedulerOfThreadPool>();
            else
                scheduler = std::make_unique<TIdSchedulerOfThreadDefault>();
            scheduler->Init();
            TIdYarn* yarn = scheduler->AcquireYarn();
            static_cast<TIdYarnOfThread*>(yarn)->Thread()->Terminate();
            scheduler->StartYarn(yarn, new TCountedTask(&freed, &ran));
            EXPECT_TRUE(test::WaitUntil([&] { return freed.load() == 1; }, 5s));
            EXPECT_EQ(scheduler->ActiveYarnCount(), 0);
        }
        EXPECT_EQ(freed.load(), 1);
        EXPECT_EQ(ran.load(), 0);
    }
}

TEST(TCPServer, AThreadCapKeepsTheNextConnectionWaitingUntilAThreadIsFree) {
    auto schedulerHeld = OnHeap<TIdSchedulerOfThreadDefault>();
    TIdSchedulerOfThreadDefault& scheduler = *schedulerHeld;
    scheduler.SetMaxThreads(1);
    TLoopbackServer s;
    s.Server.SetScheduler(&scheduler);
    s.Server.OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* io = AContext->Connection()->IOHandler();
        io->WriteLn("echo " + io->ReadLn());
    };
    s.Server.SetActive(true);
    TIdTCPClient first, second;
    first.SetReadTimeout(5000);
    first.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
    first.IOHandler()->WriteLn("a");
    EXPECT_EQ(first.IOHandler()->ReadLn(), "echo a");
    // The second connection waits in the backlog: no thread serves it while the first holds the only one.
    second.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
    second.IOHandler()->WriteLn("b");
    EXPECT_THROW(second.IOHandler()->ReadLn("\n", 300), EIdReadTimeout);
    EXPECT_EQ(scheduler.ActiveYarnCount(), 1);
    first.Disconnect();
    EXPECT_EQ(second.IOHandler()->ReadLn("\n", 5000), "echo b");
    s.Server.SetActive(false);
    s.Server.SetScheduler(nullptr);
}

TEST(TCPServer, RefusesToStartWithoutAnExecuteHandler) {
    auto serverHeld = OnHeap<TIdTCPServer>();
    TIdTCPServer& server = *serverHeld;
    server.Bindings().Add()->SetIP("127.0.0.1");
    EXPECT_THROW(server.SetActive(true), EIdTCPNoOnExecute);
    EXPECT_FALSE(server.Active());
}

// --- Closing: linger and unread bytes ------------------------------------------------------------

// Answers "GET" with ABytes bytes and closes; "hold" keeps the connection reading.
struct TAnsweringServer : TLoopbackServer {
    std::mutex Lock;
    std::vector<int> ResetErrors; // socket errors the server saw, by peer port
    std::vector<int> ResetPorts;
    ~TAnsweringServer() {
        try {
            Server.SetActive(false);
        } catch (...) {
        }
    }
    explicit TAnsweringServer(size_t ABytes) {
        Server.OnExecute = [ABytes](TIdContext* AContext) {
            TIdIOHandler* io = AContext->Connection()->IOHandler();
            if (io->ReadLn() != "GET") return;
            std::string answer(ABytes, 'a');
            for (size_t i = 0; i < answer.size(); i += 4096)
                answer[i] = char('0' + (i / 4096) % 10);
            io->Write(answer);
            AContext->Connection()->Disconnect();
        };
        Server.OnException = [this](TIdContext* AContext, const std::exception& E) {
            if (auto* socketError = dynamic_cast<const EIdSocketError*>(&E)) {
                std::lock_guard<std::mutex> guard(Lock);
                ResetErrors.push_back(socketError->LastError());
                ResetPorts.push_back(AContext->Binding()->PeerPort());
            }
        };
    }
};

struct TExtraCase {
    const char* Name;
    bool LingerZeroClient; // a client of this process connected with LingerState 0 first
    int ExtraBytes;        // sent by the peer after its request, before it reads
};

class TCPServerClose : public ::testing::TestWithParam<TExtraCase> {};

TEST_P(TCPServerClose, PeerReadsTheWholeAnswerThenEndOfStream) {
    const TExtraCase& c = GetParam();
    const size_t answerBytes = 1024 * 1024;
    TAnsweringServer s(answerBytes);
    s.Server.SetActive(true);
    TIdTCPClient lingering;
    if (c.LingerZeroClient) {
        lingering.SetLingerState(0);
        lingering.Connect("127.0.0.1", TIdPort(std::stoi(s.Port())));
        lingering.IOHandler()->WriteLn("hold");
        ASSERT_EQ(GStack().LingerState(), 0);
    }
    auto r = RunClients({"extra", "--port", s.Port(), "--size", std::to_string(c.ExtraBytes)}, 60s);
    EXPECT_NE(r.Output.find("ANSWER " + std::to_string(answerBytes) + " 30616161"), std::string::npos)
        << r.Output;
    EXPECT_NE(r.Output.find("\nEOF"), std::string::npos) << r.Output;

    if (c.LingerZeroClient) {
        // The client socket still takes the process-wide value: its close resets the connection.
        TIdPort clientPort = lingering.Socket()->Binding()->Port();
        lingering.Disconnect();
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(s.Lock);
                return !s.ResetPorts.empty();
            },
            10s));
        std::lock_guard<std::mutex> guard(s.Lock);
        EXPECT_EQ(s.ResetErrors, std::vector<int>{Id_WSAECONNRESET});
        EXPECT_EQ(s.ResetPorts, std::vector<int>{clientPort});
    }
    s.Server.SetActive(false);
    GStack().SetLingerState(IdLingerOff);
}

INSTANTIATE_TEST_SUITE_P(Cases, TCPServerClose,
                         ::testing::Values(TExtraCase{"WhileAClientLingersAtZero", true, 0},
                                           TExtraCase{"AfterExtraBytesFromThePeer", false, 200000},
                                           TExtraCase{"ExtraBytesAndALingeringClient", true, 200000}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// --- IO mode -------------------------------------------------------------------------------------

// Records what the server asks of its IO handler.
class TRecordingIOHandler : public TIdServerIOHandler {
public:
    std::vector<std::string> Calls;
    std::vector<TIdSocketHandle*> Listened;
    void Init() override { Calls.push_back("Init"); }
    void SetScheduler(TIdScheduler* AScheduler) override {
        if (AScheduler) Calls.push_back("SetScheduler " + AScheduler->ClassName());
    }
    void SetServer(TObject* aValue) override {
        TIdServerIOHandler::SetServer(aValue);
        Calls.push_back("SetServer");
    }
    void Listen(TIdSocketHandle* ASocket) override {
        Calls.push_back("Listen");
        Listened.push_back(ASocket);
        // What the engine will rely on: an allocated, listening IO-mode socket outside any read list.
        EXPECT_TRUE(ASocket->IO());
        EXPECT_TRUE(ASocket->HandleAllocated());
        EXPECT_TRUE(ASocket->ReadList().empty());
    }
    void StopListening() override { Calls.push_back("StopListening"); }
    void Shutdown() override { Calls.push_back("Shutdown"); }
};

// The IO scheduler's stand-in, known to the server only by its class name.
class TwynIdSchedulerOfIO : public TIdScheduler {
public:
    TIdYarn* AcquireYarn() override { return nullptr; }
    void StartYarn(TIdYarn*, TIdTask*) override {}
    void TerminateYarn(TIdYarn*) override {}
};

class TDerivedSchedulerOfIO : public TwynIdSchedulerOfIO {};

struct TIOServer {
    TOwned<TIdTCPServer> ServerHeld = OnHeap<TIdTCPServer>();
    TOwned<TRecordingIOHandler> HandlerHeld = OnHeap<TRecordingIOHandler>();
    TIdTCPServer& Server = *ServerHeld;
    TRecordingIOHandler& Handler = *HandlerHeld;
    TIOServer() {
        Server.OnExecute = [](TIdContext*) {};
        Server.SetIOHandler(&Handler);
        for (const char* ip : {"127.0.0.1", "127.0.0.1"})
            Server.Bindings().Add()->SetIP(ip);
    }
    ~TIOServer() {
        try {
            Server.SetActive(false);
        } catch (...) {
        }
        Server.SetIOHandler(nullptr);
    }
};

TEST(TCPServerIOMode, TheIOSchedulerMakesTheServerListenThroughItsHandlerWithoutListenerThreads) {
    TIOServer s;
    auto schedulerHeld = OnHeap<TwynIdSchedulerOfIO>();
    TwynIdSchedulerOfIO& scheduler = *schedulerHeld;
    s.Server.SetScheduler(&scheduler);
    s.Server.SetActive(true);
    EXPECT_EQ(s.Server.ListenerThreadCount(), 0);
    EXPECT_EQ(s.Handler.Calls, (std::vector<std::string>{"SetScheduler TwynIdSchedulerOfIO", "Init",
                                                         "SetScheduler TwynIdSchedulerOfIO", "SetServer",
                                                         "Listen", "Listen"}));
    EXPECT_EQ(s.Handler.Server(), &s.Server);
    ASSERT_EQ(s.Handler.Listened.size(), 2u);
    EXPECT_EQ(s.Handler.Listened[0], s.Server.Bindings().Items(0));
    EXPECT_EQ(s.Handler.Listened[1], s.Server.Bindings().Items(1));
    // The system accepts into the backlog: the binding listens, though nobody accepts here.
    TIdTCPClient client;
    EXPECT_NO_THROW(client.Connect("127.0.0.1", s.Server.Bindings().Items(1)->Port()));
    client.Disconnect();

    s.Handler.Calls.clear();
    s.Server.SetActive(false);
    EXPECT_EQ(s.Handler.Calls, (std::vector<std::string>{"StopListening", "Shutdown"}));
    for (const auto& b : s.Server.Bindings())
        EXPECT_FALSE(b->HandleAllocated());
}

TEST(TCPServerIOMode, ADerivedSchedulerClassStartsListenerThreads) {
    TIOServer s;
    auto schedulerHeld = OnHeap<TDerivedSchedulerOfIO>();
    TDerivedSchedulerOfIO& scheduler = *schedulerHeld;
    s.Server.SetScheduler(&scheduler);
    s.Server.SetActive(true);
    EXPECT_EQ(s.Server.ListenerThreadCount(), 2);
    EXPECT_TRUE(s.Handler.Listened.empty());
    for (const auto& b : s.Server.Bindings())
        EXPECT_FALSE(b->IO());
    s.Server.SetActive(false);
    EXPECT_EQ(s.Server.ListenerThreadCount(), 0);
}

TEST(TCPServerIOMode, APortInUseClosesEveryBindingAndTheServerEndsInactive) {
    TLoopbackServer occupant;
    occupant.Server.OnExecute = [](TIdContext*) {};
    occupant.Server.SetActive(true);
    TIOServer s;
    auto schedulerHeld = OnHeap<TwynIdSchedulerOfIO>();
    TwynIdSchedulerOfIO& scheduler = *schedulerHeld;
    s.Server.SetScheduler(&scheduler);
    s.Server.Bindings().Items(1)->SetPort(occupant.Server.Bindings().Items(0)->Port());
    EXPECT_THROW(s.Server.SetActive(true), EIdCouldNotBindSocket);
    EXPECT_FALSE(s.Server.Active());
    for (const auto& b : s.Server.Bindings())
        EXPECT_FALSE(b->HandleAllocated());
    EXPECT_TRUE(s.Handler.Listened.empty());
    // The stop that follows a failed start still tells the handler.
    EXPECT_EQ(s.Handler.Calls.back(), "Shutdown");
}

} // namespace
} // namespace wyn
