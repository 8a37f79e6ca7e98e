// What the embeddings builder does with a large text: the embeddings component cuts it into chunks,
// asks a local fake embeddings service (plain HTTP on loopback, answering at once with one
// 1536-value vector) for each, and hands every vector to the store. Run once with the file store and
// once with a store that keeps nothing: the time with the file store beside the time of the same
// requests alone, and the bytes the kernel wrote to disk beside the final size of the file pair.
// WYN_BENCH_TEXT_MB sets the text's size (30 by default).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "ai/wynAI_DB_Vector_File.h"
#include "ai/wynAI_Helpers.h"
#include "ai/wynAI_OpenAI_Embeddings.h"
#include "bench/BenchRatio.h"

using namespace wyn;

namespace {

constexpr int32_t kChunkSize = 8000;

size_t TextBytes() {
    const char* mb = std::getenv("WYN_BENCH_TEXT_MB");
    double n = mb ? std::atof(mb) : 30.0;
    return size_t((n > 0 ? n : 30.0) * 1e6);
}

// Words and line breaks, as a book reads.
const std::string& Text() {
    static const std::string text = [] {
        std::mt19937 rng(3);
        std::string t;
        const size_t size = TextBytes();
        t.reserve(size + 16);
        while (t.size() < size) {
            size_t len = 2 + rng() % 9;
            for (size_t i = 0; i < len; ++i)
                t += char('a' + rng() % 26);
            t += rng() % 12 == 0 ? '\n' : ' ';
        }
        return t;
    }();
    return text;
}

// The answer to every request: one embedding of 1536 values in the form the service writes them.
const std::string& Answer() {
    static const std::string answer = [] {
        std::mt19937_64 rng(4);
        std::uniform_int_distribution<int64_t> digits(-300000000, 300000000);
        TwynArrayOfDouble v(wynAISimilarityDimension);
        for (double& x : v)
            x = double(digits(rng)) / 1e10;
        std::string body =
            "{\"object\":\"list\",\"data\":[{\"object\":\"embedding\",\"index\":0,\"embedding\":" +
            DoublesToVectorText(v) +
            "}],\"model\":\"text-embedding-ada-002\",\"usage\":{\"prompt_tokens\":1,\"total_tokens\":1}}";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    return answer;
}

// The fake service: one connection at a time, every request answered at once.
class TFakeEmbeddings {
public:
    TFakeEmbeddings() {
        FListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(FListen, 64);
        socklen_t len = sizeof a;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TFakeEmbeddings() {
        FStop = true;
        shutdown(FListen, SHUT_RDWR);
        close(FListen);
        FThread.join();
    }
    int Port() const { return FPort; }

private:
    void Serve() {
        while (!FStop) {
            int fd = accept(FListen, nullptr, nullptr);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Connection(fd);
            close(fd);
        }
    }
    void Connection(int fd) {
        std::string in;
        char buf[65536];
        for (;;) {
            size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t length = 0;
                size_t at = in.find("Content-Length:");
                if (at == std::string::npos) at = in.find("content-length:");
                if (at != std::string::npos && at < head)
                    length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
                if (in.size() >= head + 4 + length) {
                    in.erase(0, head + 4 + length);
                    const std::string& answer = Answer();
                    for (size_t sent = 0; sent < answer.size();) {
                        ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) return;
                        sent += size_t(n);
                    }
                    continue;
                }
            }
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, size_t(n));
        }
    }

    int FListen = -1, FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

TFakeEmbeddings& Service() {
    static TFakeEmbeddings service;
    return service;
}

// Keeps nothing: the requests alone.
class TNoStore : public TwynAI_Database_Vector {
public:
    using TwynAI_Database_Vector::TwynAI_Database_Vector;
    size_t Adds = 0;

protected:
    void DoAddData(const std::string&, const std::string&) override { ++Adds; }
    std::string DoQueryData(const std::string&) override { return {}; }
};

// The file store, with the time spent inside it counted.
class TTimedFileStore : public TwynAI_Database_Vector_File {
public:
    using TwynAI_Database_Vector_File::TwynAI_Database_Vector_File;
    double Seconds = 0;

protected:
    template <class F> void Timed(F f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    void DoAddData(const std::string& aInput, const std::string& aVector) override {
        Timed([&] { TwynAI_Database_Vector_File::DoAddData(aInput, aVector); });
    }
    void DoBeginAddData() override {
        Timed([&] { TwynAI_Database_Vector_File::DoBeginAddData(); });
    }
    void DoEndAddData() override {
        Timed([&] { TwynAI_Database_Vector_File::DoEndAddData(); });
    }
};

// Bytes this process had the kernel write to storage, from /proc/self/io.
double StorageBytesWritten() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    char key[64];
    unsigned long long value = 0;
    double written = -1;
    while (std::fscanf(f, "%63s %llu", key, &value) == 2)
        if (std::string(key) == "write_bytes:") written = double(value);
    std::fclose(f);
    return written;
}

void Embed(TwynAI_Database_Vector& store) {
    TwynAI_OpenAI_Embeddings embeddings(nullptr);
    embeddings.OpenAIOptions().ApiKey = "sk-bench";
    embeddings.EmbeddingsOptions().ChunkSize = kChunkSize;
    embeddings.SetDatabase(&store);
    embeddings.CreateEmbeddings(Text());
}

void BM_Embed_NoStore(benchmark::State& state) {
    setenv("OPENAI_BASE_URL", ("http://127.0.0.1:" + std::to_string(Service().Port()) + "/v1").c_str(), 1);
    size_t adds = 0;
    for (auto _ : state) {
        TNoStore store(nullptr);
        Embed(store);
        adds = store.Adds;
    }
    state.counters["chunks"] = double(adds);
}
BENCHMARK(BM_Embed_NoStore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Embed_FileStore(benchmark::State& state) {
    setenv("OPENAI_BASE_URL", ("http://127.0.0.1:" + std::to_string(Service().Port()) + "/v1").c_str(), 1);
    const auto folder =
        std::filesystem::temp_directory_path() / ("wyn-writes-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string vectors = (folder / "bench.wynvf").string(), chunks = (folder / "bench.wynif").string();
    double written = 0, size = 0, inStore = 0;
    for (auto _ : state) {
        std::filesystem::remove(vectors);
        std::filesystem::remove(chunks);
        TTimedFileStore store(nullptr);
        store.VectorFileOptions().VectorFilename = vectors;
        store.VectorFileOptions().InputFilename = chunks;
        // Counted when pages are dirtied, so nothing needs flushing first.
        const double before = StorageBytesWritten();
        Embed(store);
        written = StorageBytesWritten() - before;
        inStore = store.Seconds;
        size = double(std::filesystem::file_size(vectors) + std::filesystem::file_size(chunks));
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    state.counters["written_MB"] = written / 1e6;
    state.counters["db_MB"] = size / 1e6;
    state.counters["in_store_s"] = inStore;
}
BENCHMARK(BM_Embed_FileStore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    using wyn::bench::TRatio;
    return wyn::bench::RunWithRatios(
        argc, argv,
        {
            TRatio{"time with the file store vs the same requests alone", "BM_Embed_FileStore", "time",
                   "BM_Embed_NoStore", "time", 2.0, false},
            TRatio{"bytes written to disk vs final size of the pair", "BM_Embed_FileStore", "written_MB",
                   "BM_Embed_FileStore", "db_MB", 3.0, false},
        });
}
