#include "dashboard/control_lanes.hpp"

#include <utility>

#include "framework/common/console.hpp"

namespace zelto::dashboard {

control_lanes::~control_lanes() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return sent_ == posted_; });
    for (auto& [host, which] : lanes_) {
        // A lane counts its last request sent before it leaves its loop: join outside the lock.
        auto thread = std::move(which->thread);
        lock.unlock();
        if (thread.joinable()) thread.join();
        lock.lock();
    }
}

void control_lanes::reap_finished() {
    for (auto it = lanes_.begin(); it != lanes_.end();) {
        if (it->second->finished) {
            // It has left its loop: the join waits at most for its last few instructions.
            if (it->second->thread.joinable()) it->second->thread.join();
            it = lanes_.erase(it);
        } else {
            ++it;
        }
    }
}

bool control_lanes::post(const std::string& host, std::function<void()> send) {
    std::lock_guard lock(mutex_);
    reap_finished();
    auto found = lanes_.find(host);
    if (found == lanes_.end()) {
        if (lanes_.size() >= HOST_LIMIT) return false;
        found = lanes_.emplace(host, std::make_unique<lane>()).first;
    }
    auto& which = *found->second;
    if (which.queue.size() >= HOST_QUEUE_LIMIT) return false;
    which.queue.push_back(std::move(send));
    ++posted_;
    if (!which.thread.joinable()) which.thread = std::thread([this, &which] { run(which); });
    return true;
}

void control_lanes::wait_idle() {
    std::unique_lock lock(mutex_);
    const auto target = posted_;
    // Every request sent, and every lane with nothing left to send gone, its thread joined.
    idle_.wait(lock, [&] {
        if (sent_ < target) return false;
        for (const auto& [host, which] : lanes_) {
            if (which->queue.empty() && !which->finished) return false;
        }
        return true;
    });
    reap_finished();
}

void control_lanes::run(lane& which) {
    std::unique_lock lock(mutex_);
    while (!which.queue.empty()) {
        auto send = std::move(which.queue.front());
        which.queue.pop_front();
        lock.unlock();
        try {
            send();
        } catch (...) {
            console::current_exception("zelto::dashboard::control_lanes::run()");
        }
        send = nullptr;
        lock.lock();
        ++sent_;
        idle_.notify_all();
    }
    which.finished = true;
    idle_.notify_all();
}

control_lanes& shared_control_lanes() {
    static auto* const lanes = new control_lanes;
    return *lanes;
}

void wait_control_requests() { shared_control_lanes().wait_idle(); }

}  // namespace zelto::dashboard
