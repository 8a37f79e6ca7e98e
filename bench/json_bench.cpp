// The JSON document model against nlohmann-json on the same texts, in one run: an embeddings answer of
// about 1 MB (data[] of objects, each with 1536 numbers, laid out as the service sends it) and a mixed
// document of many small objects and strings. After the timings a table gives each ratio (reference time
// over ours: above 1 we are faster) and the heap bytes held per member of a 4 MB [1,1,...] beside the
// reference's.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/wynJSON.h"

#ifdef WYN_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// Numbers in one embedding; each is written on its own indented line.
constexpr int kDimensions = 1536;

// The fixed seed gives the same numbers on each run. The size is tested between whole objects, so
// the text ends somewhat above targetBytes but is complete JSON.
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
            // to_chars writes no terminating zero, so the append below must stop at r.ptr.
            auto r = std::to_chars(buf, buf + sizeof buf, value(rng)); // shortest float text, as served
            s += "        ";
            s.append(buf, r.ptr);
            // The comma is left out after the last number, where i is 1535, as JSON allows no
            // trailing comma.
            s += i + 1 < kDimensions ? ",\n" : "\n";
        }
        s += "      ]\n    }";
    }
    s += "\n  ],\n  \"model\": \"text-embedding-ada-002-v2\",\n  \"usage\": {\n    \"prompt_tokens\": 2048,\n"
         "    \"total_tokens\": 2048\n  }\n}\n";
    return s;
}

// Many small objects: short and long strings, a few numbers, literals and a small array each, as a chat
// or listing answer holds them.
std::string MixedDocument(size_t targetBytes) {
    std::mt19937 rng(7);
    static const char* words[] = {"alpha",  "beta", "gamma",           "delta",       "epsilon",
                                  "zeta",   "eta",  "theta",           "iota",        "kappa",
                                  "lambda", "mu",   "\\u00e9t\\u00e9", "line\\nbreak"};
    // Picks one of the 14 words. The last two hold JSON escapes, a backslash followed by u00e9 or
    // n, so the parsers also have to decode strings and cannot just copy them.
    auto word = [&] { return std::string(words[rng() % (sizeof words / sizeof *words)]); };
    std::string s = "{\"object\":\"list\",\"items\":[";
    for (int i = 0; s.size() < targetBytes; ++i) {
        if (i > 0) s += ',';
        std::string text;
        // k starts between 0 and 11 and runs down to 0, which gives 1 to 12 words and so a text
        // that is not empty.
        for (int k = int(rng() % 12); k >= 0; --k)
            text += word() + ' ';
        s += "{\"id\":\"item-" + std::to_string(i) + "\",\"type\":\"" + word() +
             "\",\"index\":" + std::to_string(i) +
             ",\"score\":" + std::to_string(double(rng() % 100000) / 1000.0) +
             ",\"active\":" + (rng() % 2 ? "true" : "false") + ",\"parent\":null,\"text\":\"" + text +
             "\",\"tags\":[\"" + word() + "\",\"" + word() + "\"],\"owner\":{\"name\":\"" + word() +
             "\",\"role\":\"user\"}}";
    }
    s += "],\"has_more\":false}";
    return s;
}

// Built at the first call and kept until the program ends. Both libraries thus read the same
// string, and references to it stay valid in the lambdas of PrintInterleavedRatios.
const std::string& Answer() {
    static const std::string text = EmbeddingsAnswer(1 << 20);
    return text;
}

const std::string& Mixed() {
    static const std::string text = MixedDocument(1 << 20);
    return text;
}

