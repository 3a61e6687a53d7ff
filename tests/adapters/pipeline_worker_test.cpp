// The adapter client's worker thread: passes until a stop, a stop that ends the wait between passes
// at once, stops and starts from the worker's own pass, restarts, and a pass that throws; and, with
// passes that say when the next is due, no thread before there is work, no pass while nothing is due
// however far the clock moves, a pass when the due time comes on the clock or a wake comes, and
// held-back work taken up again.
#include "adapters/pipeline_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/console_recorder.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/stepped_clock.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::adapters::PassDue;
using zelto::adapters::PipelineWorker;
using zelto::testing::SteppedClock;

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

// ---- Passes that say when the next one is due ----

const auto T0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));

// How long a worker that must stay asleep is watched: a worker that still woke every 50 ms would pass
// several times meanwhile.
constexpr auto QUIET = 300ms;

// A pass that gives the due times of `plan` in turn (none after the last), and notes the clock's
// time and the steady time of each pass.
struct Plan {
    explicit Plan(std::vector<PassDue> dues) : plan(std::move(dues)) {}

    PassDue pass() {
        std::lock_guard lock(mutex);
        at_clock.push_back(zelto::clock::now());
        at_steady.push_back(std::chrono::steady_clock::now());
        const std::size_t n = at_clock.size() - 1;
        return n < plan.size() ? plan[n] : std::nullopt;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex);
        return at_clock.size();
    }
    std::chrono::system_clock::time_point clock_of(std::size_t pass) const {
        std::lock_guard lock(mutex);
        return at_clock.at(pass);
    }
    std::chrono::steady_clock::duration gap_before(std::size_t pass) const {
        std::lock_guard lock(mutex);
        return at_steady.at(pass) - at_steady.at(pass - 1);
    }

    const std::vector<PassDue> plan;
    mutable std::mutex mutex;
    std::vector<std::chrono::system_clock::time_point> at_clock;
    std::vector<std::chrono::steady_clock::time_point> at_steady;
};

// Whether `plan` makes a pass more than `passes` while it is watched.
bool passes_beyond(const Plan& plan, std::size_t passes) {
    return wait_until([&] { return plan.count() > passes; }, QUIET);
}

TEST(PipelineWorker, WithNothingToDoItHasNoThreadAndMakesNoPassHoweverFarTheClockMovesUntilAWakeComes) {
    SteppedClock clock(T0);
    Plan plan({std::nullopt, std::nullopt});
    PipelineWorker worker([&] { return plan.pass(); });
    const int before = zelto::testing::baseline_thread_count();
    ASSERT_TRUE(worker.start());
    EXPECT_TRUE(worker.start()) << "started already";
    EXPECT_EQ(zelto::testing::process_thread_count(), before) << "no thread before there is work";
    for (int hour = 0; hour < 24 * 365; ++hour) clock.advance(1h);
    EXPECT_FALSE(passes_beyond(plan, 0)) << "a year on the clock and no pass";

    worker.wake();
    ASSERT_TRUE(wait_until([&] { return plan.count() == 1; })) << "a wake makes the thread and a pass at once";
    EXPECT_EQ(plan.clock_of(0), T0 + 24h * 365) << "without the clock moving";
    EXPECT_EQ(zelto::testing::process_thread_count(), before + 1);
    for (int day = 0; day < 365; ++day) clock.advance(24h);
    EXPECT_FALSE(passes_beyond(plan, 1)) << "asleep again with nothing due";
    worker.wake();
    ASSERT_TRUE(wait_until([&] { return plan.count() == 2; })) << "on the same thread";
    EXPECT_EQ(zelto::testing::process_thread_count(), before + 1);
    EXPECT_EQ(worker.passes(), 2u);

    // Stopped and started again, it takes up what the pipelines may hold at once, with a pass.
    worker.request_stop();
    worker.wait();
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(wait_until([&] { return plan.count() == 3; }));
    EXPECT_FALSE(passes_beyond(plan, 3));
}

TEST(PipelineWorker, AWakeBeforeTheStartMakesTheThreadAtTheStart) {
    Plan plan({std::nullopt});
    PipelineWorker worker([&] { return plan.pass(); });
    worker.wake();  // an order placed before the client runs
    EXPECT_FALSE(passes_beyond(plan, 0)) << "nothing runs before the start";
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(wait_until([&] { return plan.count() == 1; }));
    EXPECT_FALSE(passes_beyond(plan, 1));
    worker.request_stop();
    worker.wait();
    worker.wake();  // stopped: nothing runs
    EXPECT_FALSE(passes_beyond(plan, 1));
}

