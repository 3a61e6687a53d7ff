/*
 * Tests NumberText's writers and readers through tables of inputs and expected results. The writer
 * table compares the produced strings directly. The three reader tables share run_read_table,
 * which checks either the value read, including its sign and NaN-ness, or the standard exception
 * raised for bad or out-of-range text. Together they fix the text forms for integers, six-place
 * doubles, per-currency decimals and 16-bit topics.
 */
#include "framework/ipn/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelto::ipn::NumberText;
namespace cur = zelto::currency;

// These are shared by the writer and reader tables. The reader tables test nan with std::isnan,
// because NaN never compares equal, even to itself.
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Builds a currency by default construction followed by assignment of a double. This lets the
// writer rows see -0.0 and non-finite values as stored, so assigned<USD>(-0.0) must print -0.00.
template <typename Tag>
cur::Currency<Tag> assigned(double x) {
    cur::Currency<Tag> c;
    c = x;  // assignment keeps negative zero, as a received value does
    return c;
}

TEST(NumberText, WritersTable) {
    struct Case {
        const char* variant;
        std::string actual;
        std::string expected;
    };
    // six_decimals rounds to six places: 0.0000006 becomes 0.000001 and 1e-9 becomes 0.000000, and
    // 1e20 is printed in full with no exponent. USD keeps two places (1.234 becomes 1.23), ASSET
    // and PERCENT keep eight, and -0.000000001 keeps its minus sign.
    const std::vector<Case> cases{
        {"integer", NumberText::integer(0), "0"},
        {"integer", NumberText::integer(-4), "-4"},
        {"integer", NumberText::integer(44911), "44911"},
        {"integer", NumberText::integer(std::numeric_limits<int>::max()), "2147483647"},
        {"integer", NumberText::integer(std::numeric_limits<int>::min()), "-2147483648"},
        {"six_decimals", NumberText::six_decimals(1.5), "1.500000"},
        {"six_decimals", NumberText::six_decimals(0.1), "0.100000"},
        {"six_decimals", NumberText::six_decimals(-2.5), "-2.500000"},
        {"six_decimals", NumberText::six_decimals(0.0), "0.000000"},
        {"six_decimals", NumberText::six_decimals(-0.0), "-0.000000"},
        {"six_decimals", NumberText::six_decimals(1e-9), "0.000000"},
        {"six_decimals", NumberText::six_decimals(0.0000006), "0.000001"},
        {"six_decimals", NumberText::six_decimals(1234567.125), "1234567.125000"},
        {"six_decimals", NumberText::six_decimals(1e20), "100000000000000000000.000000"},
        {"six_decimals", NumberText::six_decimals(inf), "inf"},
        {"six_decimals", NumberText::six_decimals(-inf), "-inf"},
        {"six_decimals", NumberText::six_decimals(nan), "nan"},
        {"currency USD", NumberText::currency(assigned<cur::USD>(1234.5)), "1234.50"},
        {"currency USD", NumberText::currency(assigned<cur::USD>(1.234)), "1.23"},
        {"currency USD", NumberText::currency(assigned<cur::USD>(-0.0)), "-0.00"},
        {"currency USD", NumberText::currency(assigned<cur::USD>(0.0)), "0.00"},
        {"currency USD", NumberText::currency(assigned<cur::USD>(inf)), "inf"},
        {"currency USD", NumberText::currency(assigned<cur::USD>(-inf)), "-inf"},
        {"currency USD", NumberText::currency(assigned<cur::USD>(nan)), "nan"},
        {"currency ASSET", NumberText::currency(assigned<cur::ASSET>(2)), "2.00000000"},
        {"currency ASSET", NumberText::currency(assigned<cur::ASSET>(-0.000000001)), "-0.00000000"},
        {"currency PERCENT", NumberText::currency(assigned<cur::PERCENT>(0.5)), "0.50000000"},
        {"currency PERCENT", NumberText::currency(assigned<cur::PERCENT>(-inf)), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.variant;
}

enum class Outcome { value, invalid_argument, out_of_range };

// expected is read only for Outcome::value; the throwing rows carry 0 as filler.
struct ReadCase {
    std::string text;
    Outcome outcome;
    double expected;
};

// Reader may return an int, a 16-bit topic or a double. The cast to double lets one row type serve
// every reader, and each int and 16-bit value is exact as a double.
template <typename Reader>
void run_read_table(const char* variant, Reader read, const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(variant) + " of \"" + c.text + "\"");
        switch (c.outcome) {
            case Outcome::value: {
                const double actual = static_cast<double>(read(c.text));
                if (std::isnan(c.expected)) {
                    EXPECT_TRUE(std::isnan(actual));
                } else {
                    // EXPECT_EQ treats -0.0 as equal to 0.0, so signbit is compared separately;
                    // without it the "-0" rows could not catch a lost sign.
                    EXPECT_EQ(actual, c.expected);
                    EXPECT_EQ(std::signbit(actual), std::signbit(c.expected));
                }
                break;
            }
            case Outcome::invalid_argument: EXPECT_THROW(read(c.text), std::invalid_argument); break;
            case Outcome::out_of_range: EXPECT_THROW(read(c.text), std::out_of_range); break;
        }
    }
}

