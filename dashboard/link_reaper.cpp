/*
 * Runs one background thread that drains a queue of shared_ptr<void> and drops each reference off
 * the mutex. Taken and released counters let wait_idle wait for a snapshot of what was queued.
 */
#include "dashboard/link_reaper.hpp"

#include <utility>

namespace zelto::dashboard {

link_reaper::link_reaper() : thread_([this] { work(); }) {}

link_reaper::~link_reaper() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex before notifying, so the worker cannot miss the wake. It returns
        // only once the queue is empty, so queued items are still released.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void link_reaper::take(std::shared_ptr<void> leaving) {
    // A null pointer is neither queued nor counted, so wait_idle never waits for it.
    if (!leaving) return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(leaving));
        ++taken_;
    }
    wake_.notify_one();
}

void link_reaper::wait_idle() {
    std::unique_lock lock(mutex_);
    // Captured once, so items taken after the call do not prolong the wait.
    const auto target = taken_;
    idle_.wait(lock, [&] { return released_ >= target; });
}

void link_reaper::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing is left
        auto leaving = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked during the release so take and wait_idle proceed while a destructor blocks.
        lock.unlock();
        leaving.reset();  // may wait for a link's close and threads
        lock.lock();
        ++released_;
        idle_.notify_all();
    }
}

link_reaper& shared_link_reaper() {
    static auto* const reaper = new link_reaper;
    return *reaper;
}

}  // namespace zelto::dashboard
