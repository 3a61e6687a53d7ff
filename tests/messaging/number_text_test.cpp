/*
 * Tests number_text in both directions: writing integers, doubles and currency values as text, and
 * reading text back as int, double or time point. The writing test builds one table of actual and
 * expected strings, computed when the table is built. The reading test wraps each parse in a
 * lambda and pairs it with an Outcome. The lambda defers the call until the case runs, so a throw
 * is caught by the matching EXPECT_THROW instead of escaping while the table is built.
 */
#include "framework/messaging/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace {

using namespace zelto;
using messaging::number_text;
using USD = currency::Currency<currency::USD>;
using PERCENT = currency::Currency<currency::PERCENT>;
using ASSET = currency::Currency<currency::ASSET>;

// Shared by both tests for the infinity and not-a-number cases.
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(BusNumberText, WritesEveryForm) {
    // Each actual string is computed when the vector is built, so a call that threw would end the
    // whole test rather than fail one case.
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // The table expects USD(-0.0) to write "0.00" but this assigned negative zero to write
    // "-0.00", so construction and assignment are checked as separate paths.
    USD assigned_negative_zero;
    assigned_negative_zero = -0.0;
    // Currency output differs from the plain forms: USD has two decimals while PERCENT and ASSET
    // have eight, and both infinities are written as "Infinity" with no sign, yet nan stays "nan".
    const std::vector<Case> cases{
        {"integer", number_text::integer(-7), "-7"},
        {"integer zero", number_text::integer(0), "0"},
        {"integer smallest", number_text::integer(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
        {"eight 0.1", number_text::eight_decimals(0.1), "0.10000000"},
        {"eight -2.5", number_text::eight_decimals(-2.5), "-2.50000000"},
        {"eight 1e-9 rounds away", number_text::eight_decimals(1e-9), "0.00000000"},
        {"eight rounds half up", number_text::eight_decimals(0.123456789), "0.12345679"},
        {"eight large", number_text::eight_decimals(1e15), "1000000000000000.00000000"},
        {"eight negative zero keeps its sign", number_text::eight_decimals(-0.0), "-0.00000000"},
        {"eight inf", number_text::eight_decimals(inf), "inf"},
        {"eight -inf", number_text::eight_decimals(-inf), "-inf"},
        {"eight nan", number_text::eight_decimals(nan), "nan"},
        {"six 1.5", number_text::six_decimals(1.5), "1.500000"},
        {"six -0.25", number_text::six_decimals(-0.25), "-0.250000"},
        {"six 1e-7", number_text::six_decimals(1e-7), "0.000000"},
        {"six negative zero keeps its sign", number_text::six_decimals(-0.0), "-0.000000"},
        {"six inf", number_text::six_decimals(inf), "inf"},
        {"six -inf", number_text::six_decimals(-inf), "-inf"},
        {"six nan", number_text::six_decimals(nan), "nan"},
        {"currency USD", number_text::currency(USD(1234.5)), "1234.50"},
        {"currency USD rounds", number_text::currency(USD(0.125)), "0.12"},
        {"currency USD negative", number_text::currency(USD(-3.0)), "-3.00"},
        {"currency USD made from -0", number_text::currency(USD(-0.0)), "0.00"},
        {"currency USD assigned -0", number_text::currency(assigned_negative_zero), "-0.00"},
        {"currency USD inf", number_text::currency(USD(inf)), "Infinity"},
        {"currency USD -inf", number_text::currency(USD(-inf)), "Infinity"},
        {"currency USD nan", number_text::currency(USD(nan)), "nan"},
        {"currency PERCENT", number_text::currency(PERCENT(0.5)), "0.50000000"},
        {"currency PERCENT -inf", number_text::currency(PERCENT(-inf)), "Infinity"},
        {"currency ASSET", number_text::currency(ASSET(1.5)), "1.50000000"},
    };
    // The case name is streamed so a failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Only value compares a result; the other two name the exception type the read must throw.
enum class Outcome { value, invalid_argument, out_of_range };

TEST(BusNumberText, ReadsEveryForm) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        std::function<double()> read;  // the value read, as a double
        Outcome outcome;
        // Read only when outcome is value; the throwing cases carry 0 as a placeholder.
        double expected;
    };
    // Turns the parsed time point into milliseconds since the epoch as a double, so time cases
    // share one Case type; "1700000000000" gives 1700000000000.0.
    const auto ms = [](const std::string& t) {
        return static_cast<double>(
            duration_cast<milliseconds>(number_text::to_time_point(t).time_since_epoch()).count());
    };
    // Any int32 result fits exactly in a double, so the widening loses nothing in the comparison.
    const auto i = [](const std::string& t) { return static_cast<double>(number_text::to_int(t)); };
    const auto d = [](const std::string& t) { return number_text::to_double(t); };
    // to_int reads a leading number and ignores the rest ("12abc" gives 12, "3.9" gives 3), but
    // rejects int32 overflow. Time reading rejects a minus sign with invalid_argument even after
    // blanks, and the limit sits between 9223372036854 and 9223372036855.
    const std::vector<Case> cases{
        {"int -7", [&] { return i("-7"); }, Outcome::value, -7},
        {"int trailing letters", [&] { return i("12abc"); }, Outcome::value, 12},
        {"int leading blanks", [&] { return i("  +5"); }, Outcome::value, 5},
        {"int decimals cut", [&] { return i("3.9"); }, Outcome::value, 3},
        {"int largest", [&] { return i("2147483647"); }, Outcome::value, 2147483647},
        {"int letters", [&] { return i("abc"); }, Outcome::invalid_argument, 0},
        {"int empty", [&] { return i(""); }, Outcome::invalid_argument, 0},
        {"int blank", [&] { return i(" "); }, Outcome::invalid_argument, 0},
        {"int too large", [&] { return i("2147483648"); }, Outcome::out_of_range, 0},
        {"int too small", [&] { return i("-2147483649"); }, Outcome::out_of_range, 0},
        {"double trailing letter", [&] { return d("1.5x"); }, Outcome::value, 1.5},
        {"double exponent", [&] { return d("-2e3"); }, Outcome::value, -2000},
        {"double inf", [&] { return d("inf"); }, Outcome::value, inf},
        {"double Infinity", [&] { return d("-Infinity"); }, Outcome::value, -inf},
        {"double letters", [&] { return d("x1"); }, Outcome::invalid_argument, 0},
        {"double empty", [&] { return d(""); }, Outcome::invalid_argument, 0},
        {"double overflow", [&] { return d("1e999"); }, Outcome::out_of_range, 0},
        {"ms example", [&] { return ms("1700000000000"); }, Outcome::value, 1700000000000.0},
        {"ms zero", [&] { return ms("0"); }, Outcome::value, 0},
        {"ms trailing text", [&] { return ms("15x"); }, Outcome::value, 15},
        {"ms largest the clock holds", [&] { return ms("9223372036854"); }, Outcome::value, 9223372036854.0},
        {"ms beyond the clock", [&] { return ms("9223372036855"); }, Outcome::out_of_range, 0},
        {"ms beyond 64 bits", [&] { return ms("18446744073709551616"); }, Outcome::out_of_range, 0},
        {"ms negative", [&] { return ms("-1"); }, Outcome::invalid_argument, 0},
        {"ms negative after blanks", [&] { return ms("  -5"); }, Outcome::invalid_argument, 0},
        {"ms letters", [&] { return ms("soon"); }, Outcome::invalid_argument, 0},
        {"ms empty", [&] { return ms(""); }, Outcome::invalid_argument, 0},
    };
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        switch (c.outcome) {
            // Exact comparison works for the inf cases because infinity equals itself; nan never
            // compares equal, so it is checked apart below.
            case Outcome::value: EXPECT_EQ(c.read(), c.expected); break;
            case Outcome::invalid_argument: EXPECT_THROW(c.read(), std::invalid_argument); break;
            case Outcome::out_of_range: EXPECT_THROW(c.read(), std::out_of_range); break;
        }
    }
    // -0.0 compares equal to 0.0, so only signbit shows that the sign survived the parse.
    EXPECT_TRUE(std::signbit(number_text::to_double("-0.00")));
    EXPECT_TRUE(std::isnan(number_text::to_double("nan")));
}

}  // namespace
