// Decoding speed of the multipart/form-data decoder on a 256 MiB upload (one file part of pseudo-random
// bytes with scattered line ends and dashes, and a field) from its file into a folder, beside a plain
// stream copy of the same file into the same folder, in the same run. The process is pinned to one CPU
// before either runs, so both share it. Files go to the system temp folder (TMPDIR; /dev/shm keeps the
// disk out of the figure). The figure is decoding MB/s over copying MB/s.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "platform/net/IdMultipartFormData.h"
#include "platform/rtl/Streams.h"
#include "server/wynHTTP_MultipartFormData.h"

namespace {

using namespace wyn;
namespace fs = std::filesystem;

constexpr int64_t kFileBytes = int64_t(256) << 20;

// The one CPU both runs share: the first the process may use.
void PinToOneCPU() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

// The file content, made as the encoder reads it, so the 256 MiB never sit in memory at once.
class TNoiseStream : public TStream {
public:
    explicit TNoiseStream(int64_t aSize) : FSize(aSize) {}
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* aBuffer, int64_t aCount) override {
        auto* out = static_cast<uint8_t*>(aBuffer);
        int64_t n = std::min(aCount, FSize - FPosition);
        for (int64_t i = 0; i < n; ++i, ++FPosition) {
            FState = FState * 6364136223846793005ull + 1442695040888963407ull;
            // Every 4 KiB a line end and dashes that start a delimiter and go nowhere.
            const int64_t inPage = FPosition % 4096;
            out[i] = inPage < 4 ? uint8_t("\r\n--"[inPage]) : uint8_t(FState >> 56);
        }
        return n < 0 ? 0 : n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Size() const override { return FSize; }
    int64_t Position() const override { return FPosition; }
    int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
        const int64_t base = aOrigin == soBeginning ? 0 : aOrigin == soCurrent ? FPosition : FSize;
        if (base + aOffset < 0) return -1;
        if (base + aOffset != FPosition) {
            // Regenerate from the start up to the target: only the encoder's own rewinds come here.
            FPosition = 0;
            FState = 1;
            std::string skip(64 * 1024, '\0');
            while (FPosition < base + aOffset)
                Read(skip.data(), std::min<int64_t>(int64_t(skip.size()), base + aOffset - FPosition));
        }
        return FPosition;
    }

private:
    int64_t FSize;
    int64_t FPosition = 0;
    uint64_t FState = 1;
};

struct TUpload {
    fs::path Folder, Body, Out;
    std::string Boundary;
    int64_t Size = 0;
};

fs::path gMadeFolder; // removed at the end when a benchmark made it

const TUpload& Upload() {
    static const TUpload upload = [] {
        TUpload u;
        std::string pattern = (fs::temp_directory_path() / "wyn-multipart-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::perror("mkdtemp");
        u.Folder = pattern;
        gMadeFolder = u.Folder;
        u.Body = u.Folder / "upload.wyn_ps";
        u.Out = u.Folder / "out";
        fs::create_directory(u.Out);
        TIdMultiPartFormDataStream form;
        form.AddFormField("comment", "a large upload");
        form.AddObject("file", "application/octet-stream", std::make_unique<TNoiseStream>(kFileBytes),
                       "big.bin");
        u.Boundary = form.Boundary();
        TFileStream body(u.Body.string(), fmCreate, 0600);
        body.CopyFrom(&form, 0);
        u.Size = body.Size();
        return u;
    }();
    return upload;
}

void Clear(const fs::path& aFolder) {
    for (const auto& e : fs::directory_iterator(aFolder))
        fs::remove(e.path());
}

// Times each iteration itself so the clean-up between them stays out of the figure.
template <class F> void Measure(benchmark::State& state, F aRun) {
    const TUpload& u = Upload();
    double seconds = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        aRun(u);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += u.Size;
        state.PauseTiming();
        Clear(u.Out);
        state.ResumeTiming();
    }
    state.counters["MB_per_s"] = seconds > 0 ? double(bytes) / 1e6 / seconds : 0;
}

void BM_Decode(benchmark::State& state) {
    Measure(state, [](const TUpload& u) {
        TFileStream body(u.Body.string(), fmOpenRead);
        TwynHTTPMultipartFormDataDecoder decoder(nullptr);
        decoder.ExtractFiles(&body, u.Boundary, u.Out.string());
    });
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StreamCopy(benchmark::State& state) {
    Measure(state, [](const TUpload& u) {
        TFileStream body(u.Body.string(), fmOpenRead);
        TFileStream copy((u.Out / "copy.bin").string(), fmCreate, 0600);
        copy.CopyFrom(&body, 0);
    });
}
BENCHMARK(BM_StreamCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    PinToOneCPU();
    using wyn::bench::TRatio;
    const int rc = wyn::bench::RunWithRatios(argc, argv,
                                             {TRatio{"decode vs stream copy, MB/s", "BM_Decode", "MB_per_s",
                                                     "BM_StreamCopy", "MB_per_s", 0.5, true}});
    std::error_code ignored;
    if (!gMadeFolder.empty()) fs::remove_all(gMadeFolder, ignored);
    return rc;
}
