// 1 KiB echo round trips per second at 100 and 1,000 connections, accepts per second and memory per
// idle connection, for three servers on loopback: a bare epoll echo loop with the engine's thread
// count (the ceiling), the completion-port engine, and the thread-per-connection TCP server. The same
// client threads drive all three. The ratios printed at the end are the figures.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdSocketHandle.h"
#include "transport/wynIndy_IOHandler_IO.h"
#include "transport/wynIndy_IOHandler_IO_IOCP.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace {

using namespace wyn;

// The epoll loop and the engine both run with this many threads, so their ratio compares designs
// and not thread counts. The thread-per-connection server does not use it.
constexpr int kServerThreads = 4;
constexpr size_t kMessage = 1024;
// The steady part of an echo run. EchoLoad adds a 200 ms warm-up, so its rate is taken over 1.7 s.
constexpr auto kRun = std::chrono::milliseconds(1500);

// Figures by key, such as "engine/echo/100" or "engine/accept". Record fills it while the
// benchmarks run and main reads it afterwards, so the keys built in Register and in main must
// agree.
std::map<std::string, double> gRates;

// Returns a blocking, connected socket that the caller must close, or -1 when the connect fails.
int ConnectLoopback(int aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(aPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and the trips would measure that delay.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Round trips per second: each connection sends 1 KiB and waits for it to come back, again and again;
// two client threads with an epoll loop each.
double EchoLoad(int aPort, int aConnections) {
    // Each client counts in a local variable and adds it here once at its end, so the two threads
    // do not contend for the counter while measuring.
    std::atomic<long> trips{0};
    std::atomic<bool> stop{false};
    auto client = [&](int count) {
        int ep = epoll_create1(0);
        std::vector<int> fds;
        // Bytes of the current echo received so far, per connection. It has room for count
        // entries, and failed connects just leave the tail unused.
        std::vector<size_t> got(size_t(count), 0);
        char out[kMessage];
        memset(out, 'e', sizeof out);
        for (int i = 0; i < count; ++i) {
            int fd = ConnectLoopback(aPort);
            if (fd < 0) continue;
            epoll_event ev{EPOLLIN, {}};
            // The event carries the index into fds and got, not the descriptor. Taking fds.size()
            // before the push keeps the two in step even when an earlier connect failed and was
            // skipped.
            ev.data.u32 = uint32_t(fds.size());
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            fds.push_back(fd);
            // This first message sets the exchange going. After it, a connection sends again when
            // a full echo is back, which keeps one message under way per connection.
            [[maybe_unused]] ssize_t n = write(fd, out, sizeof out);
        }
        char in[16384];
        epoll_event evs[256];
        long mine = 0;
        while (!stop) {
            // The 50 ms limit lets the thread see stop even when no echo arrives.
            int n = epoll_wait(ep, evs, 256, 50);
            for (int i = 0; i < n; ++i) {
                uint32_t k = evs[i].data.u32;
                ssize_t r = read(fds[k], in, sizeof in);
                if (r <= 0) continue;
                got[k] += size_t(r);
                // TCP may split an echo. Reads of 600 and then 424 bytes give one trip: got
                // reaches 1024 on the second read, falls back to 0, and the next message goes out.
                while (got[k] >= kMessage) {
                    got[k] -= kMessage;
                    ++mine;
                    [[maybe_unused]] ssize_t w = write(fds[k], out, sizeof out);
                }
            }
        }
        trips += mine;
        for (int fd : fds)
            close(fd);
        close(ep);
    };
    std::vector<std::thread> clients;
    // Each thread takes half: 50 connections of 100, or 500 of 1000.
    for (int t = 0; t < 2; ++t)
        clients.emplace_back(client, aConnections / 2);
    // Trips finished during this wait are counted as well, which is why the divisor below includes
    // the same 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // connect and warm up
    std::this_thread::sleep_for(kRun);
    stop = true;
    // The joins must come before trips is read, since the clients add their counts just before
    // they end.
    for (auto& c : clients)
        c.join();
    return double(trips.load()) /
           std::chrono::duration<double>(kRun + std::chrono::milliseconds(200)).count();
}

// Connections are made one after another from the calling thread, so the figure is the rate of
// whole cycles: connect, accept, one echoed byte, close. With 8000 cycles in the 0.8 s window it
// returns 10000.
double AcceptLoad(int aPort) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    long n = 0;
    while (std::chrono::steady_clock::now() < end) {
        int fd = ConnectLoopback(aPort);
        if (fd < 0) break;
        // Wait for the server to answer the first byte, so the accept was really served.
        char c = 'a', r = 0;
        [[maybe_unused]] ssize_t w = write(fd, &c, 1);
        if (read(fd, &r, 1) == 1) ++n;
        close(fd);
    }
    return double(n) / 0.8;
}

// Resident memory of this process. For a line such as "VmRSS:    5120 kB", substr(6) drops the
// label, and stol skips the blanks and stops before the unit, giving 5120. Returns 0 if the line
// is not found.
long RSSKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// KiB of server memory per idle connection (the clients live in this process too, so both sides of
// loopback count: compare the servers with each other).
double IdleMemory(int aPort, int aConnections) {
    // Taken once the server is already up, so its fixed cost stays out of the figure. A growth of
    // 8000 KiB over 1000 connections gives 8.
    const long before = RSSKiB();
    std::vector<int> fds;
    for (int i = 0; i < aConnections; ++i)
        fds.push_back(ConnectLoopback(aPort));
    // Time for the server to accept the connections and set up what it keeps for them. They must
    // stay open until the second reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = RSSKiB();
    for (int fd : fds)
        close(fd);
    // Lets the server notice the closed connections before the caller destroys it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return double(after - before) / aConnections;
}

// ---------------------------------------------------------------------------------------------------
// The three servers

struct TServer {
    // Make hands servers out as TServer pointers, so the stopping code in the derived destructors
    // depends on this being virtual.
    virtual ~TServer() = default;
    virtual int Port() const = 0;
};

// Threads sharing one epoll set, each signal one-shot: the design of the engine without its
// bookkeeping.
class TBareEpoll : public TServer {
public:
    // Binds to port 0 and asks the kernel which port it chose. The listener, the epoll set and the
    // port must be ready before the threads start, because Loop uses the first two without a lock.
    TBareEpoll() {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(FListen, 1024);
        socklen_t len = sizeof a;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FEpoll = epoll_create1(0);
        // One-shot lets a single thread handle a readiness signal. The descriptor then stays
        // silent until it is armed again with EPOLL_CTL_MOD.
        epoll_event ev{EPOLLIN | EPOLLONESHOT, {}};
        ev.data.fd = FListen;
        epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListen, &ev);
        for (int i = 0; i < kServerThreads; ++i)
            FThreads.emplace_back([this] { Loop(); });
    }
    // The threads see FStop within one 50 ms wait. The descriptors are closed after the joins
    // because the loops still use them until then.
    ~TBareEpoll() override {
        FStop = true;
        for (auto& t : FThreads)
            t.join();
        close(FEpoll);
        close(FListen);
    }
    int Port() const override { return FPort; }

private:
    void Loop() {
        epoll_event ev;
        char buf[16384];
        while (!FStop) {
            // Takes one event at a time, so a busy thread does not hold back events that another
            // could serve.
            if (epoll_wait(FEpoll, &ev, 1, 50) != 1) continue;
            const int fd = ev.data.fd;
            if (fd == FListen) {
                // Accepts until the queue is empty, which works because the listener does not
                // block. New sockets are made non-blocking too, since the read loop below runs
                // until EAGAIN.
                for (int s; (s = accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    epoll_event e{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {}};
                    e.data.fd = s;
                    epoll_ctl(FEpoll, EPOLL_CTL_ADD, s, &e);
                }
                // Without rearming, no further connection would be reported. A client that arrived
                // after the last accept4 is not lost, as EPOLL_CTL_MOD reports a descriptor that
                // is already ready.
                epoll_event e{EPOLLIN | EPOLLONESHOT, {}};
                e.data.fd = FListen;
                epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListen, &e);
                continue;
            }
            ssize_t n;
            bool closed = false;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                [[maybe_unused]] ssize_t w = write(fd, buf, size_t(n));
            // A read of 0 means the peer has closed. EAGAIN just means that the input is drained,
            // and the connection lives on.
            if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
            if (closed) {
                close(fd);
                continue;
            }
            // Must be the last use of fd in this pass: once it is armed, another thread may take
            // its next event at once.
            epoll_event e{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {}};
            e.data.fd = fd;
            epoll_ctl(FEpoll, EPOLL_CTL_MOD, fd, &e);
        }
    }
    int FListen = -1, FEpoll = -1, FPort = 0;
    std::atomic<bool> FStop{false};
    std::vector<std::thread> FThreads;
};

