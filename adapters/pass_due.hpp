#pragma once

#include <chrono>
#include <optional>

namespace zelto::adapters {

// When the next pass over a pipeline is due, as a time of zelto::clock; none while the pipeline waits
// only for a request or a report (each of which wakes the worker). A time that has come already when
// a pass ends stands for work that a failure held back in that pass.
using PassDue = std::optional<std::chrono::system_clock::time_point>;

// The earlier of two due times; none only when both are none.
inline PassDue earlier(const PassDue& a, const PassDue& b) {
    if (!a) return b;
    if (!b) return a;
    return *a < *b ? a : b;
}

// The time a limit after `base` ends, or the last time there is when that lies beyond it.
inline std::chrono::system_clock::time_point limit_end(std::chrono::system_clock::time_point base,
                                                       std::chrono::nanoseconds limit) {
    using time_point = std::chrono::system_clock::time_point;
    if (base > time_point::max() - limit) return time_point::max();
    return base + limit;
}

}  // namespace zelto::adapters
