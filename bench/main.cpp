// tvx_bench entry: runs the selected benchmarks with the console report, then
// prints every registered throughput ratio (BenchRatio.h).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchRatio.h"

namespace {

struct RatioPair {
    const char* label;
    const char* numerator;
    const char* denominator;
};

// Function-local so that registrations from other translation units'
// static initialisers find it constructed.
std::vector<RatioPair>& ratios() {
    static std::vector<RatioPair> list;
    return list;
}

// Throughput of one benchmark: the best of its repetitions (other load on the
// machine only ever lowers a run's throughput), or the median aggregate when
// only aggregates are reported (--benchmark_report_aggregates_only).
struct Throughput {
    double best = 0;
    double median = 0;
    double value() const { return best > 0 ? best : median; }
};

// The console report, also keeping every benchmark's bytes per second.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(OutputOptions opts) : ConsoleReporter(opts) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (run.error_occurred || it == run.counters.end())
                continue;
            Throughput& t = bytesPerSecond[run.run_name.str()];
            if (run.run_type == Run::RT_Iteration && it->second.value > t.best)
                t.best = it->second.value;
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                t.median = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, Throughput> bytesPerSecond;
};

}  // namespace

BenchRatio::BenchRatio(const char* label, const char* numerator, const char* denominator) {
    ratios().push_back({label, numerator, denominator});
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CollectingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const RatioPair& r : ratios()) {
        const auto num = reporter.bytesPerSecond.find(r.numerator);
        const auto den = reporter.bytesPerSecond.find(r.denominator);
        if (num == reporter.bytesPerSecond.end() || den == reporter.bytesPerSecond.end() ||
            num->second.value() <= 0 || den->second.value() <= 0)
            continue;
        const double n = num->second.value();
        const double d = den->second.value();
        std::printf("ratio %s = %.3f (%.2f / %.2f GB/s)\n", r.label, n / d, n / 1e9, d / 1e9);
    }
    return 0;
}
