/*
 * Turns the millisecond counts since the epoch in the fundings data into system clock times and
 * back, rejecting any count beyond what the clock's duration can hold before converting it.
 */
#include "dashboard/epoch_time.hpp"

#include <stdexcept>

#include "dashboard/json_values.hpp"

namespace zelto::dashboard {

namespace {

using time_point = std::chrono::system_clock::time_point;

// The largest count of milliseconds since the epoch that the system clock can hold.
constexpr std::uint64_t max_milliseconds = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(time_point::duration::max()).count());

}  // namespace

time_point json_epoch_time(const nlohmann::json& value, const std::string& what) {
    const auto ms = json_unsigned(value, what);
    // Checked before the cast, so a count beyond the clock's limit throws instead of overflowing
    // its duration.
    if (ms > max_milliseconds) throw std::invalid_argument(what + " is out of range: " + value.dump());
    return time_point(std::chrono::duration_cast<time_point::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
}

std::int64_t epoch_milliseconds(time_point time) {
    // For example, a time 1.9 ms after the epoch gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace zelto::dashboard
