// The adapter client's worker thread: passes until a stop, a stop that ends the wait between passes
// at once, stops and starts from the worker's own pass, restarts, and a pass that throws.
#include "adapters/pipeline_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/console_recorder.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::adapters::PipelineWorker;

using zelto::testing::wait_until;

// Whether `call` returns within the deadline (run on a thread of its own).
bool returns_in_time(std::function<void()> call, std::chrono::milliseconds timeout = 10s) {
    auto done = std::async(std::launch::async, std::move(call));
    return done.wait_for(timeout) == std::future_status::ready;
}

// How many passes ran, on how many threads (an id may be reused once a thread is joined, so each
// thread counts itself on its first pass).
struct Passes {
    std::atomic<int> count{0};
    std::atomic<int> threads{0};

    void note() {
        thread_local bool counted = false;
        if (!counted) {
            counted = true;
            ++threads;
        }
        ++count;
    }
    std::size_t thread_count() const { return static_cast<std::size_t>(threads.load()); }
};

TEST(PipelineWorker, PassesRunOnOneThreadUntilAStopAndTheThreadIsJoined) {
    Passes passes;
    PipelineWorker worker([&] { passes.note(); }, 1ms);
    ASSERT_TRUE(worker.start());
    EXPECT_TRUE(worker.start()) << "running already: nothing more starts";
    ASSERT_TRUE(wait_until([&] { return passes.count >= 3; }));
    EXPECT_FALSE(worker.on_worker_thread());
    worker.request_stop();
    worker.wait();
    const int after = passes.count;
    worker.wait();  // again: at once
    EXPECT_EQ(passes.count, after) << "no pass after the thread has ended";
    EXPECT_EQ(passes.thread_count(), 1u);
}

TEST(PipelineWorker, AStopEndsTheWaitBetweenPassesAtOnce) {
    Passes passes;
    PipelineWorker worker([&] { passes.note(); }, std::chrono::hours(1));
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(wait_until([&] { return passes.count == 1; }));
    EXPECT_TRUE(returns_in_time([&] {
        worker.request_stop();
        worker.wait();
    })) << "the worker waits an hour between passes unless a stop wakes it";
    EXPECT_EQ(passes.count, 1);
}

TEST(PipelineWorker, TheDestructorStopsAndJoinsTheThread) {
    Passes passes;
    EXPECT_TRUE(returns_in_time([&] {
        PipelineWorker worker([&] { passes.note(); }, std::chrono::hours(1));
        worker.start();
        wait_until([&] { return passes.count == 1; });
    }));
    EXPECT_EQ(passes.count, 1);
}

TEST(PipelineWorker, AStopFromAPassEndsTheLoopAfterThatPassWithoutWaitingForItself) {
    Passes passes;
    std::atomic<bool> on_worker{false};
    std::atomic<bool> restarted{true};
    PipelineWorker* self = nullptr;
    PipelineWorker worker(
        [&] {
            passes.note();
            on_worker = self->on_worker_thread();
            self->request_stop();
            self->wait();               // returns at once on the worker thread
            restarted = self->start();  // refused: this thread is still ending
        },
        1ms);
    self = &worker;
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(returns_in_time([&] { worker.wait(); }));
    EXPECT_EQ(passes.count, 1);
    EXPECT_TRUE(on_worker);
    EXPECT_FALSE(restarted);

    // Started again from another thread: a new thread, which stops itself after its pass as well.
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(returns_in_time([&] { worker.wait(); }));
    EXPECT_EQ(passes.count, 2);
    EXPECT_EQ(passes.thread_count(), 2u);
}

TEST(PipelineWorker, AStartWaitsForAThreadThatIsStillEnding) {
    Passes passes;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<bool> under_way{false};
    PipelineWorker worker(
        [&] {
            if (first.exchange(false)) {
                under_way = true;
                released.wait();  // the first pass is under way when the stop comes
            }
            passes.note();
        },
        1ms);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(wait_until([&] { return under_way.load(); }));
    worker.request_stop();
    auto restart = std::async(std::launch::async, [&] { return worker.start(); });
    release.set_value();
    ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(restart.get());
    ASSERT_TRUE(wait_until([&] { return passes.count >= 2; }));
    EXPECT_EQ(passes.thread_count(), 2u) << "the stopped thread ended; a new one runs";
    worker.request_stop();
    worker.wait();
}

TEST(PipelineWorker, APassThatThrowsIsReportedAndTheLoopGoesOn) {
    zelto::testing::ConsoleRecorder console;
    std::atomic<int> passes{0};
    PipelineWorker worker(
        [&] {
            if (++passes == 1) throw std::runtime_error("pass failed");
        },
        1ms);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(wait_until([&] { return passes >= 3; }));
    worker.request_stop();
    worker.wait();
    EXPECT_EQ(console.count("pass failed"), 1u);
    EXPECT_EQ(console.count("zelto::adapters::Client::run()\n"), 1u);
}

}  // namespace
