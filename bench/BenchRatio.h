// Each figure beside the reference it is judged against, both measured in the same run: after the usual
// table, one line per ratio with the two values, the ratio and the goal it is held to. The ratio is the
// figure; the timings alone mean little on a shared machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace wyn::bench {

struct TRatio {
    std::string Label;
    // A run is named by the start of its benchmark name. Its value is the named counter, for "rate" the
    // iterations per second of real time (a speed: higher is faster), for "time" the real seconds per
    // iteration.
    std::string Figure, FigureValue;
    std::string Reference, ReferenceValue;
    double Goal = 1.0;
    bool AtLeast = true; // the ratio is to be at least Goal (else at most Goal)
};

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit TRatioReporter(std::vector<TRatio> aRatios) : FRatios(std::move(aRatios)) {}

    void ReportRuns(const std::vector<Run>& aRuns) override {
        for (const Run& r : aRuns) {
            if (r.error_occurred) continue;
            // With repetitions the median stands for the benchmark; otherwise its only run.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::string name =
                r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            if (r.run_type == Run::RT_Iteration && FRuns.count(name) && FFromMedian.count(name)) continue;
            FRuns[name] = r;
            if (r.run_type == Run::RT_Aggregate) FFromMedian[name] = true;
        }
        ConsoleReporter::ReportRuns(aRuns);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (figure / reference, same run):\n");
        for (const TRatio& q : FRatios) {
            double figure = 0, reference = 0;
            bool ok =
                Value(q.Figure, q.FigureValue, figure) && Value(q.Reference, q.ReferenceValue, reference);
            if (!ok || reference == 0) {
                std::printf("  %-58s not measured\n", q.Label.c_str());
                continue;
            }
            double ratio = figure / reference;
            bool met = q.AtLeast ? ratio >= q.Goal : ratio <= q.Goal;
            std::printf("  %-58s %12.4g / %-12.4g = %6.3f  (goal %s %.2f: %s)\n", q.Label.c_str(), figure,
                        reference, ratio, q.AtLeast ? ">=" : "<=", q.Goal, met ? "met" : "NOT met");
        }
        std::fflush(stdout);
    }

private:
    bool Value(const std::string& aRun, const std::string& aValue, double& aOut) const {
        // The exact name first, else the first name that starts with it.
        auto exact = FRuns.find(aRun);
        for (auto at = exact != FRuns.end() ? exact : FRuns.begin(); at != FRuns.end(); ++at) {
            const auto& [name, run] = *at;
            if (name.rfind(aRun, 0) != 0) continue;
            if (aValue == "rate" || aValue == "time") {
                if (run.real_accumulated_time <= 0 || run.iterations <= 0) return false;
                aOut = double(run.iterations) / run.real_accumulated_time;
                if (aValue == "time") aOut = 1.0 / aOut;
                return true;
            }
            auto it = run.counters.find(aValue);
            if (it == run.counters.end()) return false;
            aOut = it->second.value;
            return true;
        }
        return false;
    }

    std::vector<TRatio> FRatios;
    std::map<std::string, Run> FRuns;
    std::map<std::string, bool> FFromMedian;
};

// The benchmark program's main: the usual run, then the ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<TRatio> aRatios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TRatioReporter reporter(std::move(aRatios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace wyn::bench