// Leading blanks and a sign are accepted, and reading stops at the first non-digit, so "12abc"
// gives 12, "1.9" gives 1 and "0x10" gives 0. Text with no digits is invalid_argument, and
// anything past the int range is out_of_range.
TEST(NumberText, ReadIntegerTable) {
    run_read_table("read_integer", NumberText::read_integer,
                   {
                       {"42", Outcome::value, 42},
                       {"-7", Outcome::value, -7},
                       {"+5", Outcome::value, 5},
                       {" 12", Outcome::value, 12},
                       {"12abc", Outcome::value, 12},
                       {"007", Outcome::value, 7},
                       {"1.9", Outcome::value, 1},
                       {"2147483647", Outcome::value, 2147483647.0},
                       {"-2147483648", Outcome::value, -2147483648.0},
                       {"", Outcome::invalid_argument, 0},
                       {" ", Outcome::invalid_argument, 0},
                       {"abc", Outcome::invalid_argument, 0},
                       {"-", Outcome::invalid_argument, 0},
                       {"0x10", Outcome::value, 0},
                       {"2147483648", Outcome::out_of_range, 0},
                       {"-2147483649", Outcome::out_of_range, 0},
                       {"99999999999", Outcome::out_of_range, 0},
                   });
}

// "-0" must come back as negative zero and trailing text is ignored. "Infinity" and "nan" are
// read, and a magnitude past the double range, such as 1e999, raises out_of_range instead of
// yielding infinity.
TEST(NumberText, ReadDoubleTable) {
    run_read_table("read_double", NumberText::read_double,
                   {
                       {"1.5", Outcome::value, 1.5},
                       {"1.500000", Outcome::value, 1.5},
                       {"-0", Outcome::value, -0.0},
                       {"-0.00", Outcome::value, -0.0},
                       {"1.5x", Outcome::value, 1.5},
                       {"1e3", Outcome::value, 1000},
                       {" 2", Outcome::value, 2},
                       {"inf", Outcome::value, inf},
                       {"-inf", Outcome::value, -inf},
                       {"Infinity", Outcome::value, inf},
                       {"nan", Outcome::value, nan},
                       {"", Outcome::invalid_argument, 0},
                       {"x", Outcome::invalid_argument, 0},
                       {".", Outcome::invalid_argument, 0},
                       {"1e999", Outcome::out_of_range, 0},
                       {"-1e999", Outcome::out_of_range, 0},
                   });
}

// The text is read as an int and then cut to 16 bits. 70000 gives 70000 - 65536 = 4464, -1 wraps
// to 65535, and -2147483648, a multiple of 65536, gives 0. Only text past the int range itself
// raises out_of_range.
TEST(NumberText, ReadTopicTable) {
    run_read_table("read_topic", NumberText::read_topic,
                   {
                       {"0", Outcome::value, 0},
                       {"5", Outcome::value, 5},
                       {"65535", Outcome::value, 65535},
                       {"65536", Outcome::value, 0},
                       {"70000", Outcome::value, 4464},
                       {"-1", Outcome::value, 65535},
                       {"-2147483648", Outcome::value, 0},
                       {"", Outcome::invalid_argument, 0},
                       {"abc", Outcome::invalid_argument, 0},
                       {"99999999999", Outcome::out_of_range, 0},
                   });
}

}  // namespace