// The echo work of one engine connection. It owns the handler and deletes it in its destructor.
class TEchoTask : public TIdTask {
public:
    TEchoTask(TIdYarn* AYarn, TwynIndy_IOHandler_IO* AHandler) : TIdTask(AYarn), FHandler(AHandler) {}
    ~TEchoTask() override { delete FHandler; }

protected:
    bool Run() override {
        // The zero timeout takes in what has already arrived without waiting for more, so a worker
        // is not held up by a quiet connection.
        FHandler->CheckForDataOnSource(0);
        if (FHandler->ClosedGracefully()) return false;
        TIdBytes got;
        // With -1 the whole buffer is taken, and false replaces the content of got instead of
        // appending to it.
        FHandler->InputBuffer().ExtractToBytes(got, -1, false);
        if (!got.empty()) FHandler->Write(got);
        return true;
    }

private:
    TwynIndy_IOHandler_IO* FHandler;
};

class TEchoListening : public TwynIndy_IO_ListeningSocket {
public:
    TEchoListening(TIdSocketHandle* ASocket, TwynIdSchedulerOfIO& AScheduler)
        : TwynIndy_IO_ListeningSocket(ASocket, nullptr, nullptr), FScheduler(AScheduler) {}
    // Builds the chain for one accepted descriptor: a yarn, a handler on that yarn, then a task
    // that runs it. On failure everything made so far is undone and an empty connection is
    // returned.
    TwynIndy_IO_Connection NewConnection(int AHandle) override {
        TIdYarn* yarn = FScheduler.AcquireYarn();
        auto* handler = new TwynIndy_IOHandler_IO_IOCP(nullptr, yarn);
        handler->SetIO(true);
        handler->SetSocket(AHandle);
        try {
            handler->Open();
            // A false result is turned into an exception so that it shares the cleanup path with
            // the errors thrown by the other steps.
            if (!handler->Accept()) throw Exception("Accept Error");
            handler->AfterAccept();
        } catch (const Exception&) {
            // Must be asked before the handler is deleted. It tells whether the handler had taken
            // over the descriptor; if not, it is closed here. Closing it in both places could hit
            // a number already reused for another connection.
            const bool adopted = handler->BindingAllocated();
            delete handler;
            if (!adopted) close(AHandle);
            FScheduler.TerminateYarn(yarn);
            return {};
        }
        // From here the task owns the handler, so the cleanup above no longer applies.
        FScheduler.StartYarn(yarn, new TEchoTask(yarn, handler));
        return {handler, yarn, handler->Pending()};
    }

private:
    TwynIdSchedulerOfIO& FScheduler;
};

