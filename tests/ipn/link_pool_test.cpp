// The fixed pool of link threads: lanes run their tasks in order and one at a time; tickers run now
// and then once per period, and stop cleanly.
#include "framework/ipn/link_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/console_recorder.hpp"
#include "tests/support/process_threads.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::ipn::LinkPool;

// Numbers noted from any thread, with a condition to wait on.
class Notes {
public:
    // Notifies under the lock: a waiter that returns and destroys the notes cannot race the notify.
    void add(int n) {
        std::lock_guard lock(mutex_);
        notes_.push_back(n);
        changed_.notify_all();
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return notes_.size() >= count; });
    }
    std::vector<int> all() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> notes_;
};

TEST(LinkPool, HasAFixedNumberOfThreads) {
    LinkPool::start();
    const int threads = zelto::testing::baseline_thread_count();
    EXPECT_GE(LinkPool::io_thread_count(), 2u);
    EXPECT_LE(LinkPool::io_thread_count(), 4u);
    EXPECT_GE(LinkPool::worker_thread_count(), 2u);
    EXPECT_LE(LinkPool::worker_thread_count(), 4u);
    Notes notes;  // outlives the lanes, whose tasks write to it
    std::vector<std::unique_ptr<LinkPool::Lane>> lanes;
    for (int i = 0; i < 300; ++i) {
        lanes.push_back(std::make_unique<LinkPool::Lane>());
        lanes.back()->post([&notes, i] { notes.add(i); });
    }
    ASSERT_TRUE(notes.wait_for_count(300));
    EXPECT_EQ(zelto::testing::process_thread_count(), threads);
}

TEST(LinkPoolLane, RunsTasksInOrderOneAtATime) {
    std::vector<Notes> notes(4);
    std::atomic<int> inside[4] = {0, 0, 0, 0};
    std::atomic<bool> overlapped{false};
    std::vector<std::unique_ptr<LinkPool::Lane>> lanes(4);
    for (auto& lane : lanes) lane = std::make_unique<LinkPool::Lane>();
    for (int i = 0; i < 500; ++i) {
        for (int l = 0; l < 4; ++l) {
            lanes[l]->post([&, l, i] {
                if (inside[l]++ != 0) overlapped = true;
                notes[l].add(i);
                inside[l]--;
            });
        }
    }
    for (int l = 0; l < 4; ++l) {
        lanes[l]->wait_idle();
        const auto all = notes[l].all();
        ASSERT_EQ(all.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(all[i], i);
    }
    EXPECT_FALSE(overlapped);
}

TEST(LinkPoolLane, AThrowingTaskIsReportedAndTheLaneGoesOn) {
    zelto::testing::ConsoleRecorder console;
    Notes notes;
    LinkPool::Lane lane;
    lane.post([] { throw std::runtime_error("task broke"); });
    lane.post([] { throw 7; });
    lane.post([&] { notes.add(1); });
    ASSERT_TRUE(notes.wait_for_count(1));
    EXPECT_TRUE(console.wait_for("task broke"));
    EXPECT_TRUE(console.wait_for("zelto::ipn::LinkPool::Lane::drain()", 10s, 2));
}

TEST(LinkPoolLane, WaitIdleWaitsForTheRunningTaskAndReturnsInsideOne) {
    std::atomic<bool> finished{false};
    Notes notes;
    LinkPool::Lane lane;
    lane.post([&] {
        lane.wait_idle();  // its own task: returns at once
        notes.add(1);
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    ASSERT_TRUE(notes.wait_for_count(1));
    lane.wait_idle();
    EXPECT_TRUE(finished);
}

TEST(LinkPoolTicker, RunsAtOnceThenEveryPeriod) {
    Notes notes;
    LinkPool::Ticker ticker;
    // With a period of an hour, only the first run, at once, can come before the deadline.
    ticker.start(1h, [&] { notes.add(0); });
    ASSERT_TRUE(notes.wait_for_count(1));
    // A new series replaces it, and runs again once per period.
    std::atomic<int> runs{0};
    const auto start = std::chrono::steady_clock::now();
    ticker.start(100ms, [&] { notes.add(++runs); });
    ASSERT_TRUE(notes.wait_for_count(1 + 3));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ticker.stop();
    const auto all = notes.all();
    EXPECT_EQ(std::vector<int>(all.begin(), all.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
}

TEST(LinkPoolTicker, StopWaitsForARunningTaskAndMayComeFromIt) {
    Notes notes;
    std::atomic<bool> finished{false};
    {
        LinkPool::Ticker ticker;
        ticker.start(10ms, [&] {
            notes.add(1);
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        ASSERT_TRUE(notes.wait_for_count(1));
        ticker.stop();
        EXPECT_TRUE(finished);
    }
    LinkPool::Ticker self_stopping;
    std::atomic<int> runs{0};
    self_stopping.start(10ms, [&] {
        ++runs;
        self_stopping.stop();  // from its own run: returns, and no run follows
        notes.add(2);
    });
    ASSERT_TRUE(notes.wait_for_count(2));
    self_stopping.stop();
    EXPECT_EQ(runs, 1);
}

}  // namespace
