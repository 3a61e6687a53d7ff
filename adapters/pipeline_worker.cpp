#include "adapters/pipeline_worker.hpp"

#include <algorithm>

#include "adapters/pipeline_link.hpp"

namespace zelto::adapters {

namespace {

using std::chrono::system_clock;

// The longest single wait for a due time: a time far ahead (a clock source far behind, a time an
// adapter reported) is reached in steps of this, never by one sum that could overflow.
constexpr std::chrono::hours LONGEST_WAIT{1};

// "Due at once": held-back work, taken up again after the retry period.
constexpr system_clock::time_point HELD_BACK = system_clock::time_point::min();

}  // namespace

PipelineWorker::PipelineWorker(std::function<PassDue()> pass_)
    : PipelineWorker(std::move(pass_), RETRY_PERIOD, false, {}) {}

PipelineWorker::PipelineWorker(std::function<void()> pass_, std::chrono::milliseconds period)
    : PipelineWorker(
          [periodic = std::move(pass_)]() -> PassDue {
              periodic();
              return HELD_BACK;
          },
          period, true, {}) {}

PipelineWorker::PipelineWorker(std::function<PassDue()> pass_, std::chrono::milliseconds retry_, bool eager_, Retrying)
    : pass(std::move(pass_)), retry(retry_), eager(eager_) {}

PipelineWorker::~PipelineWorker() {
    request_stop();
    wait();
}

bool PipelineWorker::start() {
    std::unique_lock lock(mutex);
    if (armed || (alive && !stop_requested)) return true;
    if (alive) {
        if (thread.get_id() == std::this_thread::get_id()) return false;
        changed.wait(lock, [&] { return !alive; });
    }
    // A thread that has ended has left its loop and released the lock: the join is immediate.
    if (thread.joinable()) thread.join();
    stop_requested = false;
    // Before its first thread nothing can be pending that no wake has told of.
    if (!eager && !woken && started == 0) {
        armed = true;
        return true;
    }
    launch();
    return true;
}

void PipelineWorker::launch() {
    alive = true;
    const std::uint64_t number = ++started;
    try {
        thread = std::thread([this, number] { body(number); });
    } catch (...) {
        alive = false;
        ended = number;
        changed.notify_all();
        throw;
    }
}

void PipelineWorker::request_stop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    armed = false;
    wake_up.notify_all();
}

void PipelineWorker::wake() {
    std::lock_guard lock(mutex);
    woken = true;
    if (armed) {
        try {
            launch();
            armed = false;
        } catch (...) {
            report_pipeline_failure("zelto::adapters::Client::run()");
        }
    }
    wake_up.notify_all();
}

std::uint64_t PipelineWorker::passes() const { return pass_count.load(); }

void PipelineWorker::wait() {
    std::unique_lock lock(mutex);
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) return;
    const std::uint64_t target = started;
    changed.wait(lock, [&] { return ended >= target; });
    if (thread.joinable() && !alive) thread.join();
}

bool PipelineWorker::on_worker_thread() const {
    std::lock_guard lock(mutex);
    return thread.get_id() == std::this_thread::get_id();
}

void PipelineWorker::body(std::uint64_t number) {
    std::unique_lock lock(mutex);
    while (!stop_requested) {
        woken = false;  // a wake from here on asks for a further pass
        lock.unlock();
        ++pass_count;
        PassDue due;
        try {
            due = pass();
        } catch (...) {
            report_pipeline_failure("zelto::adapters::Client::run()");
            due = HELD_BACK;
        }
        lock.lock();
        sleep(lock, due);
    }
    alive = false;
    ended = number;
    changed.notify_all();
}

void PipelineWorker::sleep(std::unique_lock<std::mutex>& lock, const PassDue& due) {
    const auto woken_or_stopped = [&] { return woken || stop_requested; };
    if (!due) {
        wake_up.wait(lock, woken_or_stopped);
        return;
    }
    if (*due <= zelto::clock::now()) {
        wake_up.wait_for(lock, retry, woken_or_stopped);
        return;
    }
    while (!woken_or_stopped()) {
        const auto left = *due - zelto::clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return;
        // A time of the system clock, so that the wait follows the system clock's steps as the passes
        // used to; the due time itself unless a test has replaced the clock's source. At least a
        // millisecond, so that a source that stands still cannot make this loop spin.
        const auto wait = std::clamp<system_clock::duration>(left, std::chrono::milliseconds(1), LONGEST_WAIT);
        wake_up.wait_until(lock, system_clock::now() + wait);
    }
}

}  // namespace zelto::adapters
