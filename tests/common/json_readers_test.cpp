/*
 * Tests the readers that take typed values out of nlohmann::json values. A refusal is a
 * std::invalid_argument whose message names what was being read. The tests also cover the nesting
 * limit of parse_peer_json and the millisecond conversions of commons. outcome turns each read
 * into its value as text or "refused", so one table row can list the result for several target
 * types.
 */
#include "framework/common/json_readers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "framework/common/commons.hpp"

namespace {

using nlohmann::json;
using namespace zelto;
using namespace std::chrono;

// What a reader gave: its value as text, or "refused".
template <typename F>
std::string outcome(F read) {
    // Only invalid_argument counts as a refusal. Any other exception escapes and fails the test.
    try {
        return read();
    } catch (const std::invalid_argument&) {
        return "refused";
    }
}

// Fractions are cut toward zero before the range check: 2.7 gives 2, -0.9 gives 0, and
// 2147483647.9 still fits int32. Unsigned targets refuse negatives unless the cut leaves 0.
// 18446744073709551616 parses as the double 2^64, too big for every type. 9223372036854775808.0 is
// 2^63, which fits uint64 but not int64. Non-numbers are always refused.
TEST(JsonReaders, IntegerRule) {
    struct Case {
        const char* json_text;
        std::string int32, uint64, int64, uint8;
    };
    const std::vector<Case> cases{
        {"0", "0", "0", "0", "0"},
        {"-0.0", "0", "0", "0", "0"},
        {"2.7", "2", "2", "2", "2"},
        {"-2.7", "-2", "refused", "-2", "refused"},
        {"-0.9", "0", "0", "0", "0"},
        {"1700000001000.0", "refused", "1700000001000", "1700000001000", "refused"},
        {"2147483647", "2147483647", "2147483647", "2147483647", "refused"},
        {"2147483647.9", "2147483647", "2147483647", "2147483647", "refused"},
        {"2147483648", "refused", "2147483648", "2147483648", "refused"},
        {"-2147483648", "-2147483648", "refused", "-2147483648", "refused"},
        {"-2147483648.5", "-2147483648", "refused", "-2147483648", "refused"},
        {"-2147483649", "refused", "refused", "-2147483649", "refused"},
        {"255.99", "255", "255", "255", "255"},
        {"256", "256", "256", "256", "refused"},
        {"-1", "-1", "refused", "-1", "refused"},
        {"18446744073709551615", "refused", "18446744073709551615", "refused", "refused"},
        {"18446744073709551616", "refused", "refused", "refused", "refused"},  // read as a double: 2^64
        {"9223372036854775807", "refused", "9223372036854775807", "9223372036854775807", "refused"},
        {"9223372036854775808.0", "refused", "9223372036854775808", "refused", "refused"},
        {"-9223372036854775808.0", "refused", "refused", "-9223372036854775808", "refused"},
        {"1e300", "refused", "refused", "refused", "refused"},
        {"-1e300", "refused", "refused", "refused", "refused"},
        {"true", "refused", "refused", "refused", "refused"},
        {"false", "refused", "refused", "refused", "refused"},
        {"\"5\"", "refused", "refused", "refused", "refused"},
        {"null", "refused", "refused", "refused", "refused"},
        {"[5]", "refused", "refused", "refused", "refused"},
    };
    for (const auto& c : cases) {
        const auto v = json::parse(c.json_text);
        EXPECT_EQ(outcome([&] { return std::to_string(json_int(v, "x")); }), c.int32) << c.json_text;
        EXPECT_EQ(outcome([&] { return std::to_string(json_unsigned(v, "x")); }), c.uint64) << c.json_text;
        EXPECT_EQ(outcome([&] { return std::to_string(json_integer<std::int64_t>(v, "x")); }), c.int64) << c.json_text;
        EXPECT_EQ(outcome([&] { return std::to_string(json_integer<std::uint8_t>(v, "x")); }), c.uint8) << c.json_text;
    }
    // A value built in code may hold what JSON text cannot.
    EXPECT_EQ(outcome([] { return std::to_string(json_int(json(std::nan("")), "x")); }), "refused");
    // An infinity is refused just as NaN is.
    EXPECT_EQ(outcome([] { return std::to_string(json_int(json(HUGE_VAL), "x")); }), "refused");
}

// Type errors name the JSON type that was found, and range errors print the number as a double, as
// in 3000000000.0.
TEST(JsonReaders, RefusalsNameWhatWasRead) {
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[] { json_int(json(true), "the port"); }, "the port must be a number, not boolean"},
        {[] { json_int(json(3e9), "the port"); }, "the port is out of range: 3000000000.0"},
        {[] { json_text(json(1), "\"id\""); }, "\"id\" must be a string, not number"},
        {[] { json_bool(json(1), "\"favorite\""); }, "\"favorite\" must be a boolean, not number"},
        {[] { json_double(json(false), "\"price\""); }, "\"price\" must be a number, not boolean"},
        {[] { json_member(json::parse("{}"), "fee", "the trade"); }, "the trade has no \"fee\""},
        {[] { json_member(json::parse("[1]"), "fee", "the trade"); }, "the trade must be an object, not array"},
        {[] { json_milliseconds(json(-1), "the time"); }, "the time: a negative count of milliseconds: -1"},
    };
    for (const auto& [read, message] : cases) {
        try {
            read();
            ADD_FAILURE() << "not refused: " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(JsonReaders, Milliseconds) {
    struct Case {
        const char* json_text;
        std::optional<std::int64_t> expected_ms;  // none: refused
    };
    // The largest whole count of milliseconds a system_clock time point can hold.
    const std::int64_t last = duration_cast<milliseconds>(system_clock::duration::max()).count();
    const std::vector<Case> cases{
        {"0", 0},
        {"1", 1},
        {"1700000001000", 1700000001000},
        {"1700000001000.0", 1700000001000},
        {"1700000001000.9", 1700000001000},
        {"9223372036854", last},  // 11 April 2262
        {"9223372036855", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-1", std::nullopt},
        {"-1700000001000.0", std::nullopt},
        {"1e300", std::nullopt},
        {"true", std::nullopt},
        {"\"1000\"", std::nullopt},
        {"null", std::nullopt},
    };
    // This equals the signed 64-bit maximum divided by a million, so it holds only where
    // system_clock counts nanoseconds in 64 bits.
    ASSERT_EQ(last, 9223372036854);
    // Fractional counts are cut to whole milliseconds, while negatives, counts past last,
    // non-numbers and strings are refused.
    for (const auto& c : cases) {
        const auto v = json::parse(c.json_text);
        if (c.expected_ms) {
            EXPECT_EQ(json_milliseconds(v, "t"), system_clock::time_point(milliseconds(*c.expected_ms))) << c.json_text;
        } else {
            EXPECT_THROW(json_milliseconds(v, "t"), std::invalid_argument) << c.json_text;
        }
    }
}

// json_double takes every numeric type, unsigned included, but no text. json_number returns
// nullopt instead of throwing. A member holding null is still found.
TEST(JsonReaders, TextsBooleansDoublesAndNumbers) {
    EXPECT_EQ(json_text(json("ab"), "x"), "ab");
    EXPECT_TRUE(json_bool(json(true), "x"));
    EXPECT_THROW(json_bool(json("true"), "x"), std::invalid_argument);
    EXPECT_THROW(json_bool(json(nullptr), "x"), std::invalid_argument);
    EXPECT_EQ(json_double(json(-3), "x"), -3.0);
    EXPECT_EQ(json_double(json(18446744073709551615ull), "x"), 18446744073709551615.0);
    EXPECT_EQ(json_double(json(2.5), "x"), 2.5);
    EXPECT_THROW(json_double(json("2.5"), "x"), std::invalid_argument);
    EXPECT_EQ(json_number(json(2.5)), 2.5);
    EXPECT_EQ(json_number(json(true)), std::nullopt);
    EXPECT_EQ(json_number(json("1")), std::nullopt);
    const auto object = json::parse(R"({"a":null})");
    EXPECT_TRUE(json_member(object, "a", "o").is_null());
}

// Arrays and objects both count toward the depth: json_nesting_limit arrays pass, while the same
// arrays with an object inside are refused. A run of 100000 unclosed brackets is refused by depth
// as invalid_argument rather than as a parse error. The second argument sets a lower limit.
TEST(JsonReaders, NestingLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(parse_peer_json(nested(json_nesting_limit)));
    EXPECT_NO_THROW(parse_peer_json(std::string(json_nesting_limit, '[') + "1" + std::string(json_nesting_limit, ']')));
    EXPECT_NO_THROW(parse_peer_json(std::string(json_nesting_limit - 1, '[') + "{\"a\":1}" +
                                    std::string(json_nesting_limit - 1, ']')));
    EXPECT_THROW(parse_peer_json(std::string(json_nesting_limit, '[') + "{}" + std::string(json_nesting_limit, ']')),
                 std::invalid_argument);
    EXPECT_THROW(parse_peer_json(nested(json_nesting_limit + 1)), std::invalid_argument);
    EXPECT_THROW(parse_peer_json(std::string(100000, '[')), std::invalid_argument);
    EXPECT_THROW(parse_peer_json(nested(3), 2), std::invalid_argument);
    // Brackets inside strings are text, escaped quotes and backslashes included.
    const std::string deep_text(200, '[');
    EXPECT_EQ(parse_peer_json("[\"" + deep_text + "\"]").at(0), deep_text);
    EXPECT_EQ(parse_peer_json(R"(["\"[[[[", "\\", {"k[": "{{"}])").size(), 3u);
    // The escaped backslash closes the string, so the three brackets after it count and exceed the
    // limit of 2.
    EXPECT_THROW(parse_peer_json(R"(["\\"[[[)", 2), std::invalid_argument);
    EXPECT_EQ(parse_peer_json(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2}]})"));
    // Syntax errors within the depth limit surface as json::parse_error.
    EXPECT_THROW(parse_peer_json("/* c */ 1"), json::parse_error);
    EXPECT_THROW(parse_peer_json("{"), json::parse_error);
    EXPECT_THROW(parse_peer_json(""), json::parse_error);
}

TEST(MillisecondsText, ReadAndWrite) {
    EXPECT_EQ(commons::time_point_from_milliseconds(1), system_clock::time_point(milliseconds(1)));
    // These conversions throw out_of_range rather than invalid_argument: for a negative count, and
    // for one past the clock's largest millisecond.
    EXPECT_THROW(commons::time_point_from_milliseconds(-1), std::out_of_range);
    EXPECT_THROW(commons::time_point_from_milliseconds(9223372036855), std::out_of_range);
    // Conversion cuts toward zero: 1999999 ns gives 1 and -1999999 ns gives -1.
    EXPECT_EQ(commons::milliseconds_since_epoch(system_clock::time_point(nanoseconds(1999999))), 1);
    EXPECT_EQ(commons::milliseconds_since_epoch(system_clock::time_point(nanoseconds(-1999999))), -1);
    EXPECT_EQ(commons::milliseconds_since_epoch(system_clock::time_point::max()), 9223372036854);
}

}  // namespace