// Heap bytes in use (small blocks and mapped ones).
size_t HeapInUse() {
    // Both fields are needed: uordblks counts the blocks in use inside the heap, while malloc
    // serves large requests by mmap and reports those in hblkhd.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Builds [1,1,...] just below the target size. For a target of 8 it stops at "[1,1,1" and closes
// it: 7 bytes with 3 members. For 4 MiB that makes 2,097,151 members.
std::string Ones(size_t targetBytes) {
    std::string s = "[1";
    s.reserve(targetBytes + 2);
    while (s.size() + 2 < targetBytes)
        s += ",1";
    s += ']';
    return s;
}

// Sum of every number under aDoc, each read as a double.
void SumNumbers(wyn::IwynJSONIntf& aDoc, double& aSum) {
    // Walks the tree depth first and adds to the caller's sum, which must be set to zero
    // beforehand. Strings, literals and nulls add nothing.
    for (int32_t i = 0, n = aDoc.Count(); i < n; ++i) {
        wyn::IwynObjectJSON item = aDoc.GetItem(i);
        switch (item->JSONType()) {
        case wyn::wynJSONNumber:
            aSum += item->ValueAsDouble();
            break;
        case wyn::wynJSONObject:
        case wyn::wynJSONList:
            // Lists and objects are both walked through the same interface, by index.
            SumNumbers(*item->JSONObject(), aSum);
            break;
        default:
            break;
        }
    }
}

// One document object serves all iterations, so constructing it is not part of the time.
void ReadBench(benchmark::State& state, const std::string& text) {
    wyn::TwynJSON doc(nullptr);
    for (auto _ : state) {
        doc.Read(text);
        // Uses the result, so that the compiler cannot drop the work as unused.
        benchmark::DoNotOptimize(doc.Count());
    }
    // Iterations times text size lets the library report bytes per second, which can be compared
    // between the two documents.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_wynJSON_Read(benchmark::State& state) {
    ReadBench(state, Answer());
}
BENCHMARK(BM_wynJSON_Read)->Unit(benchmark::kMillisecond);

void BM_wynJSON_ReadMixed(benchmark::State& state) {
    ReadBench(state, Mixed());
}
BENCHMARK(BM_wynJSON_ReadMixed)->Unit(benchmark::kMillisecond);

// Parsing happens before the loop, so the time covers turning the tree into text and releasing
// that text.
void BM_wynJSON_Write(benchmark::State& state) {
    wyn::TwynJSON doc(nullptr);
    doc.Read(Answer());
    // The throughput is based on the length of the output, which need not equal that of the input
    // text.
    size_t written = 0;
    for (auto _ : state) {
        std::string out = doc.Text();
        written = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_wynJSON_Write)->Unit(benchmark::kMillisecond);

// What a caller does with the answer: every number as a double.
void BM_wynJSON_ReadAndConvert(benchmark::State& state) {
    // Fetched before the loop, so that building the text on first use is not timed.
    const std::string& text = Answer();
    wyn::TwynJSON doc(nullptr);
    for (auto _ : state) {
        doc.Read(text);
        double sum = 0;
        SumNumbers(doc, sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_wynJSON_ReadAndConvert)->Unit(benchmark::kMillisecond);

// Measures size, not speed: the growth of the heap while the document is alive, divided by its
// member count. One iteration is therefore enough.
void BM_wynJSON_MemoryPerMember(benchmark::State& state) {
    const std::string text = Ones(4 << 20);
    double perMember = 0;
    for (auto _ : state) {
        // Gives free heap memory back to the system, so that the measurement starts from a trimmed
        // heap.
        malloc_trim(0);
        const size_t before = HeapInUse();
        // Created after the first reading, so the document object itself is counted too. Spread
        // over about two million members, it hardly shows.
        auto* doc = new wyn::TwynJSON(nullptr);
        doc->Read(text);
        perMember = double(HeapInUse() - before) / doc->Count();
        // The document is released after the second reading; freed earlier, its memory would be
        // missing from the figure.
        wyn::TObject::Free(doc);
    }
    // ReportRuns looks the counter up by this exact name, and the nlohmann benchmark uses it as
    // well.
    state.counters["bytes_per_member"] = perMember;
}
BENCHMARK(BM_wynJSON_MemoryPerMember)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef WYN_BENCH_NLOHMANN
// A new document is parsed in each iteration and destroyed at its end, so releasing the tree is
// part of the time.
void NlohmannReadBench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_nlohmann_Read(benchmark::State& state) {
    NlohmannReadBench(state, Answer());
}
BENCHMARK(BM_nlohmann_Read)->Unit(benchmark::kMillisecond);

void BM_nlohmann_ReadMixed(benchmark::State& state) {
    NlohmannReadBench(state, Mixed());
}
BENCHMARK(BM_nlohmann_ReadMixed)->Unit(benchmark::kMillisecond);

void BM_nlohmann_Write(benchmark::State& state) {
    nlohmann::json doc = nlohmann::json::parse(Answer());
    size_t written = 0;
    for (auto _ : state) {
        // Called without an indent, dump writes compact text, so the output is shorter than the
        // indented input.
        std::string out = doc.dump();
        written = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_nlohmann_Write)->Unit(benchmark::kMillisecond);

// The counterpart of SumNumbers. is_structured is true for objects and arrays, and iterating over
// an object yields its values, so both functions add up the same numbers.
void NlohmannSum(const nlohmann::json& aValue, double& aSum) {
    if (aValue.is_number())
        aSum += aValue.get<double>();
    else if (aValue.is_structured())
        for (const auto& v : aValue)
            NlohmannSum(v, aSum);
}

void BM_nlohmann_ReadAndConvert(benchmark::State& state) {
    const std::string& text = Answer();
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text);
        double sum = 0;
        NlohmannSum(doc, sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_nlohmann_ReadAndConvert)->Unit(benchmark::kMillisecond);

// Follows the same steps as the benchmark of our document, so that the two figures per member can
// be set side by side.
void BM_nlohmann_MemoryPerMember(benchmark::State& state) {
    const std::string text = Ones(4 << 20);
    double perMember = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = HeapInUse();
        auto* doc = new nlohmann::json(nlohmann::json::parse(text));
        perMember = double(HeapInUse() - before) / double(doc->size());
        delete doc;
    }
    state.counters["bytes_per_member"] = perMember;
}
BENCHMARK(BM_nlohmann_MemoryPerMember)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// Keeps each run's figures so that the ratios can be printed after the timings.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class still prints the usual console lines; this override just keeps the numbers as
    // well.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and median. Those
            // are left out, since Median works on the single runs.
            if (run.run_type != Run::RT_Iteration) continue;
            // The function name comes without suffixes such as "/iterations:1", so it matches the
            // plain names that main looks up.
            const std::string name = run.run_name.function_name;
            // The time is in the unit set for the benchmark. The table in main prints ms, so
            // benchmarks shown there must be registered with kMillisecond.
            Times[name].push_back(run.GetAdjustedRealTime());
            auto it = run.counters.find("bytes_per_member");
            if (it != run.counters.end()) Counters[name] = it->second.value;
        }
    }

    // Returns 0 for a name that did not run, which main takes as a sign to leave the row out. With
    // an even number of runs the upper of the two middle values is taken: of 4 sorted times, the
    // third.
    double Median(const std::string& aName) const {
        auto it = Times.find(aName);
        if (it == Times.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    std::map<std::string, std::vector<double>> Times;
    std::map<std::string, double> Counters;
};

} // namespace

#ifdef WYN_BENCH_NLOHMANN
// Uses the steady clock, so that a change of the system time cannot distort a turn.
template <class F> double Seconds(F aWork) {
    const auto start = std::chrono::steady_clock::now();
    aWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ratio of one pair of roads measured in turns (ours, the reference, ours, ...), so that a machine
// busy with other work slows both alike; the median of the per-turn ratios.
template <class FOurs, class FRef> double InterleavedRatio(FOurs aOurs, FRef aRef) {
    // An odd number gives a true middle: after sorting, index 15 / 2 = 7 has seven ratios on
    // either side.
    constexpr int kTurns = 15;
    std::vector<double> ratios;
    // One untimed turn each, so that first-use costs such as growing the heap do not fall into the
    // first ratio.
    aOurs();
    aRef();
    for (int i = 0; i < kTurns; ++i) {
        const double ours = Seconds(aOurs);
        const double ref = Seconds(aRef);
        // If the reference takes 6 ms and ours 3 ms, the ratio is 2. Dividing within a turn
        // cancels a slowdown that hits both.
        ratios.push_back(ref / ours);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

void PrintInterleavedRatios() {
    wyn::TwynJSON doc(nullptr);
    // The returned lambda keeps a reference to the text, so the argument must outlive it. Answer
    // and Mixed return static strings; a temporary would dangle.
    auto wynRead = [&](const std::string& text) { return [&doc, &text] { doc.Read(text); }; };
    auto refRead = [](const std::string& text) {
        // The parsed document is a temporary and is destroyed within the turn, so its release is
        // timed here too.
        return [&text] { benchmark::DoNotOptimize(nlohmann::json::parse(text).size()); };
    };
    std::printf("\ninterleaved turns (reference time / ours; above 1 we are faster)\n");
    std::printf("%-28s %7.2fx\n", "Read", InterleavedRatio(wynRead(Answer()), refRead(Answer())));
    std::printf("%-28s %7.2fx\n", "ReadMixed", InterleavedRatio(wynRead(Mixed()), refRead(Mixed())));
    // Parses and adds up the numbers on both sides, the same work as the two ReadAndConvert
    // benchmarks.
    const double convert = InterleavedRatio(
        [&] {
            doc.Read(Answer());
            double sum = 0;
            SumNumbers(doc, sum);
            benchmark::DoNotOptimize(sum);
        },
        [] {
            nlohmann::json j = nlohmann::json::parse(Answer());
            double sum = 0;
            NlohmannSum(j, sum);
            benchmark::DoNotOptimize(sum);
        });
    std::printf("%-28s %7.2fx\n", "ReadAndConvert", convert);
}
#endif

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    // Passing the reporter replaces the default console output. It must live on after the run,
    // since the table below reads the figures it has collected.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-28s %12s %12s %8s\n", "figure (medians)", "ours", "reference", "ratio");
    for (const char* what : {"Read", "ReadMixed", "Write", "ReadAndConvert"}) {
        const double ours = reporter.Median(std::string("BM_wynJSON_") + what);
        const double ref = reporter.Median(std::string("BM_nlohmann_") + what);
        // Needs both sides, so the row is dropped when a filter skipped one or nlohmann-json was
        // not compiled in. The ratio has the reference on top: 12 ms against 4 ms prints 3.00x.
        if (ours > 0 && ref > 0) std::printf("%-28s %10.3fms %10.3fms %7.2fx\n", what, ours, ref, ref / ours);
    }
    auto ours = reporter.Counters.find("BM_wynJSON_MemoryPerMember");
    auto ref = reporter.Counters.find("BM_nlohmann_MemoryPerMember");
    // Unlike the rows above, this one is printed with our figure alone; a missing reference shows
    // as 0.0.
    if (ours != reporter.Counters.end())
        std::printf("%-28s %10.1fB  %10.1fB\n", "heap per [1,1,...] member", ours->second,
                    ref != reporter.Counters.end() ? ref->second : 0.0);
#ifdef WYN_BENCH_NLOHMANN
    // These turns take their own measurements and do not use what the reporter collected, so they
    // run whatever filter was given.
    PrintInterleavedRatios();
#endif
    benchmark::Shutdown();
    return 0;
}
