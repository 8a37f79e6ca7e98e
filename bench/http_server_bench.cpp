// Keep-alive requests per second of the HTTP server answering a 12-byte body, next to h2o serving the
// same 12 bytes from a file, in the same run. Every server is pinned to the same single CPU: h2o with
// one thread, ours once thread per connection (its connection threads share that CPU) and once on the
// completion-port engine with one worker. wrk drives all with the same connections from another CPU.
// The machine may be shared: the three servers run side by side and are driven in turn for several
// rounds, and the best round of each stands for it (another process taking the CPU only ever makes a
// round slower). Beside the rate: the server's CPU time (user and system) per request, lowest round.
// The figures are the ratios ours / h2o.
//
// h2o gets its listening socket from us (bound to 127.0.0.1 port 0, handed over as an inherited
// descriptor through its server-starter variable), so no port is guessed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchServers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdSocketHandle.h"
#include "transport/wynIndy_IOHandler_IO_Server.h"
#include "transport/wynIndy_Scheduler_IO.h"

extern char** environ;

namespace {

using namespace wyn;
using bench::ProcessCPUSeconds;

constexpr const char* kBody = "Hello world!"; // 12 bytes
constexpr int kConnections = 8;
constexpr int kSeconds = 2; // per server and round
constexpr int kRounds = 3;

int CPUs() {
    return int(std::thread::hardware_concurrency());
}

// The CPU the servers share and the one wrk runs on.
int ServerCPU() {
    return 0;
}
int ClientCPU() {
    return CPUs() > 1 ? 1 : 0;
}

bool Have(const char* ATool) {
    std::string cmd = std::string("command -v ") + ATool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

pid_t Spawn(const std::vector<std::string>& AArgs, const std::vector<std::string>& AEnv = {}) {
    std::vector<char*> argv;
    for (const auto& a : AArgs)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.insert(env.end(), AEnv.begin(), AEnv.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

struct TResult {
    double PerSecond = 0;
    double CPUMicros = 0; // server CPU time per request
};

// Runs wrk against the port on the client CPU; requests per second (0 on failure) and the CPU time
// process APid spent meanwhile per request. Ours shares the process with this thread, which only
// waits for wrk's output meanwhile.
TResult Wrk(int APort, pid_t APid) {
    std::string cmd = "taskset -c " + std::to_string(ClientCPU()) + " wrk -t1 -c" +
                      std::to_string(kConnections) + " -d" + std::to_string(kSeconds) +
                      "s http://127.0.0.1:" + std::to_string(APort) + "/hello.txt 2>&1";
    const double before = ProcessCPUSeconds(APid);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    const double used = ProcessCPUSeconds(APid) - before;
    size_t at = out.find("Requests/sec:");
    if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "wrk: %s\n", out.c_str());
        return {};
    }
    TResult r;
    r.PerSecond = std::atof(out.c_str() + at + 13);
    if (r.PerSecond > 0) r.CPUMicros = used * 1e6 / (r.PerSecond * kSeconds);
    return r;
}

void PinToServerCPU() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(ServerCPU(), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Ours: AIO the completion-port engine with one worker thread (as h2o's one thread); otherwise a thread
// per connection.
struct TOurs {
    TIdHTTPServer Server;
    TwynIdSchedulerOfIO Scheduler;
    TwynIdServerIOHandlerIOCP Handler;

    explicit TOurs(bool AIO) {
        // Threads made from here on (the server's) inherit the pin; the original mask comes back after.
        cpu_set_t before;
        sched_getaffinity(0, sizeof before, &before);
        PinToServerCPU();
        if (AIO) {
            Handler.SetThreads(1);
            Server.SetIOHandler(&Handler);
            Server.SetScheduler(&Scheduler);
        }
        TIdSocketHandle* b = Server.Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        b->SetPort(0);
        Server.KeepAlive = true;
        Server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
            rs->ContentType = "text/plain";
            rs->ContentText = kBody;
        };
        Server.SetActive(true);
        sched_setaffinity(0, sizeof before, &before);
    }
    ~TOurs() { Server.SetActive(false); }
    int Port() { return Server.Bindings().Items(0)->Port(); }
};

// h2o with one thread on the server CPU, serving the body from a file; pid 0 when it did not start.
struct TH2O {
    std::filesystem::path Dir;
    pid_t Pid = 0;
    int Port = 0;

    TH2O() {
        Dir = std::filesystem::temp_directory_path() / ("wyn-h2o-" + std::to_string(getpid()));
        std::filesystem::create_directories(Dir / "www");
        std::ofstream(Dir / "www" / "hello.txt", std::ios::binary) << kBody;
        const int fd = bench::InheritableLoopbackListener(Port);
        if (fd < 0) return;
        std::ofstream(Dir / "h2o.conf")
            << "num-threads: 1\n"
            << "error-log: " << (Dir / "error.log").string() << "\n"
            << "listen:\n  host: 127.0.0.1\n  port: " << Port << "\n"
            << "hosts:\n  default:\n    paths:\n      /:\n        file.dir: " << (Dir / "www").string()
            << "\n";
        // taskset runs h2o in its own process: the pid is h2o's.
        Pid = Spawn({"taskset", "-c", std::to_string(ServerCPU()), "h2o", "-c", (Dir / "h2o.conf").string()},
                    {"SERVER_STARTER_PORT=127.0.0.1:" + std::to_string(Port) + "=" + std::to_string(fd)});
        ::close(fd);
        if (Pid < 0) Pid = 0;
    }
    ~TH2O() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
};

void BM_KeepAlive(benchmark::State& state) {
    if (!Have("wrk") || !Have("h2o") || !Have("taskset")) {
        state.SkipWithError("wrk, h2o or taskset missing");
        return;
    }
    TOurs threads(false), io(true);
    TH2O h2o;
    if (h2o.Pid <= 0) {
        state.SkipWithError("h2o did not start");
        return;
    }
    // h2o's start is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    struct TLeg {
        const char* Name;
        int Port;
        pid_t Pid;
        TResult Best;
    };
    TLeg legs[] = {{"h2o", h2o.Port, h2o.Pid, {}},
                   {"ours thread per connection", threads.Port(), getpid(), {}},
                   {"ours IO engine 1 worker", io.Port(), getpid(), {}}};
    for (auto _ : state)
        for (int round = 0; round < kRounds; ++round)
            for (TLeg& leg : legs) {
                const TResult r = Wrk(leg.Port, leg.Pid);
                leg.Best.PerSecond = std::max(leg.Best.PerSecond, r.PerSecond);
                if (r.CPUMicros > 0 && (leg.Best.CPUMicros == 0 || r.CPUMicros < leg.Best.CPUMicros))
                    leg.Best.CPUMicros = r.CPUMicros;
            }
    const TResult& ref = legs[0].Best;
    const TResult& t = legs[1].Best;
    const TResult& e = legs[2].Best;
    state.counters["h2o_requests_per_s"] = ref.PerSecond;
    state.counters["threads_requests_per_s"] = t.PerSecond;
    state.counters["io_requests_per_s"] = e.PerSecond;
    if (ref.PerSecond <= 0) return;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("keep-alive requests/s, 12-byte body, %d connections, one CPU each, best of %d rounds: h2o "
                "(1 thread) %.0f; ours thread per connection %.0f (ratio %.2f), ours IO engine 1 worker "
                "%.0f (ratio %.2f)\n",
                kConnections, kRounds, ref.PerSecond, t.PerSecond, ratio(t.PerSecond, ref.PerSecond),
                e.PerSecond, ratio(e.PerSecond, ref.PerSecond));
    std::printf("keep-alive server CPU us per request, lowest of %d rounds: h2o %.2f; ours thread per "
                "connection %.2f (ratio %.2f), ours IO engine 1 worker %.2f (ratio %.2f)\n",
                kRounds, ref.CPUMicros, t.CPUMicros, ratio(t.CPUMicros, ref.CPUMicros), e.CPUMicros,
                ratio(e.CPUMicros, ref.CPUMicros));
}

} // namespace

BENCHMARK(BM_KeepAlive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
