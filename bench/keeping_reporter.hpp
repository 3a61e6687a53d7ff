#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/figures_table.hpp"

namespace zelto::bench {

// Google Benchmark's console report, keeping each run's time per iteration and counters so that
// the program can turn them into rows of the benchmarks' table afterwards.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double seconds_per_iteration = 0;
        std::map<std::string, double> counters;
    };

    void ReportRuns(const std::vector<Run>& runs) override;
    // The figures of a run by its full name ("BM_X/arg:1/iterations:20/manual_time"); none if it
    // did not run.
    const Figures* find(const std::string& name) const;

private:
    std::map<std::string, Figures> kept;
};

// The main program of a Google Benchmark program of ours: `[--rows FILE] [benchmark options]`.
// Runs the registered benchmarks; with --rows, `add_rows` then appends its rows to FILE.
int run_benchmarks(int argc, char** argv, const std::function<void(const KeepingReporter&, FiguresTable&)>& add_rows);

}  // namespace zelto::bench
