// Keep-alive requests per second of the HTTP server answering a 12-byte body, next to h2o serving the
// same 12 bytes from a file, in the same run. Every server is pinned to the same single CPU: h2o with
// one thread, ours once thread per connection (its connection threads share that CPU) and once on the
// completion-port engine with one worker. wrk drives all with the same connections from another CPU.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdSocketHandle.h"
#include "transport/wynIndy_IOHandler_IO_Server.h"
#include "transport/wynIndy_Scheduler_IO.h"

extern char** environ;

namespace {

using namespace wyn;

constexpr const char* kBody = "Hello world!"; // 12 bytes
constexpr int kConnections = 8;
constexpr int kSeconds = 3;

double g_ours = 0, g_oursIO = 0, g_h2o = 0;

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

// Runs wrk against the port on the client CPU; requests per second (0 on failure).
double Wrk(int APort) {
    std::string cmd = "taskset -c " + std::to_string(ClientCPU()) + " wrk -t1 -c" +
                      std::to_string(kConnections) + " -d" + std::to_string(kSeconds) +
                      "s http://127.0.0.1:" + std::to_string(APort) + "/hello.txt 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    size_t at = out.find("Requests/sec:");
    if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "wrk: %s\n", out.c_str());
        return 0;
    }
    return std::atof(out.c_str() + at + 13);
}

void PinToServerCPU() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(ServerCPU(), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// AIO: the completion-port engine with one worker thread (as h2o's one thread); otherwise a thread per
// connection.
void RunOurs(benchmark::State& state, bool AIO, double& AResult) {
    if (!Have("wrk") || !Have("taskset")) {
        state.SkipWithError("wrk or taskset missing");
        return;
    }
    // Threads made from here on (the server's) inherit the pin; the original mask comes back after.
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    PinToServerCPU();
    TIdHTTPServer server;
    TwynIdSchedulerOfIO scheduler;
    TwynIdServerIOHandlerIOCP handler;
    if (AIO) {
        handler.SetThreads(1);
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
        rs->ContentText = kBody;
    };
    server.SetActive(true);
    sched_setaffinity(0, sizeof before, &before);
    for (auto _ : state)
        AResult = Wrk(server.Bindings().Items(0)->Port());
    server.SetActive(false);
    state.counters["requests_per_s"] = AResult;
}

void BM_OursThreadPerConnection(benchmark::State& state) {
    RunOurs(state, false, g_ours);
}
void BM_OursIOOneWorker(benchmark::State& state) {
    RunOurs(state, true, g_oursIO);
}

void BM_H2O(benchmark::State& state) {
    if (!Have("wrk") || !Have("h2o") || !Have("taskset")) {
        state.SkipWithError("wrk, h2o or taskset missing");
        return;
    }
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("wyn-h2o-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "www");
    std::ofstream(dir / "www" / "hello.txt", std::ios::binary) << kBody;

    int fd = ::socket(AF_INET, SOCK_STREAM, 0); // inherited by h2o: no CLOEXEC
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    int port = ntohs(a.sin_port);
    std::ofstream(dir / "h2o.conf") << "num-threads: 1\n"
                                    << "error-log: " << (dir / "error.log").string() << "\n"
                                    << "listen:\n  host: 127.0.0.1\n  port: " << port << "\n"
                                    << "hosts:\n  default:\n    paths:\n      /:\n        file.dir: "
                                    << (dir / "www").string() << "\n";
    pid_t pid =
        Spawn({"taskset", "-c", std::to_string(ServerCPU()), "h2o", "-c", (dir / "h2o.conf").string()},
              {"SERVER_STARTER_PORT=127.0.0.1:" + std::to_string(port) + "=" + std::to_string(fd)});
    ::close(fd);
    if (pid <= 0) {
        state.SkipWithError("h2o did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state)
        g_h2o = Wrk(port);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    state.counters["requests_per_s"] = g_h2o;
    if (g_h2o > 0)
        std::printf(
            "keep-alive requests/s, 12-byte body, %d connections, one CPU each: h2o (1 thread) %.0f; "
            "ours thread per connection %.0f (ratio %.2f), ours IO engine 1 worker %.0f (ratio %.2f)\n",
            kConnections, g_h2o, g_ours, g_ours / g_h2o, g_oursIO, g_oursIO / g_h2o);
}

} // namespace

BENCHMARK(BM_OursThreadPerConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursIOOneWorker)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_H2O)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
