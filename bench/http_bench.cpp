// 1 MB GETs over one kept connection, through the library's HTTP client and through curl, against the
// same loopback server of this program (plain http and https; the server speaks TLS through the same
// run-time loaded OpenSSL). curl runs as a command with many URLs in one go, twice with different
// counts, so that its start-up cancels out of the per-GET time. A certificate for 127.0.0.1 is made at
// start with the openssl command.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCert.h"
#include "bench/BenchRatio.h"
#include "platform/rtl/Streams.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "webapi/wynHTTP_Client.h"

namespace {

using namespace wyn;

// 1 << 20 is 1,048,576 bytes. The server's body, its Content-Length, the client's size check and
// the throughput figures all use this constant, so they change together.
constexpr size_t kBody = 1 << 20;

// The first call runs the openssl command. Both kinds of benchmark check Ok before they build a
// server, and do so for plain http too, since the certificate path is handed to the client and to
// curl in either case.
const bench::TBenchCert& Cert() {
    return bench::BenchCert();
}

// The server: a thread per connection, every GET answered with the same 1 MB body, kept alive.
class TServer {
public:
    // The socket is listening before the constructor returns, so a client may connect at once,
    // even if the acceptor thread has not run yet. That thread starts last because the connection
    // threads read the head, body and TLS context without a lock.
    explicit TServer(bool aTLS) : FTLS(aTLS), FBody(kBody, 'x') {
        if (FTLS) {
            FContexts.SSLOptions().Mode = sslmServer;
            FContexts.SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
            FContexts.SSLOptions().CertFile = Cert().Cert;
            FContexts.SSLOptions().KeyFile = Cert().Key;
            FContexts.Init();
        }
        FListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads
        // it back for the URL.
        bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(FListen, 64);
        socklen_t len = sizeof a;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(kBody) + "\r\n\r\n";
        FAcceptor = std::thread([this] { Accept(); });
    }
    // The shutdown wakes the thread blocked in accept. It is joined before the connection threads
    // because it alone adds to their vector. Each of those ends when its peer closes or an error
    // occurs, so clients must have disconnected by now or the join waits.
    ~TServer() {
        FStop = true;
        shutdown(FListen, SHUT_RDWR);
        close(FListen);
        FAcceptor.join();
        for (auto& t : FConnections)
            t.join();
    }
    std::string URL() const {
        return std::string(FTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort);
    }

private:
    void Accept() {
        while (!FStop) {
            int fd = accept(FListen, nullptr, nullptr);
            if (fd < 0) return;
            // Head and body go out in separate writes. Without TCP_NODELAY a small segment could
            // wait for the peer's acknowledgement and distort the timing.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            FConnections.emplace_back([this, fd] { Serve(fd); });
        }
    }
    // Owns the descriptor and closes it on each way out, including a failed handshake. A null ssl
    // marks a plain connection, and the two lambdas below hide that difference from the request
    // loop.
    void Serve(int fd) {
        SSL* ssl = nullptr;
        if (FTLS) {
            ssl = SSL_new(FContexts.SSLContext()->Context());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                close(fd);
                return;
            }
        }
        auto recvSome = [&](char* buf, size_t size) -> long {
            return ssl ? SSL_read(ssl, buf, int(size)) : long(recv(fd, buf, size, 0));
        };
        // A write may take only part of the data, so it loops. The 65536 cap keeps the length
        // within SSL_write's int and splits the 1 MB body into at least 16 calls. MSG_NOSIGNAL
        // turns a vanished peer into an error instead of a SIGPIPE.
        auto sendAll = [&](const char* data, size_t size) {
            while (size > 0) {
                long n = ssl ? SSL_write(ssl, data, int(std::min<size_t>(size, 65536)))
                             : long(send(fd, data, size, MSG_NOSIGNAL));
                if (n <= 0) return false;
                data += n;
                size -= size_t(n);
            }
            return true;
        };
        std::string in;
        char buf[16384];
        for (bool open = true; open;) {
            size_t head;
            while ((head = in.find("\r\n\r\n")) == std::string::npos) {
                long n = recvSome(buf, sizeof buf);
                if (n <= 0) {
                    open = false;
                    break;
                }
                in.append(buf, size_t(n));
            }
            if (!open) break;
            // Drops one request up to and including its blank line, and keeps any bytes of the
            // next one already received. The path is not looked at and a request body is not
            // expected, so this suits GETs only.
            in.erase(0, head + 4);
            open = sendAll(FHead.data(), FHead.size()) && sendAll(FBody.data(), FBody.size());
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
    }

