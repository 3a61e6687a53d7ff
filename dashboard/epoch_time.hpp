#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zelto::dashboard {

// Times as the counts of milliseconds since the epoch that the fundings file and the cores' fundings
// dumps carry.

// A JSON count of milliseconds since the epoch as a time of the system clock. Throws
// std::invalid_argument naming `what` when `value` is not a whole number of zero or more, or lies
// beyond what the clock can hold.
std::chrono::system_clock::time_point json_epoch_time(const nlohmann::json& value, const std::string& what);

// A time as milliseconds since the epoch, truncated toward zero.
std::int64_t epoch_milliseconds(std::chrono::system_clock::time_point time);

}  // namespace zelto::dashboard
