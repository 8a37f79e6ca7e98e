// The file vector store at the size of a real corpus: 20,000 chunks with 1536-value vectors. Measures
// loading the file pair, one nearest-chunk query (which reads the pair again, as the store does), the
// reading of vector text by both roads, and the raw cosine scan next to a plain sum over the same
// array, which shows what the memory bus allows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ai/wynAI_DB_Vector_File.h"
#include "ai/wynAI_Helpers.h"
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
    size_t VectorBytes = 0;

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
            chunks << "Chunk " << i
                   << " of the benchmark corpus, JSON-escaped text as the builder stores it.\r\n";
        }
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

void BM_QueryNearestChunk(benchmark::State& state) {
    Corpus& c = TheCorpus();
    TwynAI_Database_Vector_File store(nullptr);
    store.VectorFileOptions().VectorFilename = c.VectorFile;
    store.VectorFileOptions().InputFilename = c.ChunkFile;
    std::string answer;
    for (auto _ : state)
        benchmark::DoNotOptimize(answer = store.QueryData(c.Query));
    if (answer.rfind("Chunk 10000 ", 0) != 0) state.SkipWithError("the query found the wrong chunk");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.VectorBytes));
}
BENCHMARK(BM_QueryNearestChunk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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

// The raw scan: one cosine per stored vector over the parsed array.
void BM_CosineScan(benchmark::State& state) {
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
BENCHMARK(BM_CosineScan)->Unit(benchmark::kMillisecond)->UseRealTime();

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

BENCHMARK_MAIN();
