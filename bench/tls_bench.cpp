// TLS over loopback: bulk throughput through the OpenSSL IO handlers next to a plain OpenSSL loop
// (SSL_write/SSL_read on the sockets, the same library and contexts, no handler around it), and full
// handshakes per second (TCP connect, handshake with certificate verification, close) both ways.
// The server side of each pair runs on its own thread. Both sides of both variants send without delay
// (TCP_NODELAY), and the bulk runs report the process's CPU time per MB beside their speed. A
// self-signed certificate is made at start with the openssl command.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchCert.h"
#include "bench/BenchRatio.h"
#include "platform/net/IdSocketHandle.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"

namespace {

using namespace wyn;

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kTransfer = 8 * 1024 * 1024; // bytes per iteration of the bulk runs

const bench::TBenchCert& Cert() {
    return bench::BenchCert();
}

void ClientOptions(TIdSSLOptions& o) {
    o.Mode = sslmClient;
    o.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    o.RootCertFile = Cert().Cert;
    o.VerifyMode = {sslvrfPeer};
}

void ServerOptions(TIdSSLOptions& o) {
    o.Mode = sslmServer;
    o.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    o.CertFile = Cert().Cert;
    o.KeyFile = Cert().Key;
}

struct TListener {
    TIdSocketHandle Binding;
    TListener() {
        Binding.SetIP("127.0.0.1");
        Binding.AllocateSocket(Id_SOCK_STREAM);
        Binding.Bind();
        Binding.Listen(64);
        Binding.UpdateBindingLocal();
    }
};

// User and system time of the whole process (both sides of a pair), in microseconds.
double ProcessCPUMicroseconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> NewClient(int aPort) {
    auto h = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    h->SetUseNagle(false);
    h->SetHost("127.0.0.1");
    h->SetPort(TIdPort(aPort));
    h->SetReadTimeout(30000);
    ClientOptions(h->SSLOptions());
    h->SetPassThrough(false);
    return h;
}

// --- Through the handlers -------------------------------------------------------------------------

void BM_Bulk_Handler(benchmark::State& state) {
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    TListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    ServerOptions(server.SSLOptions());
    server.Init();
    std::thread sink([&] {
        try {
            std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
                server.Accept(&listener.Binding, nullptr, nullptr));
            SetNoDelay(peer->Binding()->Handle());
            peer->SetReadTimeout(30000);
            peer->SetPassThrough(false);
            TIdBytes got;
            for (;;) {
                // Whatever each read brings, as a streaming consumer takes it.
                for (size_t total = 0; total < kTransfer; total += got.size())
                    peer->ReadBytes(got, -1, false);
                peer->Write(TIdBytes{1});
            }
        } catch (const std::exception&) {
            // The client closed: the run is over.
        }
    });
    auto client = NewClient(int(listener.Binding.Port()));
    client->Open();
    const TIdBytes block(kBlock, 0x5a);
    TIdBytes ack;
    const double cpu = ProcessCPUMicroseconds();
    for (auto _ : state) {
        for (size_t sent = 0; sent < kTransfer; sent += kBlock)
            client->Write(block);
        client->ReadBytes(ack, 1, false);
    }
    const double mb = double(state.iterations()) * double(kTransfer) / 1e6;
    state.counters["cpu_us_per_MB"] = (ProcessCPUMicroseconds() - cpu) / mb;
    client->Close();
    sink.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}
