/*
 * Converts numbers to and from payload text with the standard conversions and the commons helpers;
 * parse errors pass through as standard exceptions.
 */
#include "framework/messaging/number_text.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace zelto::messaging {

std::string number_text::integer(std::int32_t value) { return std::to_string(value); }

std::string number_text::six_decimals(double value) { return std::to_string(value); }

std::string number_text::eight_decimals(double value) { return commons::to_string_with_precision(value, 8, false); }

std::int32_t number_text::to_int(const std::string& text) { return std::stoi(text, nullptr, 10); }

double number_text::to_double(const std::string& text) { return std::stod(text); }

std::chrono::system_clock::time_point number_text::to_time_point(const std::string& text) {
    // stoull would read "-1" as 2^64 - 1.
    for (const char c : text) {
        if (c == '-') throw std::invalid_argument("to_time_point: a negative count of milliseconds");
        if (!std::isspace(static_cast<unsigned char>(c))) break;
    }
    const unsigned long long count = std::stoull(text, nullptr, 10);
    // Counts above the largest int64 are refused before the cast, so 2^63 throws
    // std::out_of_range.
    if (!std::in_range<std::int64_t>(count)) {
        throw std::out_of_range("to_time_point: beyond the range of the system clock");
    }
    return commons::time_point_from_milliseconds(static_cast<std::int64_t>(count));
}

}  // namespace zelto::messaging
