#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zelto::adapters {

// The adapter client's worker thread: it makes one pass, then waits `period` before the next; a
// stop ends the wait at once. The thread is joinable and owned: a stop from another thread can wait
// for its end, and the destructor stops and joins it. A stop asked for on the thread itself (from a
// callback of a pass) ends the loop after that pass without waiting for itself.
class PipelineWorker {
public:
    explicit PipelineWorker(std::function<void()> pass,
                            std::chrono::milliseconds period = std::chrono::milliseconds(50));
    // Stops the thread and joins it. Must not run on the worker thread.
    ~PipelineWorker();
    PipelineWorker(const PipelineWorker&) = delete;
    PipelineWorker& operator=(const PipelineWorker&) = delete;

    // Starts a thread unless one runs already. A thread that is still ending after a stop is waited
    // for first, except on that thread itself, where nothing starts and the result is false.
    bool start();
    // Ends the loop after the pass under way; returns at once.
    void request_stop();
    // Returns once the thread started last has ended, and joins it; at once on the worker thread.
    void wait();
    bool on_worker_thread() const;

private:
    void body(std::uint64_t number);

    const std::function<void()> pass;
    const std::chrono::milliseconds period;

    mutable std::mutex mutex;         // guards everything below
    std::condition_variable wake;     // a stop for the waiting thread
    std::condition_variable changed;  // a thread has ended
    std::thread thread;
    bool stop_requested = false;
    bool alive = false;         // a thread runs its loop
    std::uint64_t started = 0;  // threads started so far; each knows its number
    std::uint64_t ended = 0;    // number of the last thread that has ended
};

}  // namespace zelto::adapters
