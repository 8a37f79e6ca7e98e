// TLS servers on loopback, driven by the same clients: the completion-port engine with its TLS server
// IO handler, the thread-per-connection TCP server with the OpenSSL server IO handler, and
// `openssl s_server` (its line-reversing mode, one connection at a time) as the outside reference.
// - echo: round trips per second of 1 KiB lines over one TLS connection (an in-process client);
// - stream: echo throughput, MB/s of 8 KiB lines with 16 of them in flight, over one TLS connection;
// - handshakes: full handshakes per second as `openssl s_time -new` counts them (connect, handshake,
//   close, one after the other).
// The ratios printed at the end are the figures. A self-signed certificate is made at start with the
// openssl command.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "bench/BenchCert.h"
#include "bench/BenchRatio.h"
#include "platform/net/IdCustomTCPServer.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "transport/wynIndy_IOHandler_IO_Server_OpenSSL.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace {

using namespace wyn;

// The load loops look at the clock before each trip, so a run passes this limit by the trip in
// progress. Rates are divided by the time measured, not by this constant.
constexpr auto kEchoRun = std::chrono::milliseconds(1500);
constexpr int kHandshakeSeconds = 3;
constexpr size_t kLine = 1024;
constexpr size_t kStreamLine = 8 * 1024;
// With 8 KiB lines this keeps about 128 KiB travelling, so the stream figure shows throughput and
// not the wait for one round trip.
constexpr int kInFlight = 16;

const bench::TBenchCert& Cert() {
    return bench::BenchCert();
}

// Used by both in-process servers, so they offer the same protocol versions, certificate and key.
// The s_server process gets the same certificate and key on its command line.
void ServerOptions(TIdSSLOptions& o) {
    o.Mode = sslmServer;
    o.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    o.CertFile = Cert().Cert;
    o.KeyFile = Cert().Key;
}

// What Register relies on: the constructor starts the server, Port() gives the port to connect to
// or 0 if the start failed, and the destructor stops it.
struct TServer {
    virtual ~TServer() = default;
    virtual int Port() = 0;
};

// Echoes bytes, not lines: it polls the source with a zero timeout, empties the input buffer and
// sends that back. A long line may therefore return in several pieces, which the client's ReadLn
// joins again. With nothing buffered it returns without writing.
void EchoWhatCame(TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    io->CheckForDataOnSource(0);
    TIdBytes got;
    io->InputBuffer().ExtractToBytes(got, -1, false);
    if (!got.empty()) io->Write(got);
}

class TEngineServer : public TServer {
public:
    // Port 0 lets the system choose a free port. The TLS options, IO handler, scheduler and
    // callback are all in place before SetActive(true), because clients can arrive from then on.
    TEngineServer() {
        TIdSocketHandle* b = FServer.Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        b->SetPort(0);
        FServer.ListenQueue = 1024;
        ServerOptions(FHandler.SSLOptions());
        FHandler.SetThreads(4);
        FServer.SetIOHandler(&FHandler);
        FServer.SetScheduler(&FScheduler);
        FServer.OnExecute = EchoWhatCame;
        FServer.SetActive(true);
    }
    // Stops the server while its parts still exist. Members are destroyed in reverse order, so
    // FHandler and FScheduler go before the FServer that was pointed at them.
    ~TEngineServer() override { FServer.SetActive(false); }
    int Port() override { return FServer.Bindings().Items(0)->Port(); }

private:
    TIdTCPServer FServer;
    TwynIdSchedulerOfIO FScheduler;
    TwynIdServerIOHandlerOpenSSLIOCP FHandler;
};

class TThreadServer : public TServer {
public:
    TThreadServer() {
        TIdSocketHandle* b = FServer.Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetIPVersion(Id_IPv4);
        b->SetPort(0);
        FServer.ListenQueue = 1024;
        ServerOptions(FHandler.SSLOptions());
        FServer.SetIOHandler(&FHandler);
        // TLS begins here, on the connection's own side of the server: leaving pass-through mode
        // starts it, with the read timeout set first so that a silent client cannot hold it
        // forever. The cast holds because FHandler is the OpenSSL server IO handler, whose
        // connections use this class.
        FServer.OnConnect = [](TIdContext* AContext) {
            auto* tls = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
            tls->SetReadTimeout(30000);
            tls->SetPassThrough(false);
        };
        FServer.OnExecute = [](TIdContext* AContext) {
            TIdIOHandler* io = AContext->Connection()->IOHandler();
            TIdBytes got;
            // A count of -1 takes whatever the read brings instead of waiting for a fixed size,
            // and false replaces the old content of got instead of appending to it.
            io->ReadBytes(got, -1, false);
            io->Write(got);
        };
        FServer.SetActive(true);
    }
    // FHandler is destroyed before FServer, so the server has to be inactive before the members
    // go.
    ~TThreadServer() override { FServer.SetActive(false); }
    int Port() override { return FServer.Bindings().Items(0)->Port(); }

private:
    TIdTCPServer FServer;
    TIdServerIOHandlerSSLOpenSSL FHandler;
};

