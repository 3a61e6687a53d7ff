/*
 * Checks how IoThreadLoad places a new connection: pick() returns the index of the thread with the
 * fewest open connections, the lowest index on a tie, reading per-thread atomic counters that the
 * caller sets and moves through open_on(). The tests raise a thread's counter themselves after
 * each pick, so a pick sees every earlier placement.
 */
#include "framework/ipn/server/io_thread_load.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelto::ipn::IoThreadLoad;

TEST(IoThreadLoad, TheNextConnectionGoesToTheThreadThatServesTheFewest) {
    struct Case {
        std::string name;
        std::vector<std::size_t> open;
        std::size_t expected;
    };
    const std::vector<Case> cases{
        {"nothing open", {0, 0, 0}, 0},
        {"the first is busier", {3, 0, 0}, 1},
        {"a gap left by closed connections", {5, 5, 2}, 2},
        {"a tie: the first of them", {4, 2, 2}, 1},
        {"one thread", {40}, 0},
    };
    for (const auto& c : cases) {
        IoThreadLoad load(c.open.size());
        // The counts are stored straight into each thread's atomic counter, without any picks.
        for (std::size_t i = 0; i < c.open.size(); ++i) load.open_on(i).store(c.open[i]);
        EXPECT_EQ(load.pick(), c.expected) << c.name;
    }
}

TEST(IoThreadLoad, ConnectionsOpeningTogetherShareAllThreads) {
    IoThreadLoad load(3);
    std::vector<std::size_t> placed;
    for (int n = 0; n < 7; ++n) {
        const auto thread = load.pick();
        placed.push_back(thread);
        // Counts go 1,0,0 then 1,1,0, so the picks cycle 0,1,2,0,1,2,0 and end at 3,2,2.
        load.open_on(thread).fetch_add(1);
    }
    EXPECT_EQ(placed, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
    // Two close on thread 1: it takes the next two.
    load.open_on(1).fetch_sub(2);
    for (int n = 0; n < 2; ++n) {
        const auto thread = load.pick();
        EXPECT_EQ(thread, 1u);
        load.open_on(thread).fetch_add(1);
    }
    EXPECT_EQ(load.open(0), 3u);
    EXPECT_EQ(load.open(1), 2u);
    EXPECT_EQ(load.open(2), 2u);
}

TEST(IoThreadLoad, AtLeastOneThread) {
    IoThreadLoad load(0);
    EXPECT_EQ(load.threads(), 1u);
    EXPECT_EQ(load.pick(), 0u);
}

}  // namespace
