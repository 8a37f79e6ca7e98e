// Requests per second of the server's document root next to h2o serving the same small file, in the
// same run: over h2c with h2load (8 connections, 32 streams each, 50000 requests) and over HTTP/1 with
// wrk sending Connection: close (this server answers one request per connection on that path). Both
// servers are pinned to the same CPU, h2o with one thread; the clients run on another CPU. The figures
// are the ratios ours / h2o.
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

#include "server/wynWebSocket_Server.h"

extern char** environ;

namespace {

using namespace wyn;

constexpr const char* kBody = "<p>Hello world, from the document root.</p>\n";

double g_oursH2 = 0, g_h2oH2 = 0, g_oursClose = 0, g_h2oClose = 0;

int ServerCPU() {
    return 0;
}
int ClientCPU() {
    return std::thread::hardware_concurrency() > 1 ? 1 : 0;
}

bool Have(const char* aTool) {
    const std::string cmd = std::string("command -v ") + aTool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string Run(const std::string& aCommand) {
    FILE* p = popen((aCommand + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// h2load's requests per second (0 unless every request succeeded).
double H2Load(int aPort) {
    const std::string out =
        Run("taskset -c " + std::to_string(ClientCPU()) +
            " h2load -c 8 -m 32 -n 50000 http://127.0.0.1:" + std::to_string(aPort) + "/index.html");
    const size_t at = out.find("finished in ");
    if (at == std::string::npos || out.find("50000 succeeded") == std::string::npos) {
        std::fprintf(stderr, "h2load: %s\n", out.c_str());
        return 0;
    }
    const size_t comma = out.find(", ", at);
    return comma == std::string::npos ? 0 : std::atof(out.c_str() + comma + 2);
}

// wrk's requests per second with Connection: close (0 on failure or a non-2xx answer).
double WrkClose(int aPort) {
    const std::string out = Run(
        "taskset -c " + std::to_string(ClientCPU()) +
        " wrk -t1 -c8 -d3s -H 'Connection: close' http://127.0.0.1:" + std::to_string(aPort) + "/index.html");
    const size_t at = out.find("Requests/sec:");
    if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "wrk: %s\n", out.c_str());
        return 0;
    }
    return std::atof(out.c_str() + at + 13);
}

struct TRoot {
    std::filesystem::path Dir;
    TRoot() {
        Dir = std::filesystem::temp_directory_path() / ("wyn-srvbench-" + std::to_string(getpid()));
        std::filesystem::create_directories(Dir / "www");
        std::ofstream(Dir / "www" / "index.html", std::ios::binary) << kBody;
    }
    ~TRoot() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
};

void Ours(benchmark::State& state, bool aHTTP2, double& aResult) {
    if (!Have(aHTTP2 ? "h2load" : "wrk") || !Have("taskset")) {
        state.SkipWithError("h2load, wrk or taskset missing");
        return;
    }
    TRoot root;
    // Threads made from here on (the server's) inherit the pin; the original mask comes back after.
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(ServerCPU(), &set);
    sched_setaffinity(0, sizeof set, &set);
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    // A port that was free: the server binds the port it is given.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const int port = ntohs(a.sin_port);
    server->SetPort(port);
    server->HTTP2Options().Enabled = true;
    server->SetDocumentRoot((root.Dir / "www").string());
    server->SetActive(true);
    sched_setaffinity(0, sizeof before, &before);
    for (auto _ : state)
        aResult = aHTTP2 ? H2Load(port) : WrkClose(port);
    server->SetActive(false);
    state.counters["requests_per_s"] = aResult;
}

void H2O(benchmark::State& state, bool aHTTP2, double& aResult) {
    if (!Have("h2o") || !Have(aHTTP2 ? "h2load" : "wrk") || !Have("taskset")) {
        state.SkipWithError("h2o, h2load, wrk or taskset missing");
        return;
    }
    TRoot root;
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
    const int port = ntohs(a.sin_port);
    std::ofstream(root.Dir / "h2o.conf")
        << "num-threads: 1\n"
        << "error-log: " << (root.Dir / "error.log").string() << "\n"
        << "listen:\n  host: 127.0.0.1\n  port: " << port << "\n"
        << "hosts:\n  default:\n    paths:\n      /:\n        file.dir: " << (root.Dir / "www").string()
        << "\n";
    std::vector<std::string> args{"taskset", "-c", std::to_string(ServerCPU()),
                                  "h2o",     "-c", (root.Dir / "h2o.conf").string()};
    std::vector<char*> argv;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back("SERVER_STARTER_PORT=127.0.0.1:" + std::to_string(port) + "=" + std::to_string(fd));
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    ::close(fd);
    if (pid <= 0) {
        state.SkipWithError("h2o did not start");
        return;
    }
    // h2o answers once it has read its configuration; the listening socket takes connections already.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state)
        aResult = aHTTP2 ? H2Load(port) : WrkClose(port);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    state.counters["requests_per_s"] = aResult;
}

void BM_OursH2c(benchmark::State& state) {
    Ours(state, true, g_oursH2);
}
void BM_H2OH2c(benchmark::State& state) {
    H2O(state, true, g_h2oH2);
}
void BM_OursHTTP1Close(benchmark::State& state) {
    Ours(state, false, g_oursClose);
}
void BM_H2OHTTP1Close(benchmark::State& state) {
    H2O(state, false, g_h2oClose);
    if (g_h2oH2 > 0 && g_h2oClose > 0)
        std::printf(
            "document root, %zu-byte file, one CPU each: h2c ours %.0f / h2o %.0f = %.2f (goal 0.70); "
            "HTTP/1 Connection: close ours %.0f / h2o %.0f = %.2f\n",
            std::char_traits<char>::length(kBody), g_oursH2, g_h2oH2, g_oursH2 / g_h2oH2, g_oursClose,
            g_h2oClose, g_oursClose / g_h2oClose);
}

} // namespace

BENCHMARK(BM_OursH2c)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_H2OH2c)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursHTTP1Close)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_H2OHTTP1Close)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
