// Echoed WebSocket messages per second of the server, next to two references measured in the same run:
// a bare epoll echo (one process, one thread, no library: the least any server of this echo costs) and
// the plain echo server of node's ws package (no command words, no compression configured; for the
// permessage-deflate kinds the same package with deflate on). 100 and 1,000 connections, one message in
// flight on each, 20 B and 1 KiB texts, and permessage-deflate at 100. Each server is pinned to the same
// CPUs: one CPU (ours once with a thread per connection, whose threads share it, and once on the
// completion-port engine with one worker), and four CPUs (the engine with four workers, beside the bare
// echo on one CPU and node on the same four CPUs, of which node uses what its one thread can). The load
// generator of our own (epoll, prebuilt masked frames) runs on four other CPUs, one thread each, so that
// it is not what bounds the servers.
//
// The machine may be shared: every server is driven in turn, kind by kind, for several rounds, and the
// best round of each stands for it (another process taking the CPU only ever makes a round slower).
// Beside the rate: the p99 round trip, the server CPU time per message (user and system, so a server
// that gets less of its CPU in a round is not judged by it), and the resident memory each idle
// connection adds to the server process. The ratios are ours / reference.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BenchServers.h"
#include "server/wynWebSocket_Server.h"

extern char** environ;

namespace {

using namespace wyn;
using bench::ProcessCPUSeconds;
using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 200;
constexpr int kRounds = 3;
constexpr int kMillis = 1000; // per server, kind and round
constexpr int kClientThreads = 4;

int CPUs() {
    return int(std::thread::hardware_concurrency());
}
// The servers' CPUs: 0 for the one-CPU runs, 0 to 3 for the four-CPU runs.
std::vector<int> ServerCPUs(int aCount) {
    std::vector<int> cpus;
    for (int i = 0; i < aCount; ++i)
        cpus.push_back(i % CPUs());
    return cpus;
}
// Client thread aIndex runs on a CPU of its own after the servers' four.
int ClientCPU(int aIndex) {
    return CPUs() > 4 + aIndex ? 4 + aIndex : CPUs() - 1;
}

void Pin(const std::vector<int>& aCPUs) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : aCPUs)
        CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::string CPUList(const std::vector<int>& aCPUs) {
    return aCPUs.size() == 1 ? std::to_string(aCPUs[0])
                             : std::to_string(aCPUs.front()) + "-" + std::to_string(aCPUs.back());
}

double ThreadCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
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
    double PerSecond = 0, P99Micros = 0, CPUMicros = 0;
    double ClientBusy = 0; // the busiest load-generator thread's share of its CPU
};

// One client thread's share of a run: its connections and what it measured.
struct TClientShare {
    long Done = 0;
    std::vector<double> RoundTrips;
    double CPUSeconds = 0;
    bool Failed = false;
};

