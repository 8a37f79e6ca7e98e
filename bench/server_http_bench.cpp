// Requests per second of the server's document root next to h2o and nghttpd serving the same small file,
// in the same run: over h2c and over HTTP/2 with TLS (the same self-signed certificate for all) with
// h2load (8 connections, 32 streams each, 50000 requests), and over HTTP/1 with wrk sending
// Connection: close (this server answers one request per connection on that path; nghttpd speaks only
// HTTP/2, so h2o alone is the reference there). Every server is pinned to the same CPU, h2o and nghttpd
// with one thread; the clients run on another CPU. Each server answers one request before it is
// measured, so start-up is not counted. The figures are the ratios ours / reference, of requests per
// second and of server CPU time per request.
//
// h2o gets its listening socket from us (bound to 127.0.0.1 port 0, handed over as an inherited
// descriptor through its server-starter variable), so no port is guessed. nghttpd binds its own port:
// one that was free a moment before.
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

#include "bench/BenchCert.h"
#include "bench/BenchRatio.h"
#include "bench/BenchServers.h"
#include "server/wynWebSocket_Server.h"

extern char** environ;

namespace {

using namespace wyn;
using bench::ProcessCPUSeconds;

constexpr const char* kBody = "<p>Hello world, from the document root.</p>\n";

// ClosePool: the Connection: close leg again with the server's thread pool on (its threads wait for the
// next connection instead of one being started for each).
enum class TLeg { H2c, TLS, Close, ClosePool };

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

// What the leg needs beyond the server: null when it is all there.
const char* Missing(TLeg aLeg) {
    if (!Have("taskset")) return "taskset missing";
    if (aLeg == TLeg::Close || aLeg == TLeg::ClosePool) return Have("wrk") ? nullptr : "wrk missing";
    if (!Have("h2load")) return "h2load missing";
    if (aLeg == TLeg::TLS && !bench::BenchCert().Ok) return "no certificate (openssl command)";
    return nullptr;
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

std::string URL(TLeg aLeg, int aPort) {
    return std::string(aLeg == TLeg::TLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(aPort) +
           "/index.html";
}

// One request answered in full (h2load over HTTP/1 for the Connection: close leg): the server is up.
// Tried again for a while, as a server that binds its own port may not listen yet.
bool Answers(TLeg aLeg, int aPort) {
    const std::string cmd = std::string("h2load -n 1 -c 1 ") +
                            (aLeg == TLeg::Close || aLeg == TLeg::ClosePool ? "--h1 " : "") +
                            URL(aLeg, aPort);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (Run(cmd).find("1 succeeded") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// h2load's requests per second (0 unless every request succeeded).
double H2Load(TLeg aLeg, int aPort) {
    const std::string out =
        Run("taskset -c " + std::to_string(ClientCPU()) + " h2load -c 8 -m 32 -n 50000 " + URL(aLeg, aPort));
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
    const std::string out = Run("taskset -c " + std::to_string(ClientCPU()) +
                                " wrk -t1 -c8 -d3s -H 'Connection: close' " + URL(TLeg::Close, aPort));
    const size_t at = out.find("Requests/sec:");
    if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "wrk: %s\n", out.c_str());
        return 0;
    }
    return std::atof(out.c_str() + at + 13);
}

// The rate, and the CPU time (user and system) process aPid spent per request meanwhile: ours shares
// the process with this thread, which only waits for the client's output then.
void Measure(benchmark::State& state, TLeg aLeg, int aPort, pid_t aPid) {
    if (!Answers(aLeg, aPort)) {
        state.SkipWithError("the server did not answer");
        return;
    }
    double result = 0, cpu = 0;
    for (auto _ : state) {
        const double before = ProcessCPUSeconds(aPid);
        const bool close = aLeg == TLeg::Close || aLeg == TLeg::ClosePool;
        result = close ? WrkClose(aPort) : H2Load(aLeg, aPort);
        // The client's own count of requests is its rate over its run: wrk runs 3 s, h2load 50000.
        const double requests = close ? result * 3 : 50000;
        cpu = result > 0 ? (ProcessCPUSeconds(aPid) - before) * 1e6 / requests : 0;
    }
    state.counters["requests_per_s"] = result;
    state.counters["cpu_us_per_request"] = cpu;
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

// A loopback port that was free (for servers that bind the port they are given).
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Starts aArgs pinned to the server CPU, with aExtraEnv added to our environment; -1 on failure.
pid_t Spawn(std::vector<std::string> aArgs, const std::vector<std::string>& aExtraEnv) {
    aArgs.insert(aArgs.begin(), {"taskset", "-c", std::to_string(ServerCPU())});
    std::vector<char*> argv;
    for (auto& s : aArgs)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.insert(env.end(), aExtraEnv.begin(), aExtraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

void Stop(pid_t aPid) {
    kill(aPid, SIGTERM);
    waitpid(aPid, nullptr, 0);
}

void Ours(benchmark::State& state, TLeg aLeg) {
    if (const char* missing = Missing(aLeg)) {
        state.SkipWithError(missing);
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
    const int port = FreePort();
    server->SetPort(port);
    server->HTTP2Options().Enabled = true;
    if (aLeg == TLeg::TLS) {
        server->SSL = true;
        server->SSLOptions().CertFile = bench::BenchCert().Cert;
        server->SSLOptions().KeyFile = bench::BenchCert().Key;
    }
    server->SetDocumentRoot((root.Dir / "www").string());
    if (aLeg == TLeg::ClosePool) server->SetThreadPool(true);
    server->SetActive(true);
    sched_setaffinity(0, sizeof before, &before);
    Measure(state, aLeg, port, getpid());
    server->SetActive(false);
}

void H2O(benchmark::State& state, TLeg aLeg) {
    if (const char* missing = Have("h2o") ? Missing(aLeg) : "h2o missing") {
        state.SkipWithError(missing);
        return;
    }
    TRoot root;
    int port = 0;
    const int fd = bench::InheritableLoopbackListener(port);
    if (fd < 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    std::ofstream conf(root.Dir / "h2o.conf");
    conf << "num-threads: 1\n"
         << "error-log: " << (root.Dir / "error.log").string() << "\n"
         << "listen:\n  host: 127.0.0.1\n  port: " << port << "\n";
    if (aLeg == TLeg::TLS)
        conf << "  ssl:\n    certificate-file: " << bench::BenchCert().Cert
             << "\n    key-file: " << bench::BenchCert().Key
             << "\n    ocsp-update-interval: 0\n"; // a self-signed certificate has nothing to fetch
    conf << "hosts:\n  default:\n    paths:\n      /:\n        file.dir: " << (root.Dir / "www").string()
         << "\n";
    conf.close();
    const pid_t pid =
        Spawn({"h2o", "-c", (root.Dir / "h2o.conf").string()},
              {"SERVER_STARTER_PORT=127.0.0.1:" + std::to_string(port) + "=" + std::to_string(fd)});
    ::close(fd);
    if (pid <= 0) {
        state.SkipWithError("h2o did not start");
        return;
    }
    // taskset runs the server in its own process: the pid is the server's.
    Measure(state, aLeg, port, pid);
    Stop(pid);
}

void Nghttpd(benchmark::State& state, TLeg aLeg) {
    if (const char* missing = Have("nghttpd") ? Missing(aLeg) : "nghttpd missing") {
        state.SkipWithError(missing);
        return;
    }
    TRoot root;
    const int port = FreePort();
    std::vector<std::string> args{"nghttpd", "-n", "1", "-a", "127.0.0.1", "-d", (root.Dir / "www").string()};
    if (aLeg == TLeg::TLS) {
        args.push_back(std::to_string(port));
        args.push_back(bench::BenchCert().Key);
        args.push_back(bench::BenchCert().Cert);
    } else {
        args.push_back("--no-tls");
        args.push_back(std::to_string(port));
    }
    const pid_t pid = Spawn(args, {});
    if (pid <= 0) {
        state.SkipWithError("nghttpd did not start");
        return;
    }
    Measure(state, aLeg, port, pid);
    Stop(pid);
}

#define WYN_LEG(aName, aServer, aLeg)                                                                        \
    void BM_##aName(benchmark::State& state) {                                                               \
        aServer(state, aLeg);                                                                                \
    }                                                                                                        \
    BENCHMARK(BM_##aName)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()

WYN_LEG(OursH2c, Ours, TLeg::H2c);
WYN_LEG(H2OH2c, H2O, TLeg::H2c);
WYN_LEG(NghttpdH2c, Nghttpd, TLeg::H2c);
WYN_LEG(OursTLS, Ours, TLeg::TLS);
WYN_LEG(H2OTLS, H2O, TLeg::TLS);
WYN_LEG(NghttpdTLS, Nghttpd, TLeg::TLS);
WYN_LEG(OursHTTP1Close, Ours, TLeg::Close);
WYN_LEG(H2OHTTP1Close, H2O, TLeg::Close);
WYN_LEG(OursPoolHTTP1Close, Ours, TLeg::ClosePool);

} // namespace

int main(int argc, char** argv) {
    const char* r = "requests_per_s";
    const char* c = "cpu_us_per_request";
    return wyn::bench::RunWithRatios(
        argc, argv,
        {{"document root over h2c: ours / h2o", "BM_OursH2c", r, "BM_H2OH2c", r, 0.7},
         {"document root over h2c: ours / nghttpd", "BM_OursH2c", r, "BM_NghttpdH2c", r, 0.7},
         {"document root over HTTP/2 with TLS: ours / h2o", "BM_OursTLS", r, "BM_H2OTLS", r, 0.7},
         {"document root over HTTP/2 with TLS: ours / nghttpd", "BM_OursTLS", r, "BM_NghttpdTLS", r, 0.7},
         {"document root over h2c, CPU per request: ours / nghttpd", "BM_OursH2c", c, "BM_NghttpdH2c", c, 2.0,
          false},
         {"document root over HTTP/2 with TLS, CPU per request: ours / nghttpd", "BM_OursTLS", c,
          "BM_NghttpdTLS", c, 2.0, false},
         {"document root, HTTP/1 Connection: close: ours / h2o", "BM_OursHTTP1Close", r, "BM_H2OHTTP1Close",
          r, 0.7},
         {"HTTP/1 Connection: close, server CPU per request: ours / h2o", "BM_OursHTTP1Close", c,
          "BM_H2OHTTP1Close", c, 2.0, false},
         {"HTTP/1 Connection: close, thread pool on: ours / h2o", "BM_OursPoolHTTP1Close", r,
          "BM_H2OHTTP1Close", r, 0.7},
         {"HTTP/1 Connection: close, thread pool on, server CPU per request: ours / h2o",
          "BM_OursPoolHTTP1Close", c, "BM_H2OHTTP1Close", c, 2.0, false}});
}
