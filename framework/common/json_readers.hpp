#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

// Checked readers of JSON that comes from peers and files. Every refusal is std::invalid_argument
// naming what was read, so a caller can wrap it in its own report.
namespace zelto {

// How deep a JSON text from outside may nest.
inline constexpr int json_nesting_limit = 128;

// Parses a JSON text from a peer or a file (no comments). Copying, comparing and writing a value
// recurse once per nesting level, so a value with more than `max_depth` levels of arrays and objects
// is refused with std::invalid_argument; a text
// that is not JSON throws the JSON library's parse error.
nlohmann::json parse_peer_json(const std::string& text, int max_depth = json_nesting_limit);

// A JSON number as the integer type T. A boolean or any other non-number is refused; a fraction is
// truncated toward zero; a value outside T's range is refused, never wrapped.
template <std::integral T>
T json_integer(const nlohmann::json& value, const std::string& what) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (value.is_number_float()) {
        const double whole = std::trunc(value.get<double>());
        // The lowest value of an integer type is 0 or a power of two, and one past its highest is a
        // power of two: both exact as doubles.
        const double low = static_cast<double>(std::numeric_limits<T>::min());
        const double past_high = std::ldexp(1.0, std::numeric_limits<T>::digits);
        if (whole >= low && whole < past_high) return static_cast<T>(whole);  // false for NaN
    } else {
        throw std::invalid_argument(what + " must be a number, not " + value.type_name());
    }
    throw std::invalid_argument(what + " is out of range: " + value.dump());
}

// json_integer for the two widths the tree reads most.
inline std::int32_t json_int(const nlohmann::json& value, const std::string& what) {
    return json_integer<std::int32_t>(value, what);
}
inline std::uint64_t json_unsigned(const nlohmann::json& value, const std::string& what) {
    return json_integer<std::uint64_t>(value, what);
}

// A JSON number of milliseconds since the Unix epoch, read by the integer rule above; negative
// counts and counts the system clock cannot hold are refused.
std::chrono::system_clock::time_point json_milliseconds(const nlohmann::json& value, const std::string& what);

// A JSON number as a double; a boolean or any other non-number is refused.
double json_double(const nlohmann::json& value, const std::string& what);

// A JSON string, and a JSON boolean; any other type is refused.
std::string json_text(const nlohmann::json& value, const std::string& what);
bool json_bool(const nlohmann::json& value, const std::string& what);

// `object[key]`, which must exist; `object` must be an object.
const nlohmann::json& json_member(const nlohmann::json& object, const char* key, const std::string& where);

// The double value of a JSON number, or none for anything else (a boolean is not a number).
std::optional<double> json_number(const nlohmann::json& value);

}  // namespace zelto
