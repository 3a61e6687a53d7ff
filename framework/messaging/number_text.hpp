#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "framework/common/commons.hpp"
#include "framework/common/currency.hpp"

namespace zelto::messaging {

// The number texts of event payloads, in one place. Each payload base uses one named form:
//   integer         "-7"
//   six_decimals    "1.500000"   (the standard double-to-text form; "inf", "nan"; -0 keeps its sign)
//   eight_decimals  "0.10000000" (fixed, untrimmed; "inf", "-inf", "nan"; -0 keeps its sign)
//   currency        the unit's own decimals ("1234.50" USD, "0.50000000" PERCENT); "Infinity"
//                   for either infinity
// Readers use the standard conversions: leading blanks and a sign are accepted and reading stops
// at the first character that cannot continue the number. A text with no number at its start
// throws std::invalid_argument, one out of range std::out_of_range.
class number_text {
public:
    static std::string integer(std::int32_t value);
    static std::string six_decimals(double value);
    static std::string eight_decimals(double value);
    template <typename Tag>
    static std::string currency(const currency::Currency<Tag>& value) {
        return currency::MoneyText::fixed(value, value.precision());
    }

    static std::int32_t to_int(const std::string& text);
    static double to_double(const std::string& text);
    // An unsigned count of milliseconds since the epoch. A sign is refused (std::invalid_argument)
    // and so is a count the clock cannot hold (std::out_of_range).
    static std::chrono::system_clock::time_point to_time_point(const std::string& text);
};

}  // namespace zelto::messaging