BENCHMARK(BM_Bulk_Handler)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Handshake_Handler(benchmark::State& state) {
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    TListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    ServerOptions(server.SSLOptions());
    server.Init();
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            try {
                std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
                    server.Accept(&listener.Binding, nullptr, nullptr));
                if (stop) break;
                SetNoDelay(peer->Binding()->Handle());
                peer->SetReadTimeout(30000);
                peer->SetPassThrough(false);
                peer->Close();
            } catch (const std::exception&) {
            }
        }
    });
    auto client = NewClient(int(listener.Binding.Port()));
    for (auto _ : state) {
        // Each connection builds a fresh client context, so every handshake is a full one.
        client->Open();
        client->Close();
    }
    stop = true;
    // One last connection wakes the acceptor.
    TIdIOHandlerStack wake;
    wake.SetHost("127.0.0.1");
    wake.SetPort(listener.Binding.Port());
    wake.Open();
    wake.Close();
    acceptor.join();
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Handshake_Handler)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What each new connection of a client handler pays before its handshake: building its context.
void BM_ClientContext_Build(benchmark::State& state) {
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    TIdSSLIOHandlerSocketOpenSSL client;
    ClientOptions(client.SSLOptions());
    for (auto _ : state) {
        client.PrepareContext();
        client.Close();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ClientContext_Build)->Unit(benchmark::kMicrosecond);

// --- Plain OpenSSL on the same library ------------------------------------------------------------

int ConnectLoopback(int aPort) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(aPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Contexts as the handlers build them, so the two sides of a comparison differ only in the handler.
struct TPlainContexts {
    TIdServerIOHandlerSSLOpenSSL Server;
    TIdSSLIOHandlerSocketOpenSSL Client;
    TPlainContexts() {
        ServerOptions(Server.SSLOptions());
        Server.Init();
        ClientOptions(Client.SSLOptions());
        Client.PrepareContext();
    }
};

bool WriteAll(SSL* ssl, const uint8_t* data, size_t size) {
    while (size > 0) {
        int n = SSL_write(ssl, data, int(size));
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void BM_Bulk_PlainOpenSSL(benchmark::State& state) {
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    TPlainContexts contexts;
    TListener listener;
    std::thread sink([&] {
        int fd = accept(listener.Binding.Handle(), nullptr, nullptr);
        SetNoDelay(fd);
        SSL* ssl = SSL_new(contexts.Server.SSLContext()->Context());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::vector<uint8_t> buf(32 * 1024);
            for (bool open = true; open;) {
                size_t got = 0;
                while (got < kTransfer) {
                    int n = SSL_read(ssl, buf.data(), int(std::min(buf.size(), kTransfer - got)));
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    got += size_t(n);
                }
                uint8_t ack = 1;
                if (open && !WriteAll(ssl, &ack, 1)) open = false;
            }
        }
        SSL_free(ssl);
        close(fd);
    });
    int fd = ConnectLoopback(int(listener.Binding.Port()));
    SSL* ssl = SSL_new(contexts.Client.SSLContext()->Context());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    const std::vector<uint8_t> block(kBlock, 0x5a);
    const double cpu = ProcessCPUMicroseconds();
    for (auto _ : state) {
        for (size_t sent = 0; sent < kTransfer; sent += kBlock)
            WriteAll(ssl, block.data(), block.size());
        uint8_t ack = 0;
        while (SSL_read(ssl, &ack, 1) == -1 && SSL_get_error(ssl, -1) == SSL_ERROR_WANT_READ) {
        }
    }
    state.counters["cpu_us_per_MB"] =
        (ProcessCPUMicroseconds() - cpu) / (double(state.iterations()) * double(kTransfer) / 1e6);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    sink.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}
BENCHMARK(BM_Bulk_PlainOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Handshake_PlainOpenSSL(benchmark::State& state) {
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    TPlainContexts contexts;
    TListener listener;
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            int fd = accept(listener.Binding.Handle(), nullptr, nullptr);
            if (fd < 0) break;
            SetNoDelay(fd);
            if (!stop) {
                SSL* ssl = SSL_new(contexts.Server.SSLContext()->Context());
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            close(fd);
        }
    });
    for (auto _ : state) {
        int fd = ConnectLoopback(int(listener.Binding.Port()));
        SSL* ssl = SSL_new(contexts.Client.SSLContext()->Context());
        SSL_set_fd(ssl, fd);
        // A fresh session object and no session offered: a full handshake each time.
        if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }
    stop = true;
    close(ConnectLoopback(int(listener.Binding.Port())));
    acceptor.join();
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Handshake_PlainOpenSSL)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    using wyn::bench::TRatio;
    return wyn::bench::RunWithRatios(
        argc, argv,
        {
            TRatio{"full handshakes: handler vs reused-context loop", "BM_Handshake_Handler", "rate",
                   "BM_Handshake_PlainOpenSSL", "rate", 0.8, true},
            TRatio{"bulk: handler vs plain loop", "BM_Bulk_Handler", "rate", "BM_Bulk_PlainOpenSSL", "rate",
                   0.95, true},
            TRatio{"CPU per MB: handler vs plain loop", "BM_Bulk_Handler", "cpu_us_per_MB",
                   "BM_Bulk_PlainOpenSSL", "cpu_us_per_MB", 1.1, false},
        });
}
