// The journal record's JSON array, as browsers receive it.
#include "framework/journal/journal_record.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zelto::JournalRecord;
using zelto::JournalRecordTopic;
using zelto::JournalRecordType;

// Builds a default record whose only set field is its time, in milliseconds since the epoch; a
// negative count gives a time before the epoch.
JournalRecord at_ms(long long ms) {
    JournalRecord r;
    r.timestamp = std::chrono::system_clock::time_point{std::chrono::milliseconds{ms}};
    return r;
}

TEST(JournalRecord, DefaultsAreZeroAndEmpty) {
    const JournalRecord r;
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.type, JournalRecordType::MESSAGE);
    // The routine id of a default record prints as "0", the same text dumpJson writes for it.
    EXPECT_EQ(r.routine_id.as_string(), "0");
    EXPECT_EQ(r.topic, JournalRecordTopic::GENERAL);
    EXPECT_EQ(r.timestamp.time_since_epoch().count(), 0);
    EXPECT_TRUE(r.instance_id.empty() && r.context.empty() && r.message.empty());
    EXPECT_FALSE(r.exp);
}

// The expected arrays give dumpJson's order: the index argument, id, type, topic, routine id, time
// in milliseconds, instance id, context, message, exp. Every value is a JSON string, numbers
// included. MESSAGE, WARNING, ERROR and VERBOSE show as 0, 1, 2 and 3.
TEST(JournalRecord, DumpJsonWritesTenStringsExactly) {
    struct Case {
        const char* name;
        JournalRecord record;
        int index;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        auto r = at_ms(1700000000000);
        r.type = JournalRecordType::VERBOSE;
        r.message = "m";
        cases.push_back({"verbose record at 1,700,000,000,000 ms", r, -1,
                         R"(["-1","0","3","0","0","1700000000000","","","m","0"])"});
    }
    {
        auto r = at_ms(1700000000123);
        // The largest 64-bit unsigned value; as a string it keeps all 20 digits, which a browser
        // reading a JSON number as a double would not.
        r.id = 18446744073709551615ULL;
        r.type = JournalRecordType::WARNING;
        r.topic = static_cast<JournalRecordTopic>(7);
        r.routine_id = zelto::uid(std::string("Ab12Cd34"));
        r.instance_id = "A";
        r.context = "ctx";
        r.message = "started";
        r.exp = true;
        cases.push_back(
            {"every field set, exp written as 1", r, 42,
             R"(["42","18446744073709551615","1","7","Ab12Cd34","1700000000123","A","ctx","started","1"])"});
    }
    {
        auto r = at_ms(1);
        // Non-ASCII bytes must pass through unchanged, while the quotes, the backslash and the tab
        // get JSON escapes.
        r.message = "Pr\xC3\xA9sident \"quoted\" back\\slash\ttab";
        cases.push_back({"non-ASCII as it is, quotes, backslash and controls escaped", r, 0,
                         "[\"0\",\"0\",\"0\",\"0\",\"0\",\"1\",\"\",\"\",\"Pr\xC3\xA9sident \\\"quoted\\\" "
                         "back\\\\slash\\ttab\",\"0\"]"});
    }
    {
        auto r = at_ms(2);
        r.instance_id = "bad\xFF";
        // Both fields hold invalid bytes. The message ends in an incomplete sequence of two bytes,
        // and each of those bytes becomes a replacement character of its own, not one for the
        // whole sequence.
        r.message = "cut \xE2\x82";
        cases.push_back({"each byte of invalid UTF-8 replaced by U+FFFD", r, 1,
                         "[\"1\",\"0\",\"0\",\"0\",\"0\",\"2\",\"bad\xEF\xBF\xBD\",\"\","
                         "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\",\"0\"]"});
    }
    {
        auto r = at_ms(-1500);
        r.type = JournalRecordType::ERROR;
        cases.push_back({"a time before the epoch", r, 3, R"(["3","0","2","0","0","-1500","","","","0"])"});
    }
    {
        JournalRecord r;
        // 1999 microseconds is 1.999 ms; the expected "1" shows that the milliseconds are
        // truncated, not rounded.
        r.timestamp = std::chrono::system_clock::time_point{std::chrono::microseconds{1999}};
        cases.push_back({"sub-millisecond part truncated", r, -1, R"(["-1","0","0","0","0","1","","","","0"])"});
    }
    for (const auto& c : cases) EXPECT_EQ(c.record.dumpJson(c.index), c.expected) << c.name;
}

TEST(JournalRecord, CopiesKeepEveryField) {
    auto r = at_ms(5);
    r.id = 9;
    r.message = "m";
    r.exp = true;
    // The copy must produce the same array as the original, so no field is lost in copying.
    const JournalRecord copy(r);
    EXPECT_EQ(copy.dumpJson(1), r.dumpJson(1));
}

}  // namespace