// openssl s_server on 127.0.0.1 with a port of the system's choosing, which it names on its output.
class TSServer : public TServer {
public:
    // Starts the child with its output on a pipe and reads until the line that names the port. If
    // the pipe or the fork fails, or the child ends early, FPort stays 0 and the benchmark is
    // skipped.
    TSServer() {
        int out[2];
        if (pipe(out) != 0) return;
        FPid = fork();
        if (FPid == 0) {
            // Both output streams go to the pipe, so the port line is found on whichever one it is
            // printed.
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-rev", "-cert",
                   Cert().Cert.c_str(), "-key", Cert().Key.c_str(), static_cast<char*>(nullptr));
            // Reached only if execlp fails. _exit ends the child without running the parent's exit
            // handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        // The parent must drop its own write end, or fgets would never see end of file after the
        // child has gone.
        close(out[1]);
        FOut = fdopen(out[0], "r");
        char line[512];
        while (FOut && fgets(line, sizeof line, FOut)) {
            const std::string s(line);
            const size_t at = s.find("ACCEPT 127.0.0.1:");
            if (at == std::string::npos) continue;
            FPort = std::stoi(s.substr(at + 17));
            break;
        }
        // It reports every connection: read on, so that it never waits for a full pipe.
        if (FOut)
            FDrain = std::thread([f = FOut] {
                char sink[4096];
                while (fgets(sink, sizeof sink, f)) {
                }
            });
    }
    // The order matters: ending the child closes the pipe's write end, which gives the drain
    // thread its end of file, so the join returns. Only then may FOut be closed, since that thread
    // reads from it.
    ~TSServer() override {
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            waitpid(FPid, nullptr, 0);
        }
        if (FDrain.joinable()) FDrain.join();
        if (FOut) fclose(FOut);
    }
    int Port() override { return FPort; }

private:
    pid_t FPid = -1;
    FILE* FOut = nullptr;
    std::thread FDrain;
    int FPort = 0;
};

// A TLS client that verifies the server, connected.
std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> NewClient(int aPort) {
    auto client = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    client->SetUseNagle(false);
    client->SetHost("127.0.0.1");
    client->SetPort(TIdPort(aPort));
    client->SetReadTimeout(30000);
    client->SSLOptions().Mode = sslmClient;
    client->SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    // The certificate is self-signed, so it serves as its own root and peer verification can
    // succeed.
    client->SSLOptions().RootCertFile = Cert().Cert;
    client->SSLOptions().VerifyMode = {sslvrfPeer};
    // Set before Open, so that the handshake is part of connecting and stays outside the timed
    // loops.
    client->SetPassThrough(false);
    client->Open();
    return client;
}

// Echo throughput in MB/s: 8 KiB lines, kInFlight of them on the way at any time.
double StreamLoad(int aPort) {
    auto client = NewClient(aPort);
    const std::string line(kStreamLine - 1, 's');
    // Fills the window before the clock starts. After that each line read is replaced by one
    // written, which keeps the number in flight constant.
    for (int i = 0; i < kInFlight; ++i)
        client->WriteLn(line);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kEchoRun;
    long lines = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Only the length is compared, because s_server sends each line back reversed.
        if (client->ReadLn().size() != line.size()) throw std::runtime_error("echo lost bytes");
        ++lines;
        client->WriteLn(line);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client->Close();
    // Counts lines that came back, one direction only, in decimal megabytes: 30,000 lines in 1.5 s
    // give 30,000 * 8192 / 1.5 / 1e6 = 163.84 MB/s.
    return double(lines) * double(kStreamLine) / seconds / 1e6;
}

