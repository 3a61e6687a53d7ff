#include "dashboard/unit_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dashboard/json_values.hpp"

namespace {

using namespace zelto::dashboard;
using nlohmann::json;

// The measure of a value is the length of its text in the snapshots, whatever the value holds.
TEST(UnitState, MeasuresTheTextTheUnitListWrites) {
    struct Case {
        const char* name;
        json value;
    };
    const std::vector<Case> cases{
        {"null", nullptr},
        {"an object", json::parse(R"({"b":[1,2.5,"x"],"a":{"c":null}})")},
        {"numbers that grow when written", json::parse("[1E5,1e15,-0.0,2E-3]")},
        {"a number that is not finite", std::numeric_limits<double>::quiet_NaN()},
        {"escapes", std::string("\"\\\n\x01\x1f")},
        {"non-ASCII kept", std::string("caf\xC3\xA9 \xE2\x82\xAC")},
        {"invalid UTF-8, replaced", std::string("a\xFF\xFE"
                                                "b")},
        {"a long text", std::string(1u << 20, 'x')},
    };
    for (const auto& c : cases) {
        const auto text = snapshot_text(c.value);
        EXPECT_EQ(snapshot_text_size(c.value), text.size()) << c.name << ": " << text.substr(0, 80);
        const unit_state state(c.value);
        EXPECT_EQ(state.written_size(), text.size()) << c.name;
        EXPECT_EQ(snapshot_text(state.value()), text) << c.name;
    }
    // "1E5" takes 3 bytes and is written as 100000.0: the measure is of what is written.
    EXPECT_EQ(unit_state(json::parse("1E5")).written_size(), 8u);
    EXPECT_EQ(unit_state().written_size(), 4u);
    EXPECT_TRUE(unit_state().value().is_null());
    EXPECT_EQ(UNIT_STATE_LIMIT, 65536u);
}

}  // namespace
