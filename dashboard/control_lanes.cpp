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

// What a ticket and its copies share: when the last copy goes, a place never handed its sending is
// given up.
struct control_lanes::ticket::holder {
    holder(control_lanes* lanes_, std::shared_ptr<place> at_) : lanes(lanes_), at(std::move(at_)) {}
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
    ~holder() { lanes->ready(at, nullptr); }

    control_lanes* const lanes;
    const std::shared_ptr<place> at;
};

void control_lanes::ticket::send(std::function<void()> sending) const {
    if (holder_) holder_->lanes->ready(holder_->at, std::move(sending));
}

control_lanes::ticket control_lanes::reserve(const std::string& host) {
    std::lock_guard lock(mutex_);
    reap_finished();
    auto found = lanes_.find(host);
    if (found == lanes_.end()) {
        if (lanes_.size() >= HOST_LIMIT) return {};
        found = lanes_.emplace(host, std::make_unique<lane>()).first;
    }
    auto& which = *found->second;
    if (which.queue.size() >= HOST_QUEUE_LIMIT) return {};
    auto at = std::make_shared<place>();
    which.queue.push_back(at);
    ++posted_;
    if (!which.thread.joinable()) which.thread = std::thread([this, &which] { run(which); });
    ticket given;
    given.holder_ = std::make_shared<ticket::holder>(this, std::move(at));
    return given;
}

bool control_lanes::post(const std::string& host, std::function<void()> send) {
    const auto given = reserve(host);
    given.send(std::move(send));
    return static_cast<bool>(given);
}

void control_lanes::ready(const std::shared_ptr<place>& which, std::function<void()> sending) {
    {
        std::lock_guard lock(mutex_);
        if (which->ready) return;
        which->ready = true;
        which->sending = std::move(sending);
    }
    ready_.notify_all();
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
        const auto next = which.queue.front();
        // A request whose sending is still to come holds up those behind it: the host's order is kept.
        ready_.wait(lock, [&] { return next->ready; });
        which.queue.pop_front();
        auto send = std::move(next->sending);
        lock.unlock();
        if (send) {
            try {
                send();
            } catch (...) {
                console::current_exception("zelto::dashboard::control_lanes::run()");
            }
            send = nullptr;
        }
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
