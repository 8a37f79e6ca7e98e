// The TCP server on the completion-port engine: the IO scheduler, the plain server IO handler, and
// loopback clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSchedulerOfThread.h"
#include "support/ExceptionMessage.h"
#include "support/TestSupport.h"
#include "transport/wynIndy_IOHandler_IO_Server.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {
namespace {

using test::ConnectLoopback;
using test::ThreadsNow;

// Reads until the peer closes or aTimeoutMs passes; what came.
std::string ReadUntilClose(int fd, int aTimeoutMs) {
    // The millisecond value is split into whole seconds and the remaining microseconds: 2000 gives
    // {2, 0}, and 1500 would give {1, 500000}. The kernel applies this limit to each read, so it
    // starts anew after every piece that arrives.
    timeval tv{aTimeoutMs / 1000, (aTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    // A result of 0 (peer closed) and a result of -1 (timeout or error) both end the loop, and
    // what was received until then is returned.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    return out;
}

// A server whose OnExecute echoes what the signal brought, without ever waiting for more.
struct TIOServer {
    TIdTCPServer Server;
    TwynIdSchedulerOfIO Scheduler;
    TwynIdServerIOHandlerIOCP Handler;
    // These are atomic because the event handlers below count on the server's threads while the
    // test thread polls the values.
    std::atomic<int> Connects{0}, Disconnects{0};

    explicit TIOServer(int aThreads = 2) {
        TIdSocketHandle* b = Server.Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        // Port 0 lets the kernel pick a free port, so test runs do not collide. The number is
        // known only once the server is active.
        b->SetPort(0);
        Server.ListenQueue = 1024;
        Handler.SetThreads(aThreads);
        Server.SetIOHandler(&Handler);
        Server.SetScheduler(&Scheduler);
        // The handlers capture this, so the object has to stay at one address for as long as the
        // server is active.
        Server.OnConnect = [this](TIdContext*) { ++Connects; };
        Server.OnDisconnect = [this](TIdContext*) { ++Disconnects; };
        Server.OnExecute = [](TIdContext* AContext) {
            TIdIOHandler* io = AContext->Connection()->IOHandler();
            io->CheckForDataOnSource(0);
            TIdBytes got;
            // A count of -1 takes the whole buffer, so one signal is answered by one write of all
            // that has arrived.
            io->InputBuffer().ExtractToBytes(got, -1, false);
            if (!got.empty()) io->Write(got);
        };
    }
    // Members are destroyed in reverse order, Handler and Scheduler before Server, which was given
    // pointers to both. The stop therefore has to happen here, while all three still exist.
    ~TIOServer() { Server.SetActive(false); }
    // Call this after SetActive(true); before that the binding still holds the requested 0.
    int Port() { return Server.Bindings().Items(0)->Port(); }
};

TEST(IOServerHandler, EchoesForManyClientsAndStopsWithConnectionsOpen) {
    auto server = std::make_unique<TIOServer>();
    server->Server.SetActive(true);
    // Accepts are completions of the engine, so there is no thread per listening socket.
    EXPECT_EQ(server->Server.ListenerThreadCount(), 0);
    std::vector<std::string> argv{test::SystemPython(),
                                  test::PeersDir() + "/tcp_server_clients.py",
                                  "echo",
                                  "--port",
                                  std::to_string(server->Port()),
                                  "--clients",
                                  "300",
                                  "--rounds",
                                  "3",
                                  "--size",
                                  "300"};
    auto r = test::RunCommand(argv, {}, std::chrono::seconds(120));
    EXPECT_NE(r.Output.find("ECHO ok=300 failed=0"), std::string::npos) << r.Output;
    // The script can end before the server has seen the last close, so the count is polled. A
    // disconnect follows its connect, which is why Connects can be compared afterwards without
    // waiting.
    EXPECT_TRUE(test::WaitUntil([&] { return server->Disconnects.load() == 300; }, std::chrono::seconds(10)))
        << server->Disconnects.load();
    EXPECT_EQ(server->Connects.load(), 300);

    // A stop with idle connections still open ends them all and leaves nothing running.
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(ConnectLoopback(server->Port()));
    // A client's connect can succeed from the listen queue before the server has accepted it.
    // Waiting for 20 contexts makes sure that the stop meets real open connections.
    ASSERT_TRUE(
        test::WaitUntil([&] { return server->Server.Contexts()->Count() == 20; }, std::chrono::seconds(5)));
    server->Server.SetActive(false);
    EXPECT_EQ(server->Scheduler.ActiveYarnCount(), 0);
    for (int fd : idle) {
        // These clients sent nothing and the server only echoes, so the read should end with the
        // close and bring no bytes.
        EXPECT_EQ(ReadUntilClose(fd, 2000), "");
        close(fd);
    }
    // And it starts again on the same port.
    const int port = server->Port();
    // The binding was created with port 0; writing the actual number into it makes the restart ask
    // for that port explicitly.
    server->Server.Bindings().Items(0)->SetPort(TIdPort(port));
    server->Server.SetActive(true);
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "again", 5), 5);
    char buf[5];
    EXPECT_EQ(read(fd, buf, 5), 5);
    close(fd);
}

TEST(IOServerHandler, ASecondClientOverTheLimitIsClosedAtOnceAndTheFirstGoesOn) {
    TIOServer server;
    server.Server.MaxConnections = 1;
    server.Server.SetActive(true);
    int first = ConnectLoopback(server.Port());
    ASSERT_GE(first, 0);
    // The context exists from the accept on; its connect step runs at the first data.
    ASSERT_TRUE(
        test::WaitUntil([&] { return server.Server.Contexts()->Count() == 1; }, std::chrono::seconds(5)));
    int second = ConnectLoopback(server.Port());
    ASSERT_GE(second, 0);
    // The kernel completes the second connect before the server can refuse it, so the refusal
    // shows up as a close and not as a failed connect.
    EXPECT_EQ(ReadUntilClose(second, 3000), "");
    close(second);
    ASSERT_EQ(write(first, "still", 5), 5);
    char buf[5] = {};
    ASSERT_EQ(read(first, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "still");
    close(first);
}

TEST(IOServerHandler, SettingsAndRefusals) {
    TwynIdServerIOHandlerIOCP handler;
    // Both sides are capped at 64, so the comparison also holds on large machines: 8 processors
    // give 16, while 48 give 96 and compare as 64.
    const int expected = std::min(64, int(std::thread::hardware_concurrency()) * 2);
    EXPECT_EQ(std::min(64, handler.Threads()), expected);
    EXPECT_EQ(handler.TimeOut(), 10000);
    EXPECT_EQ(handler.AcceptExMultiplier(), 1);
    TIdSchedulerOfThreadDefault threads;
    EXPECT_EQ(test::MessageOf<EIdException>([&] { handler.SetScheduler(&threads); }),
              "Scheduler not a IO scheduler");
    // A derived IO scheduler is an IO scheduler for the handler.
    struct TDerived : TwynIdSchedulerOfIO {};
    TDerived derived;
    handler.SetScheduler(&derived);
    // The derived scheduler was declared after the handler and is destroyed before it, so it is
    // detached first.
    handler.SetScheduler(nullptr);

    // Without Listen no engine and no thread.
    const int before = ThreadsNow();
    {
        TwynIdServerIOHandlerIOCP idle;
        // Each of these calls has to work on a handler that never listened, and none of them may
        // create the engine as a side effect.
        idle.SetServer(nullptr);
        idle.StopListening();
        idle.Shutdown();
        EXPECT_EQ(idle.EngineIfAny(), nullptr);
        EXPECT_EQ(ThreadsNow(), before);
    }
}

} // namespace
} // namespace wyn
