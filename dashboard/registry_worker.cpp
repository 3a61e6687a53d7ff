/*
 * Runs registry changes on one background thread, each under a registry view, taking the whole
 * queue in batches. hand_over queues a change. hand_over_latest keeps at most one waiting change
 * per key and replaces its function while it waits. After an item that rewrites files, its view is
 * released before the next item gets a fresh one. handed_over_ and made_ count changes so that
 * wait_idle can block until those handed over before it are made.
 */
#include "dashboard/registry_worker.hpp"

#include <exception>
#include <utility>

#include "framework/common/console.hpp"

namespace zelto::dashboard {

namespace {

const char* const location = "zelto::dashboard::registry_worker";

// Rethrown so that current_exception describes it from inside a catch.
void report(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        console::current_exception(location);
    }
}

}  // namespace

registry_worker::registry_worker() : thread_([this] { work(); }) {}

// work drains the queue before it returns, so join waits for every queued change.
registry_worker::~registry_worker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void registry_worker::hand_over(registry_change change, bool rewrites_files) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(change), rewrites_files});
        ++handed_over_;
    }
    wake_.notify_one();
}

void registry_worker::hand_over_latest(report_key key, registry_change change) {
    // The displaced change is destroyed here when the function returns, outside the lock.
    registry_change replaced;  // released after the lock, as the worker releases what it made
    {
        std::lock_guard lock(mutex_);
        if (const auto waiting = latest_.find(key); waiting != latest_.end()) {
            replaced = std::exchange(waiting->second->change, std::move(change));
            // Already queued and counted: no count and no wake-up.
            return;
        }
        // List iterators stay valid while other items are appended.
        latest_.emplace(key, queue_.insert(queue_.end(), queued{std::move(change), false}));
        ++handed_over_;
    }
    wake_.notify_one();
}

std::size_t registry_worker::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// Captures the count at the call: later hand-overs don't lengthen the wait.
void registry_worker::wait_idle() {
    std::unique_lock lock(mutex_);
    const auto target = handed_over_;
    idle_.wait(lock, [&] { return made_ >= target; });
}

void registry_worker::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing is left to make
        std::list<queued> batch;
        batch.swap(queue_);
        // Those iterators now point into batch; a later report must not replace a change that is
        // being run.
        latest_.clear();  // a report from now on waits behind these
        lock.unlock();

        // The changes' captures (a link's report, a waiting answer) are released after the lock.
        auto next = batch.begin();
        while (next != batch.end()) {
            registry_view view;
            while (next != batch.end()) {
                const auto& item = *next++;
                // A throwing change doesn't stop the batch.
                try {
                    item.change(view);
                } catch (...) {
                    // Reported once the lock is released: nothing is printed under it.
                    view.after_release([failure = std::current_exception()] { report(failure); });
                }
                if (item.rewrites_files) break;
            }
        }
        const auto count = batch.size();
        batch.clear();

        lock.lock();
        // Failed changes count as made too.
        made_ += count;
        idle_.notify_all();
    }
}

registry_worker& shared_registry_worker() {
    // Never deleted, so its destructor's join never runs at exit.
    static auto* const worker = new registry_worker;
    return *worker;
}

}  // namespace zelto::dashboard
