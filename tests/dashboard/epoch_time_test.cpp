/*
 * Checks which JSON values json_epoch_time takes as milliseconds since the epoch, and that
 * epoch_milliseconds turns a time back into them. A refused value throws std::invalid_argument,
 * whose message names the value with the label the caller passes.
 */
#include "dashboard/epoch_time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

using namespace zelto::dashboard;
using nlohmann::json;
using time_point = std::chrono::system_clock::time_point;

// The clock counts in nanoseconds: its range ends early in the year 2262.
constexpr std::int64_t last_millisecond = std::numeric_limits<std::int64_t>::max() / 1000000;

TEST(EpochTime, ReadingTable) {
    struct Case {
        const char* name;
        json value;
        std::int64_t expected;  // -1: refused
    };
    // last_millisecond is 9223372036854775807 / 1000000 = 9223372036854, the last whole
    // millisecond whose nanosecond count fits in 64 bits; one more would overflow and is refused.
    const std::vector<Case> cases{
        {"the epoch", 0, 0},
        {"a time", 1700000000123, 1700000000123},
        {"the last millisecond the clock holds", last_millisecond, last_millisecond},
        {"one past it", last_millisecond + 1, -1},
        {"beyond any 64-bit count", std::numeric_limits<std::uint64_t>::max(), -1},
        {"negative", -1, -1},
        {"text", "1700000000123", -1},
        {"boolean", true, -1},
        {"null", nullptr, -1},
    };
    for (const auto& c : cases) {
        if (c.expected < 0) {
            EXPECT_THROW(json_epoch_time(c.value, "the time"), std::invalid_argument) << c.name;
        } else {
            // An accepted value is also written back, so each such case checks the round trip.
            const auto time = json_epoch_time(c.value, "the time");
            EXPECT_EQ(time, time_point(std::chrono::milliseconds(c.expected))) << c.name;
            EXPECT_EQ(epoch_milliseconds(time), c.expected) << c.name;
        }
    }
}

TEST(EpochTime, ARefusalNamesTheValue) {
    try {
        json_epoch_time(last_millisecond + 1, "row 3: \"date_end\"");
        FAIL() << "not refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "row 3: \"date_end\" is out of range: " + std::to_string(last_millisecond + 1));
    }
}

TEST(EpochTime, WritingTruncatesTowardZero) {
    using namespace std::chrono;
    EXPECT_EQ(epoch_milliseconds(time_point(milliseconds(5) + microseconds(999))), 5);
    // Truncation toward zero: -5.999 ms gives -5, where flooring would give -6.
    EXPECT_EQ(epoch_milliseconds(time_point(-milliseconds(5) - microseconds(999))), -5);
}

}  // namespace
