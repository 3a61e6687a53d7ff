/*
 * Checks the commons text helpers and the build version text through one table of named cases,
 * each a lambda that produces the actual string. trimmed lets the in-place trim functions be used
 * as expressions. at builds a UTC time point from calendar fields, which pins the GMT timestamp
 * format with its zero-padded milliseconds.
 */
#include "framework/common/commons.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "framework/common/version.hpp"

namespace {

using namespace zelto;
using namespace std::chrono;

// s is taken by value, so f changes only the copy that is returned.
std::string trimmed(std::string s, void (*f)(std::string&)) {
    f(s);
    return s;
}

sys_time<nanoseconds> at(int year, int month, int day, int h, int m, int s, int ms) {
    // sys_days is UTC midnight of the date; the time of day is added on top, with no time-zone
    // conversion.
    return sys_days{std::chrono::year{year} / month / day} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
}

TEST(CommonsTexts, Table) {
    struct Case {
        const char* name;
        std::function<std::string()> actual;
        std::string expected;
    };
    // The third argument of to_string_with_precision drops trailing zeros, so 1.5 at precision 4
    // gives "1.5" and not "1.5000". from_build_texts turns a date and a time text into
    // YY.MM.DD.HHMM; for example "Apr 21 2026" with "13:58:28" gives 26.04.21.1358. A day padded
    // with a space is zero-padded, and a date that does not split into three space-separated parts
    // gives UNKNOWN.
    const std::vector<Case> cases{
        {"trim white space only", [] { return trimmed(" \t\r\n\v\f ", commons::trim); }, ""},
        {"trim empty", [] { return trimmed("", commons::trim); }, ""},
        {"trim CR LF at both ends", [] { return trimmed("\r\nabc d\r\n", commons::trim); }, "abc d"},
        {"ltrim keeps the right", [] { return trimmed("  a  ", commons::ltrim); }, "a  "},
        {"rtrim keeps the left", [] { return trimmed("  a  ", commons::rtrim); }, "  a"},
        {"rtrims copies", [] { return commons::rtrims("x \t"); }, "x"},
        {"one at precision 8", [] { return commons::to_string_with_precision(1.0, 8, false); }, "1.00000000"},
        {"minus one half at 2", [] { return commons::to_string_with_precision(-0.5, 2, false); }, "-0.50"},
        {"rounding", [] { return commons::to_string_with_precision(2.345678, 2, false); }, "2.35"},
        {"trim drops zeros", [] { return commons::to_string_with_precision(1.5, 4, true); }, "1.5"},
        {"gmt 7 ms", [] { return commons::time_point_to_gmt_timestamp(at(2026, 12, 16, 8, 5, 3, 7)); },
         "2026-12-16T08:05:03.007Z"},
        {"gmt on the second", [] { return commons::time_point_to_gmt_timestamp(at(2026, 1, 2, 23, 59, 59, 0)); },
         "2026-01-02T23:59:59.000Z"},
        {"gmt 120 ms", [] { return commons::time_point_to_gmt_timestamp(at(1999, 7, 1, 0, 0, 0, 120)); },
         "1999-07-01T00:00:00.120Z"},
        {"version example", [] { return version::from_build_texts("Apr 21 2026", "13:58:28"); }, "26.04.21.1358"},
        {"version padded day", [] { return version::from_build_texts("Dec  5 2031", "09:07:00"); }, "31.12.05.0907"},
        {"version no space", [] { return version::from_build_texts("Apr21-2026", "13:58:28"); }, "UNKNOWN"},
        {"version one space", [] { return version::from_build_texts("Apr 21", "13:58:28"); }, "UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.name;
}

// The build's own date cannot be predicted, so only the 13-character YY.MM.DD.HHMM shape is
// checked, with dots at 2, 5 and 8.
TEST(CommonsTexts, BuildVersionHasItsShape) {
    const auto text = version::as_string();
    ASSERT_EQ(text.size(), 13u) << text;
    EXPECT_EQ(text[2], '.');
    EXPECT_EQ(text[5], '.');
    EXPECT_EQ(text[8], '.');
}

}  // namespace