void DriveShare(int aIndex, int aPort, int aConnections, const std::string& aFrame, bool aDeflate,
                std::atomic<int>& aReady, const std::atomic<int64_t>& aStart, TClientShare& aShare) {
    Pin({ClientCPU(aIndex)});
    std::vector<int> fds;
    for (int i = 0; i < aConnections; ++i) {
        int fd = Connect(aPort);
        if (fd < 0 || !Upgrade(fd, aDeflate)) {
            if (fd >= 0) ::close(fd);
            aShare.Failed = true;
            break;
        }
        fds.push_back(fd);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::string> bufs(fds.size());
    std::vector<Clock::time_point> sent(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{EPOLLIN, {}};
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    // Every thread starts sending at the same moment, once all connections of all threads stand
    // (a thousand of them take a while on a server that starts a thread for each).
    ++aReady;
    while (aStart.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point start{Clock::duration(aStart.load())};
    const auto end = start + std::chrono::milliseconds(kMillis);
    std::this_thread::sleep_until(start);
    const double cpu = ThreadCPUSeconds();
    for (size_t i = 0; i < fds.size() && !aShare.Failed; ++i) {
        sent[i] = Clock::now();
        ::send(fds[i], aFrame.data(), aFrame.size(), MSG_NOSIGNAL);
    }
    epoll_event evs[128];
    while (!aShare.Failed && Clock::now() < end) {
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
                aShare.RoundTrips.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
                ++aShare.Done;
                sent[i] = now;
                ::send(fds[i], aFrame.data(), aFrame.size(), MSG_NOSIGNAL);
            }
        }
    }
    aShare.CPUSeconds = ThreadCPUSeconds() - cpu;
    ::close(ep);
    for (int fd : fds)
        ::close(fd);
}

// Drives the port from the client CPUs: every connection sends its frame again once the echo came.
// aServerCPU gives the server's CPU seconds so far (for ours, the process minus the client threads).
TResult Drive(int aPort, int aConnections, size_t aSize, bool aDeflate, pid_t aServer) {
    const std::string frame = Frame(aSize, aDeflate);
    std::vector<TClientShare> shares(kClientThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<int64_t> startAt{0};
    for (int t = 0; t < kClientThreads; ++t) {
        const int count = aConnections / kClientThreads + (t < aConnections % kClientThreads ? 1 : 0);
        threads.emplace_back(DriveShare, t, aPort, count, std::cref(frame), aDeflate, std::ref(ready),
                             std::cref(startAt), std::ref(shares[t]));
    }
    while (ready.load() < kClientThreads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    startAt = start.time_since_epoch().count();
    std::this_thread::sleep_until(start);
    const double before = ProcessCPUSeconds(aServer);
    for (auto& t : threads)
        t.join();
    double used = ProcessCPUSeconds(aServer) - before;
    TResult r;
    long done = 0;
    std::vector<double> rtts;
    for (const TClientShare& s : shares) {
        if (s.Failed) return r;
        done += s.Done;
        rtts.insert(rtts.end(), s.RoundTrips.begin(), s.RoundTrips.end());
        // Ours shares the process with the load generator: its threads' time is not the server's.
        if (aServer == getpid()) used -= s.CPUSeconds;
        r.ClientBusy = std::max(r.ClientBusy, s.CPUSeconds * 1000.0 / kMillis);
    }
    r.PerSecond = double(done) * 1000.0 / kMillis;
    if (done > 0) r.CPUMicros = used * 1e6 / double(done);
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        r.P99Micros = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    }
    return r;
}

// Heap bytes in use in this process (every arena).
double HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks) + double(m.hblkhd);
}

struct TIdle {
    double Resident = 0, Heap = 0; // bytes per connection; the heap only for ours
};