TEST(PipelineWorker, APassFollowsWhenTheTimeItGaveComesOnTheClockAndNotBefore) {
    SteppedClock clock(T0);
    Plan plan({T0 + 60s, T0 + 61s});
    PipelineWorker worker([&] { return plan.pass(); });
    ASSERT_TRUE(worker.start());
    worker.wake();
    ASSERT_TRUE(wait_until([&] { return plan.count() == 1; }));

    clock.set(T0 + 60s - 1ns);
    EXPECT_FALSE(passes_beyond(plan, 1)) << "a nanosecond early";
    clock.set(T0 + 60s);
    ASSERT_TRUE(wait_until([&] { return plan.count() == 2; }));
    EXPECT_EQ(plan.clock_of(1), T0 + 60s);

    clock.set(T0 + 10min);  // past the next due time at once: one pass, not one per time passed
    ASSERT_TRUE(wait_until([&] { return plan.count() == 3; }));
    EXPECT_EQ(plan.clock_of(2), T0 + 10min);
    EXPECT_FALSE(passes_beyond(plan, 3)) << "nothing due any more";
}

TEST(PipelineWorker, ADueTimeOnTheSystemClockIsKeptWithoutAnyWake) {
    std::atomic<int> passes{0};
    std::atomic<std::chrono::system_clock::time_point> due{};
    std::atomic<std::chrono::system_clock::time_point> second{};
    PipelineWorker worker([&]() -> PassDue {
        if (++passes == 1) {
            due = std::chrono::system_clock::now() + 100ms;
            return due.load();
        }
        second = std::chrono::system_clock::now();
        return std::nullopt;
    });
    ASSERT_TRUE(worker.start());
    worker.wake();
    ASSERT_TRUE(wait_until([&] { return passes == 2; }));
    EXPECT_GE(second.load(), due.load());
    EXPECT_FALSE(wait_until([&] { return passes > 2; }, QUIET));
}

TEST(PipelineWorker, AWakeDuringAPassAsksForAFurtherPass) {
    SteppedClock clock(T0);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> under_way{false};
    std::atomic<int> passes{0};
    PipelineWorker worker([&]() -> PassDue {
        if (++passes == 2) {
            under_way = true;
            released.wait();
        }
        return std::nullopt;
    });
    ASSERT_TRUE(worker.start());
    worker.wake();
    ASSERT_TRUE(wait_until([&] { return passes == 1; }));
    worker.wake();
    ASSERT_TRUE(wait_until([&] { return under_way.load(); }));
    worker.wake();  // during the second pass: it may have changed what that pass has looked at already
    worker.wake();  // wakes before the pass ends make one pass more, not one each
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return passes == 3; }));
    EXPECT_FALSE(wait_until([&] { return passes > 3; }, QUIET));
}

TEST(PipelineWorker, WorkThatAFailureHeldBackIsTakenUpAgainAfterTheRetryPeriod) {
    SteppedClock clock(T0);
    Plan plan({T0, std::nullopt});  // the first pass ends with its due time come already
    PipelineWorker worker([&] { return plan.pass(); });
    ASSERT_TRUE(worker.start());
    worker.wake();
    ASSERT_TRUE(wait_until([&] { return plan.count() == 2; })) << "taken up again with the clock standing still";
    EXPECT_GE(plan.gap_before(1), PipelineWorker::RETRY_PERIOD) << "after the retry period, not in a spin";
    EXPECT_FALSE(passes_beyond(plan, 2));

    // A pass that throws is reported and taken up again the same way.
    zelto::testing::ConsoleRecorder console;
    std::atomic<int> tries{0};
    PipelineWorker failing([&]() -> PassDue {
        if (++tries == 1) throw std::runtime_error("pass failed");
        return std::nullopt;
    });
    ASSERT_TRUE(failing.start());
    failing.wake();
    ASSERT_TRUE(wait_until([&] { return tries == 2; }));
    EXPECT_EQ(console.count("pass failed"), 1u);
    EXPECT_FALSE(wait_until([&] { return tries > 2; }, QUIET));
}

}  // namespace
