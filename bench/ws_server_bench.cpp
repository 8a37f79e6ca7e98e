// Echoed WebSocket messages per second of the server, next to the node ws echo server of tests/peers,
// in the same run: 100 connections, one message in flight on each, 20 B and 1 KiB texts, with and
// without permessage-deflate. Each server is pinned to the same CPU (ours once with a thread per
// connection, whose threads share that CPU, and once on the completion-port engine with one worker);
// the load generator of our own (epoll, prebuilt masked frames) runs on another. Also the p99 round
// trip and the resident memory each idle connection adds to the server process, with and without
// permessage-deflate. The figures are the ratios ours / node.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/wynWebSocket_Server.h"

extern char** environ;

namespace {

using namespace wyn;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 100;
constexpr int kIdleConnections = 200;
constexpr int kSeconds = 2;

int CPUs() {
    return int(std::thread::hardware_concurrency());
}
int ServerCPU() {
    return 0;
}
int ClientCPU() {
    return CPUs() > 1 ? 1 : 0;
}

void Pin(int aCPU) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(aCPU, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Resident kilobytes of a process.
long RSSKiB(pid_t aPid) {
    std::ifstream f("/proc/" + std::to_string(aPid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int Connect(int aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(aPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A blocking upgrade; true on a 101.
bool Upgrade(int aFd, bool aDeflate) {
    std::string req =
        "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (aDeflate) req += "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n";
    req += "\r\n";
    if (::send(aFd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    std::string got;
    char c;
    while (got.size() < 4096 && ::recv(aFd, &c, 1, 0) == 1) {
        got += c;
        if (got.size() >= 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return got.rfind("HTTP/1.1 101", 0) == 0;
}

// One masked text frame of aSize bytes; compressed (RSV1) with aDeflate.
std::string Frame(size_t aSize, bool aDeflate) {
    std::string payload;
    for (size_t i = 0; i < aSize; ++i)
        payload += char('a' + i % 26);
    uint8_t first = 0x81;
    if (aDeflate) {
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(payload.size() + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(payload.data());
        z.avail_in = uInt(payload.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, Z_SYNC_FLUSH);
        out.resize(out.size() - z.avail_out - 4); // without the 00 00 FF FF tail
        deflateEnd(&z);
        payload = out;
        first |= 0x40;
    }
    std::string f{char(first)};
    if (payload.size() < 126) {
        f += char(0x80 | payload.size());
    } else {
        f += char(0x80 | 126);
        f += char(payload.size() >> 8);
        f += char(payload.size() & 0xFF);
    }
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += char(payload[i] ^ mask[i % 4]);
    return f;
}

// Length of the first whole server frame in aBuf; 0 while incomplete.
size_t FrameLength(const std::string& aBuf) {
    if (aBuf.size() < 2) return 0;
    size_t n = uint8_t(aBuf[1]) & 0x7F, at = 2;
    if (n == 126) {
        if (aBuf.size() < 4) return 0;
        n = (size_t(uint8_t(aBuf[2])) << 8) | uint8_t(aBuf[3]);
        at = 4;
    }
    return aBuf.size() >= at + n ? at + n : 0;
}

struct TResult {
    double PerSecond = 0, P99Micros = 0;
};

// Drives the port from the client CPU: every connection sends its frame again once the echo came.
TResult Drive(int aPort, size_t aSize, bool aDeflate) {
    TResult r;
    std::thread t([&] {
        Pin(ClientCPU());
        const std::string frame = Frame(aSize, aDeflate);
        std::vector<int> fds;
        for (int i = 0; i < kConnections; ++i) {
            int fd = Connect(aPort);
            if (fd < 0 || !Upgrade(fd, aDeflate)) return;
            fds.push_back(fd);
        }
        int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<std::string> bufs(fds.size());
        std::vector<Clock::time_point> sent(fds.size());
        std::vector<double> rtts;
        for (size_t i = 0; i < fds.size(); ++i) {
            epoll_event ev{EPOLLIN, {}};
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
            sent[i] = Clock::now();
            ::send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        long done = 0;
        const auto end = Clock::now() + std::chrono::seconds(kSeconds);
        epoll_event evs[128];
        while (Clock::now() < end) {
            int n = epoll_wait(ep, evs, 128, 100);
            for (int k = 0; k < n; ++k) {
                size_t i = evs[k].data.u64;
                char buf[65536];
                ssize_t got = ::recv(fds[i], buf, sizeof buf, 0);
                if (got <= 0) continue;
                bufs[i].append(buf, size_t(got));
                while (size_t len = FrameLength(bufs[i])) {
                    bufs[i].erase(0, len);
                    const auto now = Clock::now();
                    rtts.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
                    ++done;
                    sent[i] = now;
                    ::send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL);
                }
            }
        }
        r.PerSecond = double(done) / kSeconds;
        if (!rtts.empty()) {
            std::sort(rtts.begin(), rtts.end());
            r.P99Micros = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
        }
        ::close(ep);
        for (int fd : fds)
            ::close(fd);
    });
    t.join();
    return r;
}

// Resident bytes each idle upgraded connection adds to process aPid.
double IdleBytesPerConnection(int aPort, pid_t aPid, bool aDeflate) {
    const long before = RSSKiB(aPid);
    std::vector<int> fds;
    for (int i = 0; i < kIdleConnections; ++i) {
        int fd = Connect(aPort);
        if (fd < 0 || !Upgrade(fd, aDeflate)) break;
        fds.push_back(fd);
    }
    // A message on each, so every connection has been read once (with compression, so that each has
    // its compression state).
    const std::string frame = Frame(20, aDeflate);
    for (int fd : fds) {
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char buf[64];
        ::recv(fd, buf, sizeof buf, 0);
    }
    const long after = RSSKiB(aPid);
    for (int fd : fds)
        ::close(fd);
    return fds.empty() ? 0 : double(after - before) * 1024 / double(fds.size());
}

struct TKind {
    size_t Size;
    bool Deflate;
};
const TKind kKinds[] = {{20, false}, {1024, false}, {20, true}, {1024, true}};

std::map<std::string, TResult> g_results;
std::map<std::string, double> g_idle;

std::string Key(const char* aServer, const TKind& k) {
    return std::string(aServer) + (k.Deflate ? " deflate " : " plain ") + std::to_string(k.Size) + " B";
}

void RunOurs(benchmark::State& state, bool aIO) {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    Pin(ServerCPU());
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    server->Extensions().PerMessage_Deflate().Enabled = true;
    server->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    server->SetPort(0);
    if (aIO) {
        server->IOHandlerOptions().IOHandlerType = iohIOCP;
        server->IOHandlerOptions().IOCP().IOCPThreads = 1;
    }
    auto* binding = server->Bindings().Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    server->SetActive(true);
    sched_setaffinity(0, sizeof before, &before);
    const int port = server->Bindings().Items(0)->Port();
    const char* name = aIO ? "ours IO engine" : "ours thread per connection";
    for (auto _ : state)
        for (const TKind& k : kKinds)
            g_results[Key(name, k)] = Drive(port, k.Size, k.Deflate);
    g_idle[name] = IdleBytesPerConnection(port, getpid(), false);
    g_idle[std::string(name) + " deflate"] = IdleBytesPerConnection(port, getpid(), true);
    server->SetActive(false);
}

void BM_OursThreadPerConnection(benchmark::State& state) {
    RunOurs(state, false);
}
void BM_OursIOEngine(benchmark::State& state) {
    RunOurs(state, true);
}

void BM_NodeWs(benchmark::State& state) {
    const std::string script = std::string(WYN_PEERS_DIR) + "/ws_echo_peer.js";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{"taskset",   "-c",          std::to_string(ServerCPU()), "node", script,
                                  "--deflate", "--client-nct"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "taskset", &fa, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("node did not start");
        return;
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    const int port = line.rfind("LISTENING ", 0) == 0 ? std::atoi(line.c_str() + 10) : 0;
    if (port > 0) {
        for (auto _ : state)
            for (const TKind& k : kKinds)
                g_results[Key("node ws", k)] = Drive(port, k.Size, k.Deflate);
        g_idle["node ws"] = IdleBytesPerConnection(port, pid, false);
        g_idle["node ws deflate"] = IdleBytesPerConnection(port, pid, true);
    } else {
        state.SkipWithError("node ws did not listen");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ::close(out[0]);
    std::printf("\nEchoed messages/s, %d connections, one message in flight each, servers on CPU %d:\n",
                kConnections, ServerCPU());
    for (const TKind& k : kKinds) {
        const TResult node = g_results[Key("node ws", k)];
        for (const char* ours : {"ours thread per connection", "ours IO engine"}) {
            const TResult o = g_results[Key(ours, k)];
            std::printf("  %-44s %10.0f (p99 %7.0f us)  node ws %10.0f (p99 %7.0f us)  ratio %5.2f\n",
                        Key(ours, k).c_str(), o.PerSecond, o.P99Micros, node.PerSecond, node.P99Micros,
                        node.PerSecond > 0 ? o.PerSecond / node.PerSecond : 0.0);
        }
    }
    std::printf("Resident bytes per idle connection: ours thread per connection %.0f, ours IO engine %.0f, "
                "node ws %.0f\n",
                g_idle["ours thread per connection"], g_idle["ours IO engine"], g_idle["node ws"]);
    std::printf(
        "Resident bytes per idle connection with permessage-deflate: ours thread per connection %.0f, "
        "ours IO engine %.0f, node ws %.0f\n",
        g_idle["ours thread per connection deflate"], g_idle["ours IO engine deflate"],
        g_idle["node ws deflate"]);
}

} // namespace

BENCHMARK(BM_OursThreadPerConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursIOEngine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeWs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