// Round trips per second of 1 KiB lines over one TLS connection.
double EchoLoad(int aPort) {
    auto owned = NewClient(aPort);
    TIdSSLIOHandlerSocketOpenSSL& client = *owned;
    const std::string line(kLine - 1, 'e');
    const auto end = std::chrono::steady_clock::now() + kEchoRun;
    long trips = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        // One line out, then a wait for its echo: nothing overlaps, so the result reflects latency
        // and not bandwidth.
        client.WriteLn(line);
        if (client.ReadLn().size() != line.size()) throw std::runtime_error("echo lost bytes");
        ++trips;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client.Close();
    return double(trips) / seconds;
}

// Full handshakes per second as openssl s_time counts them.
double HandshakeLoad(int aPort) {
    // Standard error is merged in, so the summary is found on either stream.
    const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(aPort) + " -new -time " +
                            std::to_string(kHandshakeSeconds) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    // "<n> connections in <s> real seconds"
    std::smatch m;
    // Asking for "real seconds" picks the wall-clock summary and passes over the one in CPU time.
    // "1500 connections in 4 real seconds" gives 375 per second.
    if (!std::regex_search(out, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) return 0;
    const double seconds = std::stod(m[2]);
    // A 0 from here, as from a failed popen or a missing summary, is what the handshake benchmark
    // reports as an error.
    return seconds > 0 ? std::stod(m[1]) / seconds : 0;
}

// Registers three benchmarks for one server kind. Each runs a single iteration, since the load
// functions do their own timing and the result is the counter; the framework's time also includes
// starting and stopping the server.
template <class TKind> void Register(const std::string& aName) {
    benchmark::RegisterBenchmark((aName + "/echo").c_str(),
                                 [](benchmark::State& state) {
                                     if (!Cert().Ok)
                                         return state.SkipWithError("no certificate (openssl command)");
                                     for (auto _ : state) {
                                         // A fresh server per iteration, declared inside the loop
                                         // so that it stops after the load function has closed its
                                         // client.
                                         TKind server;
                                         if (server.Port() == 0)
                                             return state.SkipWithError("server did not start");
                                         state.counters["trips/s"] = EchoLoad(server.Port());
                                     }
                                 })
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark((aName + "/stream").c_str(),
                                 [](benchmark::State& state) {
                                     if (!Cert().Ok)
                                         return state.SkipWithError("no certificate (openssl command)");
                                     for (auto _ : state) {
                                         TKind server;
                                         if (server.Port() == 0)
                                             return state.SkipWithError("server did not start");
                                         state.counters["MB/s"] = StreamLoad(server.Port());
                                     }
                                 })
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark((aName + "/handshakes").c_str(),
                                 [](benchmark::State& state) {
                                     if (!Cert().Ok)
                                         return state.SkipWithError("no certificate (openssl command)");
                                     for (auto _ : state) {
                                         TKind server;
                                         if (server.Port() == 0)
                                             return state.SkipWithError("server did not start");
                                         const double rate = HandshakeLoad(server.Port());
                                         if (rate == 0) return state.SkipWithError("s_time reported nothing");
                                         state.counters["handshakes/s"] = rate;
                                     }
                                 })
        ->Iterations(1)
        ->UseRealTime();
}

} // namespace

// Registration has to come before RunWithRatios. The ratios find their figures by text, so the
// prefixes here, the suffixes in Register and the counter names must match the strings below
// exactly.
int main(int argc, char** argv) {
    using wyn::bench::TRatio;
    Register<TEngineServer>("engine");
    Register<TThreadServer>("threads");
    Register<TSServer>("s_server");
    return wyn::bench::RunWithRatios(
        argc, argv,
        {
            TRatio{"full handshakes (s_time): engine vs openssl s_server", "engine/handshakes",
                   "handshakes/s", "s_server/handshakes", "handshakes/s", 0.8, true},
            TRatio{"full handshakes (s_time): engine vs thread per connection", "engine/handshakes",
                   "handshakes/s", "threads/handshakes", "handshakes/s", 0.8, true},
            TRatio{"1 KiB echo round trips: engine vs openssl s_server", "engine/echo", "trips/s",
                   "s_server/echo", "trips/s", 0.8, true},
            TRatio{"1 KiB echo round trips: engine vs thread per connection", "engine/echo", "trips/s",
                   "threads/echo", "trips/s", 0.8, true},
            TRatio{"echo throughput (8 KiB lines): engine vs openssl s_server", "engine/stream", "MB/s",
                   "s_server/stream", "MB/s", 0.8, true},
            TRatio{"echo throughput (8 KiB lines): engine vs thread per connection", "engine/stream", "MB/s",
                   "threads/stream", "MB/s", 0.8, true},
        });
}
