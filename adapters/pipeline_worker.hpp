#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "adapters/pass_due.hpp"
#include "framework/common/clock.hpp"

namespace zelto::adapters {

// The adapter client's worker thread. It makes a pass when it is woken (a request or a report that a
// pass acts on) and when the time that its last pass gave for the next one has come on zelto::clock;
// with no time given and no wake it sleeps, however long. A pass whose time has come already when it
// ends (work that a failure held back) is followed by the next after `retry`, as a pass used to follow
// the one before. A step of zelto::clock's source wakes the sleeper to read the clock again, without
// a pass unless the time has come. A stop ends any wait at once.
//
// One thread at most, made when there is work for it: a worker started before anything woke it makes
// its thread on the first wake (a client that is never given work has none); one woken before its
// start, or started again after a stop, makes it at once, and its first pass takes up what its
// pipelines hold. The periodic worker makes its thread at the start.
//
// The thread is joinable and owned: a stop from another thread can wait for its end, and the
// destructor stops and joins it. A stop asked for on the thread itself (from a callback of a pass)
// ends the loop after that pass without waiting for itself.
class PipelineWorker {
public:
    // How soon a pass follows one that left work held back.
    static constexpr std::chrono::milliseconds RETRY_PERIOD{50};

    // `pass` returns when the next pass is due.
    explicit PipelineWorker(std::function<PassDue()> pass);
    // A pass, then a wait of `period` (a wake or a stop ends it), for a pass with no times of its own.
    PipelineWorker(std::function<void()> pass, std::chrono::milliseconds period);
    // Stops the thread and joins it. Must not run on the worker thread.
    ~PipelineWorker();
    PipelineWorker(const PipelineWorker&) = delete;
    PipelineWorker& operator=(const PipelineWorker&) = delete;

    // Starts the worker unless it runs already: its thread now, or on the first wake (see above). A
    // thread that is still ending after a stop is waited for first, except on that thread itself,
    // where nothing starts and the result is false. A thread that cannot be made throws.
    bool start();
    // Ends the loop after the pass under way; returns at once.
    void request_stop();
    // Returns once the thread started last has ended, and joins it; at once on the worker thread.
    void wait();
    bool on_worker_thread() const;
    // A pass follows at once, or right after the pass under way; a started worker without a thread
    // makes it now (a thread that cannot be made is reported, and the next wake tries again). Any
    // thread, any lock held but this worker's; before `start` it is the first pass that takes it up.
    void wake();
    // The passes begun so far, by every thread this worker started.
    std::uint64_t passes() const;

private:
    struct Retrying {};
    PipelineWorker(std::function<PassDue()> pass, std::chrono::milliseconds retry, bool eager, Retrying);

    // Under `mutex`: makes the thread, which runs `body` (throws when it cannot be made).
    void launch();
    void body(std::uint64_t number);
    // Under `mutex`: returns when the next pass is due (a wake, the due time) or a stop was asked for.
    void sleep(std::unique_lock<std::mutex>& lock, const PassDue& due);

    const std::function<PassDue()> pass;
    const std::chrono::milliseconds retry;
    const bool eager;  // makes its thread at the start, work or not
    std::atomic<std::uint64_t> pass_count{0};

    mutable std::mutex mutex;         // guards everything below
    std::condition_variable wake_up;  // a stop, a wake or a step of the clock for the sleeping thread
    std::condition_variable changed;  // a thread has ended
    std::thread thread;
    bool stop_requested = false;
    bool woken = false;         // a wake since the current pass began (or, without a thread, ever)
    bool armed = false;         // started, its thread to be made on the first wake
    bool alive = false;         // a thread runs its loop
    std::uint64_t started = 0;  // threads started so far; each knows its number
    std::uint64_t ended = 0;    // number of the last thread that has ended

    // Declared last: goes first, so no step of the clock reaches a worker being destroyed.
    zelto::clock::Listening clock_steps{[this] {
        std::lock_guard lock(mutex);
        wake_up.notify_all();
    }};
};

}  // namespace zelto::adapters
