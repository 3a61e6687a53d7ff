#pragma once

#include <cstdint>
#include <string>

#include "framework/common/currency.hpp"

namespace zelto::ipn {

// The number texts of IPN payloads. These differ from the bus's on purpose: doubles carry six
// decimals, currencies keep negative zero ("-0.00") and write infinities as "inf" and "-inf".
//
// Writers:
//   integer       decimal text, sign only when negative                      -4     -> "-4"
//   six_decimals  the standard double conversion, always six decimals        1.5    -> "1.500000"
//                 (infinities and NaN as "inf", "-inf", "nan")
//   currency      fixed point with the unit's own decimals                   2 ASSET -> "2.00000000"
//                 (the currency's own text: "inf", "-inf", "nan", "-0.00")
// Readers (the standard conversions: leading white space and a sign are taken, reading stops at the
// first character that cannot continue the number, "12abc" reads as 12):
//   read_integer  base 10 into a signed 32-bit value; std::invalid_argument without digits,
//                 std::out_of_range outside the 32-bit range
//   read_double   std::invalid_argument without a number, std::out_of_range when it does not fit
//   read_topic    read_integer reduced to its low 16 bits ("70000" -> 4464, "-1" -> 65535)
struct NumberText {
    static std::string integer(int value);
    static std::string six_decimals(double value);
    template <typename Tag>
    static std::string currency(const zelto::currency::Currency<Tag>& value) {
        return zelto::currency::MoneyText::own(value);
    }

    static int read_integer(const std::string& text);
    static double read_double(const std::string& text);
    static std::uint16_t read_topic(const std::string& text);
};

}  // namespace zelto::ipn
