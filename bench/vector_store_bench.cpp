// The file vector store at the size of a real corpus: 20,000 chunks with 1536-value vectors. Measures
// loading the file pair, the first query of a store (which reads and parses the pair) beside a bare
// read() + from_chars loop over the same file, a query on unchanged files beside the bare cosine scan,
// the peak memory of a load (in a process of its own) beside the raw doubles and chunk texts, the
// reading of vector text by both roads, and the cosine scan next to a plain sum over the same array,
// which shows what the memory bus allows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai/wynAI_DB_Vector_File.h"
#include "ai/wynAI_Helpers.h"
#include "bench/BenchRatio.h"
#include "foundation/wynJSON.h"

using namespace wyn;

namespace {

constexpr size_t kChunks = 20000;
constexpr size_t kDims = 1536;

// The pair, written once per run into a temporary folder that goes when the program ends.
struct Corpus {
    std::filesystem::path Folder;
    std::string VectorFile, ChunkFile;
    std::string Query;
    std::vector<std::string> Lines; // a sample of vector lines
    size_t VectorBytes = 0, ChunkBytes = 0;

    Corpus() {
        Folder = std::filesystem::temp_directory_path() / ("wyn-vector-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(Folder);
        VectorFile = (Folder / "bench.wynvf").string();
        ChunkFile = (Folder / "bench.wynif").string();
        std::mt19937_64 rng(1);
        // Embedding-like values: about 0.01 in size, printed with up to 10 significant digits.
        std::uniform_int_distribution<int64_t> digits(-300000000, 300000000);
        std::ofstream vectors(VectorFile, std::ios::binary), chunks(ChunkFile, std::ios::binary);
        TwynArrayOfDouble v(kDims);
        for (size_t i = 0; i < kChunks; ++i) {
            for (double& x : v)
                x = double(digits(rng)) / 1e10;
            std::string line = DoublesToVectorText(v);
            VectorBytes += line.size() + 2;
            if (i < 64) Lines.push_back(line);
            if (i == kChunks / 2) Query = line;
            vectors << line << "\r\n";
            std::string chunk = "Chunk " + std::to_string(i) +
                                " of the benchmark corpus, JSON-escaped text as the builder stores it.";
            ChunkBytes += chunk.size();
            chunks << chunk << "\r\n";
        }
        vectors.close();
        chunks.close();
        // The store trusts the files' stamps once they are older than their resolution.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ~Corpus() {
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
};

Corpus& TheCorpus() {
    static Corpus corpus;
    return corpus;
}

// All stored vectors parsed into one contiguous array.
const std::vector<double>& Matrix() {
    static const std::vector<double> matrix = [] {
        std::vector<double> m;
        m.reserve(kChunks * kDims);
        std::mt19937_64 rng(2);
        std::uniform_int_distribution<int64_t> digits(-300000000, 300000000);
        for (size_t i = 0; i < kChunks * kDims; ++i)
            m.push_back(double(digits(rng)) / 1e10);
        return m;
    }();
    return matrix;
}

void BM_LoadPair(benchmark::State& state) {
    Corpus& c = TheCorpus();
    TwynAI_Database_Vector_File store(nullptr);
    store.VectorFileOptions().VectorFilename = c.VectorFile;
    store.VectorFileOptions().InputFilename = c.ChunkFile;
    for (auto _ : state)
        store.LoadFiles();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.VectorBytes));
    state.counters["chunks"] = double(kChunks);
}
BENCHMARK(BM_LoadPair)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first query of a store: both files read and every vector parsed, then the scan.
void BM_FirstQuery(benchmark::State& state) {
    Corpus& c = TheCorpus();
    std::string answer;
    for (auto _ : state) {
        TwynAI_Database_Vector_File store(nullptr);
        store.VectorFileOptions().VectorFilename = c.VectorFile;
        store.VectorFileOptions().InputFilename = c.ChunkFile;
        benchmark::DoNotOptimize(answer = store.QueryData(c.Query));
    }
    if (answer.rfind("Chunk 10000 ", 0) != 0) state.SkipWithError("the query found the wrong chunk");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.VectorBytes));
}
BENCHMARK(BM_FirstQuery)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The least a reader of the vector file can do: one read() of its size, from_chars over every number.
void BM_BareReadFromChars(benchmark::State& state) {
    Corpus& c = TheCorpus();
    std::vector<double> values;
    values.reserve(kChunks * kDims);
    for (auto _ : state) {
        int fd = open(c.VectorFile.c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        std::unique_ptr<char[]> text(new char[size_t(st.st_size)]);
        size_t got = 0;
        while (got < size_t(st.st_size)) {
            ssize_t n = read(fd, text.get() + got, size_t(st.st_size) - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        close(fd);
        values.clear();
        const char* p = text.get();
        const char* end = p + got;
        while (p < end) {
            if (*p == '[' || *p == ',' || *p == ']' || *p == '\r' || *p == '\n') {
                ++p;
                continue;
            }
            double v;
            auto r = std::from_chars(p, end, v);
            if (r.ec != std::errc()) {
                state.SkipWithError("bad number");
                break;
            }
            values.push_back(v);
            p = r.ptr;
        }
        benchmark::DoNotOptimize(values.data());
    }
    if (values.size() != kChunks * kDims) state.SkipWithError("wrong count");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.VectorBytes));
}
BENCHMARK(BM_BareReadFromChars)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What askdesk waits for: a query whose two files did not change since the store's last query.
void BM_QueryNearestChunk(benchmark::State& state) {
    Corpus& c = TheCorpus();
    TwynAI_Database_Vector_File store(nullptr);
    store.VectorFileOptions().VectorFilename = c.VectorFile;
    store.VectorFileOptions().InputFilename = c.ChunkFile;
    std::string answer = store.QueryData(c.Query);
    for (auto _ : state)
        benchmark::DoNotOptimize(answer = store.QueryData(c.Query));
    if (answer.rfind("Chunk 10000 ", 0) != 0) state.SkipWithError("the query found the wrong chunk");
}
BENCHMARK(BM_QueryNearestChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak memory of one load, in a process of its own (this program run again with --wyn-load-rss), beside
// the raw doubles and chunk texts the store has to hold.
long ResidentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int MeasureLoadRSS(const char* vectorFile, const char* chunkFile, const char* query) {
    TwynAI_Database_Vector_File store(nullptr);
    store.VectorFileOptions().VectorFilename = vectorFile;
    store.VectorFileOptions().InputFilename = chunkFile;
    const long before = ResidentKiB();
    std::string answer = store.QueryData(query);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("%ld %ld %d\n", long(u.ru_maxrss), before, answer.rfind("Chunk 10000 ", 0) == 0 ? 1 : 0);
    return 0;
}

void BM_LoadPeakRSS(benchmark::State& state) {
    Corpus& c = TheCorpus();
    const std::string queryFile = (c.Folder / "query.txt").string();
    std::ofstream(queryFile) << c.Query;
    long peak = 0, before = 0;
    int found = 0;
    for (auto _ : state) {
        std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --wyn-load-rss " + c.VectorFile + " " +
                          c.ChunkFile + " " + queryFile;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p || std::fscanf(p, "%ld %ld %d", &peak, &before, &found) != 3) state.SkipWithError("no child");
        if (p) pclose(p);
    }
    if (!found) state.SkipWithError("the query found the wrong chunk");
    const double raw = double(kChunks * kDims * sizeof(double) + c.ChunkBytes) / double(1 << 20);
    state.counters["peak_MiB"] = double(peak - before) / 1024.0;
    state.counters["raw_MiB"] = raw;
}
BENCHMARK(BM_LoadPeakRSS)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One 1536-value line read on the plain road (the writer's own form) and on the document road.
void BM_ReadVectorLine_Plain(benchmark::State& state) {
    Corpus& c = TheCorpus();
    TwynArrayOfDouble out;
    size_t bytes = 0, i = 0;
    for (auto _ : state) {
        const std::string& line = c.Lines[i++ % c.Lines.size()];
        detail::VectorTextToDoublesInto(line, out, wynAISimilarityDimension);
        benchmark::DoNotOptimize(out.data());
        bytes += line.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReadVectorLine_Plain)->Unit(benchmark::kMicrosecond);

void BM_ReadVectorLine_Document(benchmark::State& state) {
    Corpus& c = TheCorpus();
    TwynArrayOfDouble out;
    size_t bytes = 0, i = 0;
    for (auto _ : state) {
        const std::string& line = c.Lines[i++ % c.Lines.size()];
        TOwned<TwynJSON> doc(new TwynJSON(nullptr));
        doc->Read(line);
        out.clear();
        for (int32_t k = 0; k < doc->Count() && size_t(k) < wynAISimilarityDimension; ++k)
            out.push_back(doc->GetItem(k)->Value().AsDouble());
        benchmark::DoNotOptimize(out.data());
        bytes += line.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReadVectorLine_Document)->Unit(benchmark::kMicrosecond);

// The similarity of two vector texts as the helper computes it (both texts read each call).
void BM_VectorTextSimilarity(benchmark::State& state) {
    Corpus& c = TheCorpus();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(VectorTextSimilarity(c.Query, c.Lines[i++ % c.Lines.size()]));
}
BENCHMARK(BM_VectorTextSimilarity)->Unit(benchmark::kMicrosecond);

// The store's scan over the parsed array: one dot product per stored vector against the vector's sum
// of squares kept from the load, through the library's own kernel.
void BM_CosineScan(benchmark::State& state) {
    const std::vector<double>& m = Matrix();
    TwynArrayOfDouble query(m.begin(), m.begin() + kDims);
    std::vector<double> squares(kChunks);
    for (size_t r = 0; r < kChunks; ++r)
        squares[r] = detail::DotProduct(m.data() + r * kDims, m.data() + r * kDims, kDims);
    const double querySquares = detail::DotProduct(query.data(), query.data(), kDims);
    for (auto _ : state) {
        double best = -2.0;
        for (size_t r = 0; r < kChunks; ++r) {
            double s = detail::CosineFromSums(detail::DotProduct(query.data(), m.data() + r * kDims, kDims),
                                              querySquares, squares[r]);
            if (s > best) best = s;
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size() * sizeof(double)));
}
BENCHMARK(BM_CosineScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The definition written out: three sums in one strictly sequential pass per stored vector.
void BM_CosineScan_Sequential(benchmark::State& state) {
    const std::vector<double>& m = Matrix();
    TwynArrayOfDouble query(m.begin(), m.begin() + kDims);
    for (auto _ : state) {
        double best = -2.0;
        for (size_t r = 0; r < kChunks; ++r) {
            const double* p = m.data() + r * kDims;
            double dot = 0, sa = 0, sb = 0;
            for (size_t k = 0; k < kDims; ++k) {
                dot += query[k] * p[k];
                sa += query[k] * query[k];
                sb += p[k] * p[k];
            }
            double s = (sa == 0 || sb == 0) ? 0.0 : dot / (std::sqrt(sa) * std::sqrt(sb));
            if (s > best) best = s;
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size() * sizeof(double)));
}
BENCHMARK(BM_CosineScan_Sequential)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same scan through CosineSimilarity, one row copied into a vector at a time.
void BM_CosineScan_Helper(benchmark::State& state) {
    const std::vector<double>& m = Matrix();
    TwynArrayOfDouble query(m.begin(), m.begin() + kDims), row(kDims);
    for (auto _ : state) {
        double best = -2.0;
        for (size_t r = 0; r < kChunks; ++r) {
            std::copy(m.begin() + ptrdiff_t(r * kDims), m.begin() + ptrdiff_t((r + 1) * kDims), row.begin());
            best = std::max(best, CosineSimilarity(query, row));
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size() * sizeof(double)));
}
BENCHMARK(BM_CosineScan_Helper)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the memory bus gives: a plain sum over the same array.
void BM_PlainSum(benchmark::State& state) {
    const std::vector<double>& m = Matrix();
    for (auto _ : state) {
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        const double* p = m.data();
        const size_t n = m.size();
        for (size_t k = 0; k + 4 <= n; k += 4) {
            s0 += p[k];
            s1 += p[k + 1];
            s2 += p[k + 2];
            s3 += p[k + 3];
        }
        benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size() * sizeof(double)));
}
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--wyn-load-rss") == 0) {
        std::ifstream in(argv[4]);
        std::string query((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return MeasureLoadRSS(argv[2], argv[3], query.c_str());
    }
    using wyn::bench::TRatio;
    return wyn::bench::RunWithRatios(
        argc, argv,
        {
            TRatio{"vector text to doubles: first query vs bare read+from_chars", "BM_FirstQuery", "rate",
                   "BM_BareReadFromChars", "rate", 0.8, true},
            TRatio{"peak RSS of a load vs raw doubles + chunk texts", "BM_LoadPeakRSS", "peak_MiB",
                   "BM_LoadPeakRSS", "raw_MiB", 1.5, false},
            TRatio{"query on unchanged files (time) vs bare scan (time)", "BM_QueryNearestChunk", "time",
                   "BM_CosineScan", "time", 3.0, false},
            TRatio{"cosine scan vs plain sum", "BM_CosineScan", "rate", "BM_PlainSum", "rate", 0.7, true},
            TRatio{"sequential definition scan vs plain sum (for comparison)", "BM_CosineScan_Sequential",
                   "rate", "BM_PlainSum", "rate", 0.7, true},
        });
}
