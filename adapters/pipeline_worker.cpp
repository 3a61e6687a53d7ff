#include "adapters/pipeline_worker.hpp"

#include "adapters/pipeline_link.hpp"

namespace zelto::adapters {

PipelineWorker::PipelineWorker(std::function<void()> pass_, std::chrono::milliseconds period_)
    : pass(std::move(pass_)), period(period_) {}

PipelineWorker::~PipelineWorker() {
    request_stop();
    wait();
}

bool PipelineWorker::start() {
    std::unique_lock lock(mutex);
    if (alive && !stop_requested) return true;
    if (alive) {
        if (thread.get_id() == std::this_thread::get_id()) return false;
        changed.wait(lock, [&] { return !alive; });
    }
    // A thread that has ended has left its loop and released the lock: the join is immediate.
    if (thread.joinable()) thread.join();
    stop_requested = false;
    alive = true;
    const std::uint64_t number = ++started;
    try {
        thread = std::thread([this, number] { body(number); });
    } catch (...) {
        alive = false;
        ended = number;
        throw;
    }
    return true;
}

void PipelineWorker::request_stop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    wake.notify_all();
}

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
        lock.unlock();
        try {
            pass();
        } catch (...) {
            report_pipeline_failure("zelto::adapters::Client::run()");
        }
        lock.lock();
        wake.wait_for(lock, period, [&] { return stop_requested; });
    }
    alive = false;
    ended = number;
    changed.notify_all();
}

}  // namespace zelto::adapters
