/*
 * Collects Google Benchmark results while the usual console report is still printed, so a program
 * can turn them into table rows afterwards. ReportRuns stores each run's time per iteration and
 * counters under the run's full name, and find looks them up. run_benchmarks takes --rows FILE out
 * of the arguments and runs every registered benchmark with this reporter. Only after that does it
 * call add_rows, with a table that appends to FILE.
 */
#include "bench/keeping_reporter.hpp"

#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

namespace zelto::bench {

void KeepingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& run : runs) {
        // Runs without iterations are skipped, which avoids dividing by zero. A later run with the
        // same name replaces an earlier one.
        if (run.iterations <= 0) continue;
        Figures f;
        // Example: 2 s of accumulated real time over 20 iterations gives 0.1 s per iteration.
        f.seconds_per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
        for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
        kept[run.benchmark_name()] = std::move(f);
    }
    ConsoleReporter::ReportRuns(runs);
}

const KeepingReporter::Figures* KeepingReporter::find(const std::string& name) const {
    const auto found = kept.find(name);
    return found == kept.end() ? nullptr : &found->second;
}

int run_benchmarks(int argc, char** argv, const std::function<void(const KeepingReporter&, FiguresTable&)>& add_rows) {
    std::optional<std::filesystem::path> rows;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        // A trailing "--rows" with no file after it stays among the arguments, where Google
        // Benchmark reports it as unrecognized.
        if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
            rows = argv[++i];
        } else {
            arguments.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    // Returns 1 before any benchmark has run.
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Without --rows, add_rows is never called and nothing is written.
    if (rows) {
        FiguresTable table(rows);
        add_rows(reporter, table);
    }
    return 0;
}

}  // namespace zelto::bench
