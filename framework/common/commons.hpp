#pragma once

#include <chrono>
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

std::string time_point_to_gmt_timestamp(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> time_point);

}  // namespace zelto::commons
