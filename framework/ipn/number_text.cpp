/*
 * Implements NumberText's conversions with the standard library's plain string-to-number and
 * number-to-string functions.
 */
#include "framework/ipn/number_text.hpp"

namespace zelto::ipn {

std::string NumberText::integer(int value) { return std::to_string(value); }

std::string NumberText::six_decimals(double value) { return std::to_string(value); }

int NumberText::read_integer(const std::string& text) { return std::stoi(text, nullptr, 10); }

double NumberText::read_double(const std::string& text) { return std::stod(text); }

std::uint16_t NumberText::read_topic(const std::string& text) {
    // Casting to unsigned before masking wraps negative readings: -1 becomes all ones, whose low
    // 16 bits give 65535.
    return static_cast<std::uint16_t>(static_cast<unsigned int>(read_integer(text)) & 0xFFFFu);
}

}  // namespace zelto::ipn
