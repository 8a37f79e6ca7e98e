// Memory of idle connections: the TCP server with its thread-per-connection scheduler holding N
// connections whose threads wait in a read, next to N bare threads blocked in recv on a socket pair
// (the least a thread per connection can cost). The figure is the resident memory per connection
// (RSS growth / N) of each, and their ratio. Clients are plain sockets of this process on 127.0.0.1;
// their kernel buffers are not part of the resident set.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdCustomTCPServer.h"

namespace {

using namespace wyn;

constexpr int kConnections = 500;

long ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

int ConnectLoopback(int APort) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool WaitFor(const std::atomic<int>& ACount, int AValue) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ACount.load() < AValue) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The last threads step into their read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

// Resident bytes per idle server connection.
double ServerBytesPerConnection() {
    TIdTCPServer server;
    server.Bindings().Add()->SetIP("127.0.0.1");
    server.ListenQueue = 128;
    std::atomic<int> waiting{0};
    server.OnExecute = [&](TIdContext* AContext) {
        ++waiting;
        TIdBytes buffer;
        AContext->Connection()->IOHandler()->ReadBytes(buffer, -1, false);
    };
    server.SetActive(true);
    int port = server.Bindings().Items(0)->Port();
    long before = ResidentBytes();
    std::vector<int> clients;
    for (int i = 0; i < kConnections; ++i)
        clients.push_back(ConnectLoopback(port));
    double result = -1;
    if (WaitFor(waiting, kConnections)) result = double(ResidentBytes() - before) / kConnections;
    for (int s : clients)
        if (s >= 0) ::close(s);
    server.SetActive(false);
    return result;
}

// Resident bytes per bare thread blocked in recv.
double BareThreadBytes() {
    std::vector<std::thread> threads;
    std::vector<int> ours;
    std::atomic<int> waiting{0};
    long before = ResidentBytes();
    for (int i = 0; i < kConnections; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
        ours.push_back(pair[0]);
        threads.emplace_back([&waiting, fd = pair[1]] {
            ++waiting;
            char b[1];
            [[maybe_unused]] ssize_t n = ::recv(fd, b, 1, 0);
            ::close(fd);
        });
    }
    double result = -1;
    if (WaitFor(waiting, kConnections)) result = double(ResidentBytes() - before) / kConnections;
    for (int s : ours)
        ::close(s);
    for (auto& t : threads)
        t.join();
    return result;
}

void BM_IdleConnectionMemory(benchmark::State& state) {
    double server = 0, bare = 0;
    for (auto _ : state) {
        bare = BareThreadBytes();
        server = ServerBytesPerConnection();
    }
    state.counters["server_bytes_per_conn"] = server;
    state.counters["bare_thread_bytes"] = bare;
    state.counters["ratio"] = bare > 0 ? server / bare : 0;
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
