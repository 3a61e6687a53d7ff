#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelto::commons {

// The configuration root; ends with "/". Taken from ZELTO_PATH when set (see paths.hpp).
extern std::string PATH;
extern const std::string SERVICES_DIR;

void ltrim(std::string& s);
void rtrim(std::string& s);
std::string rtrims(std::string s);
void trim(std::string& s);

std::string to_string_with_precision(double value, int precision, bool trim);

// Times as peers and files carry them: whole milliseconds since the Unix epoch. The reader refuses a
// negative count and one the system clock cannot hold (past the year 2262) with std::out_of_range;
// the writer truncates toward zero.
std::chrono::system_clock::time_point time_point_from_milliseconds(std::int64_t count);
std::int64_t milliseconds_since_epoch(std::chrono::system_clock::time_point time);

std::string time_point_to_gmt_timestamp(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> time_point);

}  // namespace zelto::commons
