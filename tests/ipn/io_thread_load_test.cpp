#include "framework/ipn/server/io_thread_load.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelto::ipn::IoThreadLoad;

// Opens `open[i]` connections on thread i.
void fill(IoThreadLoad& load, const std::vector<std::size_t>& open) {
    for (std::size_t i = 0; i < open.size(); ++i) load.open_on(i).store(open[i]);
}

TEST(IoThreadLoad, PacksThreadsUpToTheirShareThenTakesTheLeastLoaded) {
    struct Case {
        std::string name;
        std::size_t packed;
        std::vector<std::size_t> open;
        std::size_t expected;
    };
    const std::vector<Case> cases{
        {"nothing open", 16, {0, 0, 0}, 0},
        {"first thread below its share", 16, {15, 0, 0}, 0},
        {"first thread full", 16, {16, 0, 0}, 1},
        {"a gap left by a closed connection is filled first", 16, {16, 16, 3}, 2},
        {"earlier thread freed again", 16, {10, 16, 16}, 0},
        {"all full: the least loaded", 16, {20, 17, 18}, 1},
        {"all full, a tie: the first of them", 16, {17, 17, 17}, 0},
        {"share of one spreads like round robin", 1, {1, 1, 0}, 2},
        {"one thread", 16, {40}, 0},
    };
    for (const auto& c : cases) {
        IoThreadLoad load(c.open.size(), c.packed);
        fill(load, c.open);
        EXPECT_EQ(load.pick(), c.expected) << c.name;
    }
}

TEST(IoThreadLoad, ConnectionsOpeningOneByOneFillThreadAfterThread) {
    IoThreadLoad load(3, 4);
    std::vector<std::size_t> placed;
    for (int n = 0; n < 15; ++n) {
        const auto thread = load.pick();
        placed.push_back(thread);
        load.open_on(thread).fetch_add(1);
    }
    const std::vector<std::size_t> expected{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 1, 2};
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(load.open(0), 5u);
    EXPECT_EQ(load.open(1), 5u);
    EXPECT_EQ(load.open(2), 5u);
}

TEST(IoThreadLoad, AtLeastOneThread) {
    IoThreadLoad load(0);
    EXPECT_EQ(load.threads(), 1u);
    EXPECT_EQ(load.pick(), 0u);
}

}  // namespace
