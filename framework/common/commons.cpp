/*
 * Holds the configuration paths and small helpers for trimming text, formatting numbers, and
 * converting times between chrono values, millisecond counts and UTC timestamps. The helpers share
 * no state, and PATH is the only value here that can change at run time.
 */
#include "framework/common/commons.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace zelto::commons {

std::string PATH = "/etc/zelto-ng/";
const std::string SERVICES_DIR = "/usr/lib/systemd/system/";

namespace {
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

void ltrim(std::string& s) { s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), is_space)); }

// find_if_not on reverse iterators finds the last non-space character, and base() points just past
// it. Everything after it is erased, so an all-space text becomes empty.
void rtrim(std::string& s) { s.erase(std::find_if_not(s.rbegin(), s.rend(), is_space).base(), s.end()); }

std::string rtrims(std::string s) {
    rtrim(s);
    return s;
}

void trim(std::string& s) {
    rtrim(s);
    ltrim(s);
}

std::string to_string_with_precision(double value, int precision, bool trim) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(precision) << value;
    std::string text = out.str();
    if (trim && text.find('.') != std::string::npos) {
        // Drop insignificant trailing zeros, and the point when nothing follows it.
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

std::chrono::system_clock::time_point time_point_from_milliseconds(std::int64_t count) {
    using clock = std::chrono::system_clock;
    // This is the largest millisecond count the clock's duration can hold; a larger one would
    // overflow on conversion.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(clock::duration::max()).count();
    if (count < 0) throw std::out_of_range("a negative count of milliseconds: " + std::to_string(count));
    if (count > limit) {
        throw std::out_of_range("milliseconds beyond the range of the system clock: " + std::to_string(count));
    }
    return clock::time_point(std::chrono::milliseconds(count));
}

std::int64_t milliseconds_since_epoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string time_point_to_gmt_timestamp(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> time_point) {
    const auto since_epoch = time_point.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    // Taking the floor keeps the milliseconds within 0..999 even for times before the epoch.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[64];
    const auto n = std::strftime(buffer, sizeof buffer, "%FT%T.", &utc);
    char ms[8];
    // The milliseconds are padded to three digits and followed by Z, so 5 ms ends the stamp as
    // ".005Z".
    std::snprintf(ms, sizeof ms, "%03dZ", static_cast<int>(millis));
    return std::string(buffer, n) + ms;
}

}  // namespace zelto::commons