// What each idle upgraded connection adds to process aPid: resident bytes, and for ours the heap bytes
// it holds (freed memory the heap hands out again does not show in the resident figure).
// aSettled tells when the server has let go of connections closed before (null: do not wait). With
// aDeflate every connection agrees on permessage-deflate and has its compression state.
TIdle IdleBytesPerConnection(int aPort, pid_t aPid, bool aDeflate, const std::function<bool()>& aSettled) {
    const long before = RSSKiB(aPid);
    const double heapBefore = HeapInUse();
    std::vector<int> fds;
    for (int i = 0; i < kIdleConnections; ++i) {
        int fd = Connect(aPort);
        if (fd < 0 || !Upgrade(fd, aDeflate)) break;
        fds.push_back(fd);
    }
    // A message on each, so every connection has been read once.
    const std::string frame = Frame(20, aDeflate);
    for (int fd : fds) {
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char buf[64];
        ::recv(fd, buf, sizeof buf, 0);
    }
    const long after = RSSKiB(aPid);
    const double heapAfter = HeapInUse();
    for (int fd : fds)
        ::close(fd);
    // The next measurement starts once this server has freed these, so its figure is its own.
    for (auto give = Clock::now() + std::chrono::seconds(5); aSettled && !aSettled() && Clock::now() < give;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TIdle r;
    if (fds.empty()) return r;
    r.Resident = double(after - before) * 1024 / double(fds.size());
    if (aPid == getpid()) r.Heap = (heapAfter - heapBefore) / double(fds.size());
    return r;
}

struct TKind {
    size_t Size;
    bool Deflate;
    int Connections;
};
const TKind kKinds[] = {{20, false, 100},    {1024, false, 100}, {20, false, 1000},
                        {1024, false, 1000}, {20, true, 100},    {1024, true, 100}};

std::string KindName(const TKind& k) {
    std::string name = std::string(k.Deflate ? "deflate " : "plain ") + std::to_string(k.Size) + " B";
    // The first figures were all of 100 connections: their names stay as they were.
    return k.Connections == 100 ? name : name + ", " + std::to_string(k.Connections) + " connections";
}

// A server under test: ours in this process, node or the bare echo in a child.
struct TServer {
    std::string Name;
    std::vector<int> CPUs;
    int Port = 0;
    pid_t Pid = 0;
    TOwned<TwynWSHTTPServer> Ours;
    int NodeOut = -1;
    std::thread NodeDrain;
    bool Plain = true;   // driven with the plain kinds
    bool Deflate = true; // and with the permessage-deflate kinds
};

// The bare echo: epoll, level-triggered, every frame of a read unmasked into one answer that goes out
// with one send. The upgrade is answered with a fixed head (the load generator checks only the status
// line). It runs in a child made before any thread of this process, so it is one thread of its own.
[[noreturn]] void BareEchoLoop(int aListen) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {}};
    ev.data.fd = aListen;
    epoll_ctl(ep, EPOLL_CTL_ADD, aListen, &ev);
    struct TConn {
        std::vector<char> In = std::vector<char>(256 * 1024);
        size_t Have = 0;
        bool Upgraded = false;
    };
    std::vector<TConn*> conns;
    std::vector<char> out(256 * 1024);
    static const char kHead[] =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    epoll_event evs[256];
    for (;;) {
        const int n = epoll_wait(ep, evs, 256, -1);
        for (int k = 0; k < n; ++k) {
            const int fd = evs[k].data.fd;
            if (fd == aListen) {
                for (int s; (s = accept4(aListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    int one = 1;
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    if (size_t(s) >= conns.size()) conns.resize(size_t(s) + 1);
                    conns[size_t(s)] = new TConn;
                    epoll_event a{EPOLLIN, {}};
                    a.data.fd = s;
                    epoll_ctl(ep, EPOLL_CTL_ADD, s, &a);
                }
                continue;
            }
            TConn& c = *conns[size_t(fd)];
            const ssize_t got = ::recv(fd, c.In.data() + c.Have, c.In.size() - c.Have, 0);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                ::close(fd);
                delete conns[size_t(fd)];
                conns[size_t(fd)] = nullptr;
                continue;
            }
            c.Have += size_t(got);
            size_t at = 0, put = 0;
            if (!c.Upgraded) {
                const std::string_view in(c.In.data(), c.Have);
                const size_t end = in.find("\r\n\r\n");
                if (end == std::string_view::npos) continue;
                ::send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL);
                c.Upgraded = true;
                at = end + 4;
            }
            const auto* in = reinterpret_cast<const uint8_t*>(c.In.data());
            while (c.Have - at >= 6) {
                size_t len = in[at + 1] & 0x7F, head = 2;
                if (len == 126) {
                    if (c.Have - at < 8) break;
                    len = (size_t(in[at + 2]) << 8) | in[at + 3];
                    head = 4;
                }
                if (c.Have - at < head + 4 + len || put + head + len > out.size()) break;
                out[put] = char(in[at]);
                out[put + 1] = char(len < 126 ? len : 126);
                if (head == 4) out[put + 2] = char(len >> 8), out[put + 3] = char(len & 0xFF);
                const uint8_t* mask = in + at + head;
                const uint8_t* payload = mask + 4;
                for (size_t i = 0; i < len; ++i)
                    out[put + head + i] = char(payload[i] ^ mask[i & 3]);
                put += head + len;
                at += head + 4 + len;
            }
            if (put > 0) ::send(fd, out.data(), put, MSG_NOSIGNAL);
            std::memmove(c.In.data(), c.In.data() + at, c.Have - at);
            c.Have -= at;
        }
    }
}

bool StartBareEcho(TServer& aServer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    aServer.Port = ntohs(a.sin_port);
    aServer.Pid = ::fork();
    if (aServer.Pid == 0) {
        Pin(aServer.CPUs);
        BareEchoLoop(fd);
    }
    ::close(fd);
    return aServer.Pid > 0;
}

