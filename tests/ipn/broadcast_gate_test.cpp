#include "framework/ipn/server/broadcast_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Gate = zelto::ipn::BroadcastGate<int>;
using clock_type = Gate::clock;

TEST(BroadcastGate, SpacesHandOversAndGathersWhatComesBetween) {
    // One step: at `at` (ms), either an add of `items` (expecting the hand-over time it asks for, or
    // -1 for none) or a take (items empty; expecting what it returns).
    struct Step {
        std::string name;
        int at;
        bool take;
        std::vector<int> items;
        int due;  // add: ms of the hand-over asked for, -1 for none
        std::vector<int> taken;
    };
    const std::vector<Step> steps{
        {"first addition goes at once", 0, false, {1, 2}, 0, {}},
        {"more while it is pending: no second hand-over", 0, false, {3}, -1, {}},
        {"the hand-over takes both, in order", 1, true, {}, -1, {1, 2, 3}},
        {"soon after: waits for the interval", 3, false, {4}, 11, {}},
        {"gathered meanwhile", 7, false, {5, 6}, -1, {}},
        {"taken together", 11, true, {}, -1, {4, 5, 6}},
        {"nothing left", 11, true, {}, -1, {}},
        {"long after: at once again", 40, false, {7}, 40, {}},
        {"taken", 40, true, {}, -1, {7}},
    };
    Gate gate(10ms, 1);
    const auto start = clock_type::now();
    for (const auto& step : steps) {
        const auto now = start + std::chrono::milliseconds(step.at);
        if (step.take) {
            EXPECT_EQ(gate.take(now), step.taken) << step.name;
            continue;
        }
        auto items = step.items;
        const auto due = gate.add(std::move(items), 1, now);
        if (step.due < 0) {
            EXPECT_FALSE(due.has_value()) << step.name;
        } else {
            ASSERT_TRUE(due.has_value()) << step.name;
            EXPECT_EQ(*due, start + std::chrono::milliseconds(step.due)) << step.name;
        }
    }
}

TEST(BroadcastGate, TheSpacingGrowsWithTheFanOut) {
    // Interval 8 ms, full at 4 sessions: a text that goes to n sessions in all waits at most n/4 of
    // 8 ms after the last hand-over.
    struct Case {
        std::size_t fanout;
        int spacing_us;
    };
    const std::vector<Case> cases{{1, 2000}, {2, 4000}, {3, 6000}, {4, 8000}, {9, 8000}, {0, 0}};
    for (const auto& c : cases) {
        Gate gate(8ms, 4);
        const auto start = clock_type::now();
        ASSERT_TRUE(gate.add({1}, c.fanout, start).has_value());
        EXPECT_EQ(gate.take(start).size(), 1u);
        const auto due = gate.add({2}, c.fanout, start);
        ASSERT_TRUE(due.has_value()) << c.fanout;
        EXPECT_EQ(*due, start + std::chrono::microseconds(c.spacing_us)) << c.fanout;
    }
}

TEST(BroadcastGate, WithoutAnIntervalEveryAdditionGoesAtOnce) {
    Gate gate(0us, 16);
    const auto now = clock_type::now();
    for (int i = 0; i < 3; ++i) {
        const auto due = gate.add({i}, 16, now);
        ASSERT_TRUE(due.has_value());
        EXPECT_EQ(*due, now);
        EXPECT_EQ(gate.take(now), std::vector<int>{i});
    }
}

}  // namespace
