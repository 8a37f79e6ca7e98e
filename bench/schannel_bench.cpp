// Bulk TLS over loopback through the SChannel IO handler, next to the OpenSSL client handler as the
// reference: the same OpenSSL server handler on a thread, the same certificate, the same transfer. Each
// pair (Download_*, Upload_*) is read as a ratio: SChannel / OpenSSL bytes per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchCert.h"
#include "platform/net/IdSocketHandle.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "transport/wynSSL_SChannel_Indy.h"

namespace {

using namespace wyn;

constexpr size_t kBlock = 64 * 1024;
// A whole multiple of kBlock: 8 MiB / 64 KiB = 128 writes. The sending loops stop only on block
// boundaries, so with any other size they would overshoot and the surplus would spill into the
// next iteration's reads.
constexpr size_t kTransfer = 8 * 1024 * 1024; // bytes per iteration

const bench::TBenchCert& Cert() {
    return bench::BenchCert();
}

// No port is set before Bind, so the system picks one. UpdateBindingLocal comes last because Bulk
// reads that port back to tell the client where to connect.
struct TListener {
    TIdSocketHandle Binding;
    TListener() {
        Binding.SetIP("127.0.0.1");
        Binding.AllocateSocket(Id_SOCK_STREAM);
        Binding.Bind();
        Binding.Listen(4);
        Binding.UpdateBindingLocal();
    }
};

enum class TClient { OpenSSL, SChannel };

std::unique_ptr<TIdSSLIOHandlerSocketBase> NewClient(TClient aKind, int aPort) {
    std::unique_ptr<TIdSSLIOHandlerSocketBase> h;
    if (aKind == TClient::OpenSSL) {
        auto o = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
        o->SSLOptions().Mode = sslmClient;
        o->SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        h = std::move(o);
    } else {
        auto s = std::make_unique<TwynIdSSLIOHandlerSocketSChannel>();
        s->SetTLSVersion(tlsUndefined);
        h = std::move(s);
    }
    h->SetHost("127.0.0.1");
    h->SetPort(TIdPort(aPort));
    h->SetReadTimeout(30000);
    // With pass-through off the handler speaks TLS; it is set here, before Bulk calls Open.
    h->SetPassThrough(false);
    return h;
}

// aDownload: the server sends kTransfer bytes per request byte; else it takes them and answers one byte.
void Bulk(benchmark::State& state, TClient aKind, bool aDownload) {
    // Checked before any socket or thread exists, so this early return has nothing to clean up.
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    TListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    server.SSLOptions().Mode = sslmServer;
    server.SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    server.SSLOptions().CertFile = Cert().Cert;
    server.SSLOptions().KeyFile = Cert().Key;
    server.Init();
    // The thread borrows listener and server by reference, so it must be joined before they go out
    // of scope.
    std::thread peerThread([&] {
        try {
            std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
                server.Accept(&listener.Binding, nullptr, nullptr));
            peer->SetReadTimeout(30000);
            peer->SetPassThrough(false);
            const TIdBytes block(kBlock, 0x5a);
            TIdBytes got;
            // Has no exit of its own: the exception raised once the client has closed ends it.
            for (;;) {
                if (aDownload) {
                    peer->ReadBytes(got, 1, false);
                    for (size_t sent = 0; sent < kTransfer; sent += kBlock)
                        peer->Write(block);
                } else {
                    // A count of -1 takes whatever has arrived, and false replaces the contents of
                    // got, so got.size() is just this read's share of the total.
                    for (size_t total = 0; total < kTransfer; total += got.size())
                        peer->ReadBytes(got, -1, false);
                    peer->Write(TIdBytes{1});
                }
            }
        } catch (const std::exception&) {
            // The client closed: the run is over.
        }
    });
    auto client = NewClient(aKind, int(listener.Binding.Port()));
    // The listener is already listening, so this may run before the thread reaches Accept.
    client->Open();
    const TIdBytes block(kBlock, 0x5a);
    TIdBytes got;
    // Connection and handshake are done by now, so only the transfer is timed; one connection
    // serves all iterations of the run.
    for (auto _ : state) {
        if (aDownload) {
            client->Write(TIdBytes{1});
            for (size_t total = 0; total < kTransfer; total += got.size())
                client->ReadBytes(got, -1, false);
        } else {
            for (size_t sent = 0; sent < kTransfer; sent += kBlock)
                client->Write(block);
            // Waits until the server has taken the full transfer; otherwise the iteration could
            // end with data still in socket buffers.
            client->ReadBytes(got, 1, false);
        }
    }
    // Must precede the join, as the peer is blocked reading the next request.
    client->Close();
    peerThread.join();
    // Counts payload only, without the single request or answer byte: 10 iterations give
    // 83,886,080 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}

void BM_Download_OpenSSL(benchmark::State& s) {
    Bulk(s, TClient::OpenSSL, true);
}
void BM_Download_SChannel(benchmark::State& s) {
    Bulk(s, TClient::SChannel, true);
}
void BM_Upload_OpenSSL(benchmark::State& s) {
    Bulk(s, TClient::OpenSSL, false);
}
void BM_Upload_SChannel(benchmark::State& s) {
    Bulk(s, TClient::SChannel, false);
}
// Wall time is used because the server's share of the work runs on another thread, which the main
// thread's CPU time would miss.
BENCHMARK(BM_Download_OpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download_SChannel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload_OpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload_SChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