void StartOurs(TServer& aServer, bool aIO, int aWorkers) {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    // The server's threads take the affinity of the thread that starts them.
    Pin(aServer.CPUs);
    aServer.Ours.reset(new TwynWSHTTPServer(nullptr));
    TwynWSHTTPServer* server = aServer.Ours.get();
    server->SetNotifyEvents(neNoSync);
    server->Extensions().PerMessage_Deflate().Enabled = true;
    server->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    server->SetPort(0);
    if (aIO) {
        server->IOHandlerOptions().IOHandlerType = iohIOCP;
        server->IOHandlerOptions().IOCP().IOCPThreads = aWorkers;
    }
    auto* binding = server->Bindings().Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    server->SetActive(true);
    sched_setaffinity(0, sizeof before, &before);
    aServer.Port = server->Bindings().Items(0)->Port();
    aServer.Pid = getpid();
}

bool StartNode(TServer& aServer, bool aDeflate) {
    const std::string script = std::string(WYN_PEERS_DIR) + "/ws_echo_peer.js";
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{"taskset", "-c", CPUList(aServer.CPUs), "node", script};
    if (aDeflate) {
        args.push_back("--deflate");
        args.push_back("--client-nct");
    } else {
        args.push_back("--bare");
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&aServer.Pid, "taskset", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        aServer.Pid = 0;
        return false;
    }
    aServer.NodeOut = out[0];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    aServer.Port = line.rfind("LISTENING ", 0) == 0 ? std::atoi(line.c_str() + 10) : 0;
    // Its reports of closed connections are read on, so that a full pipe never holds it up.
    aServer.NodeDrain = std::thread([fd = out[0]] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    return aServer.Port > 0;
}

void Stop(TServer& aServer) {
    if (aServer.Ours) {
        aServer.Ours->SetActive(false);
        aServer.Ours.reset();
    } else if (aServer.NodeOut < 0 && aServer.Pid > 0) {
        kill(aServer.Pid, SIGTERM);
        waitpid(aServer.Pid, nullptr, 0);
        aServer.Pid = 0;
    }
    if (aServer.NodeOut >= 0) {
        if (aServer.Pid > 0) {
            kill(aServer.Pid, SIGTERM);
            waitpid(aServer.Pid, nullptr, 0);
        }
        if (aServer.NodeDrain.joinable()) aServer.NodeDrain.join();
        ::close(aServer.NodeOut);
        aServer.NodeOut = -1;
    }
}

// A row: ours, then the bare echo (zeros where it was not measured: it has no permessage-deflate) and
// node, each with its ratio.
void PrintRow(const std::string& aLabel, const TResult& aOurs, const TResult& aBare, const TResult& aNode) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  %-52s %8.0f/s p99 %6.0f us %5.1f us cpu | epoll %8.0f/s p99 %6.0f us %5.1f us cpu | node "
                "%8.0f/s p99 %6.0f us %5.1f us cpu | ratio %5.2f / %5.2f  cpu ratio %5.2f / %5.2f  (load "
                "generator busy %3.0f%% / %3.0f%% / %3.0f%%)\n",
                aLabel.c_str(), aOurs.PerSecond, aOurs.P99Micros, aOurs.CPUMicros, aBare.PerSecond,
                aBare.P99Micros, aBare.CPUMicros, aNode.PerSecond, aNode.P99Micros, aNode.CPUMicros,
                ratio(aOurs.PerSecond, aBare.PerSecond), ratio(aOurs.PerSecond, aNode.PerSecond),
                ratio(aBare.CPUMicros, aOurs.CPUMicros), ratio(aNode.CPUMicros, aOurs.CPUMicros),
                aOurs.ClientBusy * 100, aBare.ClientBusy * 100, aNode.ClientBusy * 100);
}

