// A burst of connections against the HTTP server: 500 clients connect at once, each sends one GET with
// "Connection: close" and reads the answer to its end, keeping its socket until the burst is over (as
// a client that reads by length and closes later does, so the server's close drain shows). The figure is the
// burst's time on the completion-port engine, the reference the same burst on a thread per connection, both
// in the same run with their default settings, the server's threads pinned to the same two CPUs and the
// client (one thread driving every socket) to a third.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdSocketHandle.h"
#include "transport/wynIndy_IOHandler_IO_Server.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace {

using namespace wyn;

constexpr int kClients = 500;

void Pin(std::vector<int> ACPUs) {
    const int cpus = int(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : ACPUs)
        CPU_SET(c % (cpus > 0 ? cpus : 1), &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct TClient {
    int Fd = -1;
    bool Sent = false, Done = false;
    size_t Received = 0;
};

// Every client at once from one thread; how many ended with a whole answer.
int Burst(int APort) {
    const std::string get = "GET /burst HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(APort));
    std::vector<TClient> clients(kClients);
    for (TClient& c : clients) {
        c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(c.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
            c.Done = true;
    }
    int answered = 0, open = kClients;
    std::vector<pollfd> fds(kClients);
    while (open > 0) {
        for (int i = 0; i < kClients; ++i)
            fds[size_t(i)] = {clients[size_t(i)].Done ? -1 : clients[size_t(i)].Fd,
                              short(clients[size_t(i)].Sent ? POLLIN : POLLOUT), 0};
        if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
        for (int i = 0; i < kClients; ++i) {
            TClient& c = clients[size_t(i)];
            if (c.Done || fds[size_t(i)].revents == 0) continue;
            if (!c.Sent) {
                c.Sent = ::send(c.Fd, get.data(), get.size(), MSG_NOSIGNAL) == ssize_t(get.size());
                if (!c.Sent) c.Done = true, --open;
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.Received += size_t(n);
                continue;
            }
            if (n < 0 && errno == EAGAIN) continue;
            c.Done = true;
            --open;
            if (n == 0 && c.Received > 0) ++answered;
        }
    }
    for (TClient& c : clients)
        ::close(c.Fd);
    return answered;
}

void RunBurst(benchmark::State& state, bool AIO) {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max; // both ends of 500 connections live in this process
    setrlimit(RLIMIT_NOFILE, &l);
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    Pin({0, 1}); // the server's threads, made from here on, inherit it
    TwynIdSchedulerOfIO scheduler;
    TwynIdServerIOHandlerIOCP handler;
    TIdHTTPServer server;
    if (AIO) {
        server.SetIOHandler(&handler);
        server.SetScheduler(&scheduler);
    }
    TIdSocketHandle* b = server.Bindings().Add();
    b->SetIP("127.0.0.1");
    b->SetIPVersion(Id_IPv4);
    b->SetPort(0);
    server.KeepAlive = true;
    server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
        rs->ContentType = "text/plain";
        rs->ContentText = "Hello world!";
    };
    server.SetActive(true);
    Pin({2});
    int answered = 0;
    for (auto _ : state)
        answered = Burst(server.Bindings().Items(0)->Port());
    sched_setaffinity(0, sizeof before, &before);
    server.SetActive(false);
    state.counters["answered"] = answered;
    if (answered != kClients) state.SkipWithError("not every client was answered");
}

void BM_BurstThreadPerConnection(benchmark::State& state) {
    RunBurst(state, false);
}
void BM_BurstCompletionPort(benchmark::State& state) {
    RunBurst(state, true);
}

BENCHMARK(BM_BurstThreadPerConnection)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BurstCompletionPort)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return wyn::bench::RunWithRatios(
        argc, argv,
        {{"burst of 500 connects: completion port / thread per connection", "BM_BurstCompletionPort", "time",
          "BM_BurstThreadPerConnection", "time", 1.5, false}});
}
