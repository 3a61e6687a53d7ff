#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/paced.hpp"

namespace zelto::testing {

class ChildProcess;

// A process's console output, sampled about once a second until stopped, for the tests that hold the
// console to a few lines a second.
class ConsoleMeter {
public:
    // Takes the first sample now.
    explicit ConsoleMeter(const ChildProcess& process);
    // Starts from nothing written at `launched`, when the process was started.
    ConsoleMeter(const ChildProcess& process, std::chrono::steady_clock::time_point launched);

    // Samples no more, after a last sample.
    void stop();

    // The most written in one second: between two samples, per second of the time between them (at
    // least one).
    std::pair<double, double> peak_bytes_and_lines_per_second() const;

private:
    struct reading {
        std::chrono::steady_clock::time_point at;
        std::size_t bytes;
        std::size_t lines;
    };
    void sample();

    const ChildProcess& process_;
    mutable std::mutex mutex_;
    std::vector<reading> samples_;
    Paced sampler_;  // last: it samples once the members above exist
};

}  // namespace zelto::testing