void BM_WsServers(benchmark::State& state) {
    // A thousand connections of the load generator and as many of each server share this process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<std::unique_ptr<TServer>> servers;
    auto add = [&](const char* aName, int aCPUs, bool aPlain, bool aDeflate) {
        servers.push_back(std::make_unique<TServer>());
        servers.back()->Name = aName;
        servers.back()->CPUs = ServerCPUs(aCPUs);
        servers.back()->Plain = aPlain;
        servers.back()->Deflate = aDeflate;
        return servers.back().get();
    };
    // First, while this process has no thread but its own.
    TServer* bare = add("bare epoll echo", 1, true, false);
    const bool bareStarted = StartBareEcho(*bare);
    StartOurs(*add("ours thread per connection", 1, true, true), false, 0);
    StartOurs(*add("ours IO engine", 1, true, true), true, 1);
    TServer* node = add("node ws", 1, true, false);
    TServer* nodeDeflate = add("node ws deflate", 1, false, true);
    StartOurs(*add("ours IO engine, 4 workers", 4, true, false), true, 4);
    TServer* node4 = add("node ws on 4 CPUs", 4, true, false);
    if (!bareStarted || !StartNode(*node, false) || !StartNode(*nodeDeflate, true) ||
        !StartNode(*node4, false)) {
        state.SkipWithError("a reference server did not listen");
        for (auto& s : servers)
            Stop(*s);
        return;
    }
    // Idle memory first, while no server has freed anything the next could take again.
    std::map<std::string, TIdle> idle;
    for (const char* name : {"ours thread per connection", "ours IO engine", "node ws", "node ws deflate"})
        for (auto& s : servers)
            if (s->Name == name) {
                TwynWSHTTPServer* ours = s->Ours.get();
                std::function<bool()> settled;
                if (ours) settled = [ours] { return ours->Count() == 0; };
                if (s->Plain) idle[s->Name] = IdleBytesPerConnection(s->Port, s->Pid, false, settled);
                if (s->Deflate)
                    idle[std::string(ours ? s->Name : "node ws") + " deflate"] =
                        IdleBytesPerConnection(s->Port, s->Pid, true, settled);
            }
    // The best round of each server and kind.
    std::map<std::string, TResult> best;
    for (auto _ : state)
        for (int round = 0; round < kRounds; ++round)
            for (const TKind& k : kKinds)
                for (auto& s : servers) {
                    if (k.Deflate ? !s->Deflate : !s->Plain) continue;
                    // For a profile of one of them: WYN_WS_BENCH_ONLY names it (a part of "<server> <kind>").
                    const char* only = std::getenv("WYN_WS_BENCH_ONLY");
                    if (only && (s->Name + " " + KindName(k)).find(only) == std::string::npos) continue;
                    const TResult r = Drive(s->Port, k.Connections, k.Size, k.Deflate, s->Pid);
                    // Both node servers answer for "node ws", each for its own kinds.
                    const std::string name = s.get() == nodeDeflate ? std::string("node ws") : s->Name;
                    TResult& b = best[name + " " + KindName(k)];
                    if (r.PerSecond > b.PerSecond)
                        b.PerSecond = r.PerSecond, b.P99Micros = r.P99Micros, b.ClientBusy = r.ClientBusy;
                    if (r.CPUMicros > 0 && (b.CPUMicros == 0 || r.CPUMicros < b.CPUMicros))
                        b.CPUMicros = r.CPUMicros;
                }
    for (auto& s : servers)
        Stop(*s);

    std::printf("\nEchoed messages, one message in flight on each connection, best of %d rounds of %d ms; "
                "cpu: server CPU time per message; ratios: ours / bare epoll echo and ours / node ws:\n",
                kRounds, kMillis);
    for (const TKind& k : kKinds) {
        const TResult b = best["bare epoll echo " + KindName(k)];
        const TResult n = best["node ws " + KindName(k)];
        for (const char* ours : {"ours thread per connection", "ours IO engine"})
            PrintRow(std::string(ours) + " " + KindName(k) + " (CPU 0)",
                     best[std::string(ours) + " " + KindName(k)], b, n);
    }
    // Four workers against the bare echo on one CPU (linear would be 4) and node on the same four CPUs.
    for (const TKind& k : kKinds) {
        if (k.Deflate) continue;
        PrintRow("ours IO engine " + KindName(k) + " (CPUs 0-3)",
                 best["ours IO engine, 4 workers " + KindName(k)], best["bare epoll echo " + KindName(k)],
                 best["node ws on 4 CPUs " + KindName(k)]);
    }
    for (const char* kind : {"", " deflate"}) {
        auto of = [&](const char* aServer) { return idle[std::string(aServer) + kind]; };
        std::printf("Bytes per idle connection%s (resident / heap): ours thread per connection %.0f / %.0f, "
                    "ours IO engine %.0f / %.0f, node ws %.0f resident\n",
                    *kind ? " with permessage-deflate" : "", of("ours thread per connection").Resident,
                    of("ours thread per connection").Heap, of("ours IO engine").Resident,
                    of("ours IO engine").Heap, of("node ws").Resident);
    }
}

} // namespace

BENCHMARK(BM_WsServers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