    bool FTLS;
    std::string FBody, FHead;
    TIdServerIOHandlerSSLOpenSSL FContexts;
    int FListen = -1, FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FAcceptor;
    std::vector<std::thread> FConnections;
};

void GetsThroughTheClient(benchmark::State& state, bool aTLS) {
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    TServer server(aTLS);
    TwynIdHTTP http;
    http.SetReadTimeout(30000);
    // The certificate is self-signed, so it serves as its own root.
    http.TLSOptions().RootCertFile = Cert().Cert;
    TMemoryStream body;
    const std::string url = server.URL() + "/big";
    for (auto _ : state) {
        // Emptied each time so that the size check below covers this response alone.
        body.Clear();
        http.Get(url, &body);
        if (body.Size() != int64_t(kBody)) state.SkipWithError("short body");
    }
    // Closes the kept connection so that the server's thread sees its end; the server's destructor
    // joins that thread.
    http.Disconnect();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

// Wall seconds of one curl run that fetches the URL `count` times over one connection.
double CurlSeconds(const std::string& aURL, int aCount) {
    // curl expands [1-20] into 20 URLs fetched by one process; the single quotes keep the shell
    // from treating the brackets and question mark as a pattern.
    std::string cmd = "curl -s -o /dev/null --cacert " + Cert().Cert + " '" + aURL + "/big?i=[1-" +
                      std::to_string(aCount) + "]'";
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? s : -1;
}

void GetsThroughCurl(benchmark::State& state, bool aTLS) {
    if (!Cert().Ok) return state.SkipWithError("no certificate (openssl command)");
    if (std::system("curl --version >/dev/null 2>&1") != 0) return state.SkipWithError("no curl command");
    TServer server(aTLS);
    constexpr int kFew = 20, kMany = 220;
    double perGet = 0;
    for (auto _ : state) {
        double few = CurlSeconds(server.URL(), kFew), many = CurlSeconds(server.URL(), kMany);
        if (few < 0 || many < 0) return state.SkipWithError("curl failed");
        // The start-up cost is in both runs and drops out, leaving 200 GETs. With 0.05 s for the
        // few and 0.25 s for the many, the result is 0.20 / 200 = 1 ms per GET.
        perGet = (many - few) / double(kMany - kFew);
        // Reports the time of one GET although the iteration made 240, which is why the byte count
        // below adds one body per iteration.
        state.SetIterationTime(perGet);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

void BM_Get1MB_Client_HTTP(benchmark::State& state) {
    GetsThroughTheClient(state, false);
}
BENCHMARK(BM_Get1MB_Client_HTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Get1MB_Curl_HTTP(benchmark::State& state) {
    GetsThroughCurl(state, false);
}
// UseManualTime makes the library take the time set in the loop. The count is fixed at 3 because
// the reported time is tiny, and the library would otherwise ask for many iterations, each with
// two curl runs.
BENCHMARK(BM_Get1MB_Curl_HTTP)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);

void BM_Get1MB_Client_HTTPS(benchmark::State& state) {
    GetsThroughTheClient(state, true);
}
BENCHMARK(BM_Get1MB_Client_HTTPS)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Get1MB_Curl_HTTPS(benchmark::State& state) {
    GetsThroughCurl(state, true);
}
BENCHMARK(BM_Get1MB_Curl_HTTPS)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    using wyn::bench::TRatio;
    // The names must match the registered benchmarks or the line reads "not measured". Both values
    // are GETs per second: 950 for the client against 1000 for curl gives 0.95, which meets the
    // goal of 0.9.
    return wyn::bench::RunWithRatios(
        argc, argv,
        {
            TRatio{"1 MB GET over http: client vs curl", "BM_Get1MB_Client_HTTP", "rate",
                   "BM_Get1MB_Curl_HTTP", "rate", 0.9, true},
            TRatio{"1 MB GET over https: client vs curl", "BM_Get1MB_Client_HTTPS", "rate",
                   "BM_Get1MB_Curl_HTTPS", "rate", 0.9, true},
        });
}
