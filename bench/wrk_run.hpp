#pragma once

#include <string>

namespace zelto::bench {

// What one wrk run measured.
struct WrkResult {
    bool ran = false;  // wrk ran and printed its summary
    double requests_per_second = 0;
    double p50_ms = 0;  // from wrk's latency distribution
    double p99_ms = 0;
    long errors = 0;     // non-2xx answers plus socket errors
    std::string output;  // what wrk printed, for a report when it failed
};

// Runs wrk against `url` with `connections` connections for `seconds` seconds (wrk's threads:
// as many as connections, at most 4) and reads its summary.
WrkResult run_wrk(const std::string& url, int connections, int seconds);

// Reads the summary that `wrk --latency` prints.
WrkResult parse_wrk_output(const std::string& output);

}  // namespace zelto::bench