class TEngineServer : public TServer {
public:
    // UpdateBindingLocal follows Bind so that Port returns the port the system chose instead of 0.
    // The thread count is set before the engine is initialized, and the listening socket is handed
    // over last.
    TEngineServer() {
        FListener.SetIP("127.0.0.1");
        FListener.SetIPVersion(Id_IPv4);
        FListener.SetPort(0);
        FListener.AllocateSocket();
        FListener.Bind();
        FListener.Listen(1024);
        FListener.UpdateBindingLocal();
        FListening = std::make_unique<TEchoListening>(&FListener, FScheduler);
        FEngine.SetThreads(kServerThreads);
        FEngine.Initialize();
        FEngine.ListenSocket(FListening.get());
    }
    // The engine is shut down first, so that it is no longer serving connections when their yarns
    // are terminated.
    ~TEngineServer() override {
        FEngine.Finalize();
        FScheduler.TerminateAllYarns();
    }
    int Port() const override { return FListener.Port(); }

private:
    // The order of these members matters. They are destroyed from last to first, so FListening
    // goes before the FListener and FScheduler it refers to.
    TwynIdSchedulerOfIO FScheduler;
    TIdSocketHandle FListener;
    std::unique_ptr<TEchoListening> FListening;
    TwynIndy_IO_Engine_IOCP FEngine;
};

