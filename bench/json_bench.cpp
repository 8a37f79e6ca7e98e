// Reads and writes an embeddings answer of about 1 MB (data[] of objects, each with 1536 numbers, laid out
// as the service sends it), and reads the same text with nlohmann-json for comparison. Figures are bytes
// of JSON text per second.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>

#include "foundation/wynJSON.h"

#ifdef WYN_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

constexpr int kDimensions = 1536;

std::string EmbeddingsAnswer(size_t targetBytes) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> value(-0.08f, 0.08f);
    std::string s = "{\n  \"object\": \"list\",\n  \"data\": [\n";
    for (int index = 0; s.size() < targetBytes; ++index) {
        if (index > 0) s += ",\n";
        s += "    {\n      \"object\": \"embedding\",\n      \"index\": " + std::to_string(index) +
             ",\n      \"embedding\": [\n";
        for (int i = 0; i < kDimensions; ++i) {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, value(rng)); // shortest float text, as served
            s += "        ";
            s.append(buf, r.ptr);
            s += i + 1 < kDimensions ? ",\n" : "\n";
        }
        s += "      ]\n    }";
    }
    s += "\n  ],\n  \"model\": \"text-embedding-ada-002-v2\",\n  \"usage\": {\n    \"prompt_tokens\": 2048,\n"
         "    \"total_tokens\": 2048\n  }\n}\n";
    return s;
}

const std::string& Answer() {
    static const std::string text = EmbeddingsAnswer(1 << 20);
    return text;
}

void BM_wynJSON_Read(benchmark::State& state) {
    const std::string& text = Answer();
    wyn::TwynJSON doc(nullptr);
    for (auto _ : state) {
        doc.Read(text);
        benchmark::DoNotOptimize(doc.Count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["members"] = double(doc.GetNode("data")->Count());
}
BENCHMARK(BM_wynJSON_Read)->Unit(benchmark::kMillisecond);

void BM_wynJSON_Write(benchmark::State& state) {
    wyn::TwynJSON doc(nullptr);
    doc.Read(Answer());
    size_t written = 0;
    for (auto _ : state) {
        std::string out = doc.Text();
        written = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_wynJSON_Write)->Unit(benchmark::kMillisecond);

// What a caller does with the answer: each vector's values as doubles.
void BM_wynJSON_ReadAndConvertVectors(benchmark::State& state) {
    const std::string& text = Answer();
    wyn::TwynJSON doc(nullptr);
    for (auto _ : state) {
        doc.Read(text);
        double sum = 0;
        wyn::IwynObjectJSON data = doc.GetNode("data");
        for (int32_t i = 0; i < data->Count(); ++i) {
            wyn::IwynObjectJSON embedding = data->GetItem(i)->GetNode("embedding");
            for (int32_t k = 0; k < embedding->Count(); ++k)
                sum += embedding->GetItem(k)->Value().AsDouble();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_wynJSON_ReadAndConvertVectors)->Unit(benchmark::kMillisecond);

#ifdef WYN_BENCH_NLOHMANN
void BM_nlohmann_Read(benchmark::State& state) {
    const std::string& text = Answer();
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_nlohmann_Read)->Unit(benchmark::kMillisecond);

void BM_nlohmann_Write(benchmark::State& state) {
    nlohmann::json doc = nlohmann::json::parse(Answer());
    size_t written = 0;
    for (auto _ : state) {
        std::string out = doc.dump();
        written = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_nlohmann_Write)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
