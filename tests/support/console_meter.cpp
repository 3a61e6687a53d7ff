/*
 * Samples a child process's output byte and line counts about once a second on a Paced timer,
 * appending each reading under a mutex, and reports the largest rate seen between two consecutive
 * readings.
 */
#include "tests/support/console_meter.hpp"

#include <algorithm>

#include "tests/support/child_process.hpp"

namespace zelto::testing {

using std::chrono::steady_clock;

ConsoleMeter::ConsoleMeter(const ChildProcess& process)
    : process_(process), sampler_(std::chrono::seconds(1), [this] { sample(); }) {}

// Seeding a zero reading at launch makes the first interval count everything written before the
// first timed sample.
ConsoleMeter::ConsoleMeter(const ChildProcess& process, steady_clock::time_point launched)
    : process_(process), samples_{{launched, 0, 0}}, sampler_(std::chrono::seconds(1), [this] { sample(); }) {}

void ConsoleMeter::stop() {
    sampler_.stop();
    sample();
}

void ConsoleMeter::sample() {
    std::lock_guard lock(mutex_);
    samples_.push_back({steady_clock::now(), process_.output_bytes(), process_.output_lines()});
}

std::pair<double, double> ConsoleMeter::peak_bytes_and_lines_per_second() const {
    std::lock_guard lock(mutex_);
    double bytes = 0, lines = 0;
    for (std::size_t i = 1; i < samples_.size(); ++i) {
        // Gaps shorter than one second are stretched to one, so two readings 0.2 s apart with 500
        // bytes between them give 500 bytes/s, not 2500.
        const auto seconds = std::max(std::chrono::duration<double>(samples_[i].at - samples_[i - 1].at).count(), 1.0);
        bytes = std::max(bytes, static_cast<double>(samples_[i].bytes - samples_[i - 1].bytes) / seconds);
        lines = std::max(lines, static_cast<double>(samples_[i].lines - samples_[i - 1].lines) / seconds);
    }
    return {bytes, lines};
}

}  // namespace zelto::testing