class TThreadServer : public TServer {
public:
    TThreadServer() {
        TIdSocketHandle* b = FServer.Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        b->SetPort(0);
        FServer.ListenQueue = 1024;
        FServer.OnExecute = [](TIdContext* AContext) {
            TIdIOHandler* io = AContext->Connection()->IOHandler();
            TIdBytes got;
            // With -1 this waits for data and returns what is there, not a fixed length, so it
            // serves both the 1 KiB echoes and the single byte of AcceptLoad.
            io->ReadBytes(got, -1, false);
            io->Write(got);
        };
        FServer.SetActive(true);
    }
    ~TThreadServer() override { FServer.SetActive(false); }
    int Port() const override { return const_cast<TIdTCPServer&>(FServer).Bindings().Items(0)->Port(); }

private:
    TIdTCPServer FServer;
};

template <class TKind> std::unique_ptr<TServer> Make() {
    return std::make_unique<TKind>();
}

// Stores the value twice: under the full name for the ratios in main, and as a counter for the
// benchmark's own output.
void Record(benchmark::State& state, const std::string& aName, double aValue, const char* aCounter) {
    gRates[aName] = aValue;
    state.counters[aCounter] = aValue;
}

// Registers the echo, accept and idle runs of one server kind. The lambdas copy aName because they
// run later, from main, when this call has long returned. One iteration is enough, as the load
// functions do their own timing.
template <class TKind> void Register(const std::string& aName) {
    benchmark::RegisterBenchmark((aName + "/echo").c_str(),
                                 [aName](benchmark::State& state) {
                                     for (auto _ : state) {
                                         // A fresh server per run keeps threads and memory of an
                                         // earlier load out of the figure. It is stopped at the
                                         // end of the loop body.
                                         auto server = Make<TKind>();
                                         Record(state, aName + "/echo/" + std::to_string(state.range(0)),
                                                EchoLoad(server->Port(), int(state.range(0))), "trips/s");
                                     }
                                 })
        ->Arg(100)
        ->Arg(1000)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark((aName + "/accept").c_str(),
                                 [aName](benchmark::State& state) {
                                     for (auto _ : state) {
                                         auto server = Make<TKind>();
                                         Record(state, aName + "/accept", AcceptLoad(server->Port()),
                                                "accepts/s");
                                     }
                                 })
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark((aName + "/idle").c_str(),
                                 [aName](benchmark::State& state) {
                                     for (auto _ : state) {
                                         auto server = Make<TKind>();
                                         Record(state, aName + "/idle", IdleMemory(server->Port(), 1000),
                                                "KiB/conn");
                                     }
                                 })
        ->Iterations(1)
        ->UseRealTime();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Register<TBareEpoll>("epoll");
    Register<TEngineServer>("engine");
    Register<TThreadServer>("threads");
    benchmark::RunSpecifiedBenchmarks();
    auto ratio = [](const std::string& a, const std::string& b) {
        // A benchmark filter can leave a figure out, and then its ratio is skipped. The count
        // checks come first because operator[] would insert a missing key.
        if (!gRates.count(a) || !gRates.count(b) || gRates[b] == 0) return;
        std::printf("%-28s / %-28s = %.2f\n", a.c_str(), b.c_str(), gRates[a] / gRates[b]);
    };
    for (const char* n : {"100", "1000"}) {
        ratio(std::string("engine/echo/") + n, std::string("epoll/echo/") + n);
        ratio(std::string("engine/echo/") + n, std::string("threads/echo/") + n);
    }
    ratio("engine/accept", "epoll/accept");
    ratio("engine/accept", "threads/accept");
    // This one compares memory, so below 1 favours the engine, while for the echo and accept rates
    // above 1 does.
    ratio("engine/idle", "threads/idle");
    benchmark::Shutdown();
    return 0;
}
