#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zelto::ipn {

// Spaces the hand-overs of broadcast texts to one I/O thread at least `interval` apart. Between two
// hand-overs the items to hand over (the sessions that must start writing) are gathered, so that
// texts published faster than that go out together: one write, one system call and one wake-up of
// the thread carry several texts, where one each would cost more than the texts themselves. A text
// waits at most `interval`, and only when the thread had one handed over less than `interval` ago:
// at lower rates every text goes at once.
//
// Any thread may add; the hand-over that add() asks for runs take(). An interval of zero hands every
// addition over at once.
template <class Item>
class BroadcastGate {
public:
    using clock = std::chrono::steady_clock;

    explicit BroadcastGate(std::chrono::microseconds interval) : interval_(interval) {}

    // Gathers `items`. Returns when a hand-over must run, when none is pending yet; none when the
    // pending one will take them.
    std::optional<clock::time_point> add(std::vector<Item>&& items, clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (gathered_.empty()) {
            gathered_ = std::move(items);
        } else {
            gathered_.insert(gathered_.end(), std::make_move_iterator(items.begin()),
                             std::make_move_iterator(items.end()));
        }
        if (pending_) return std::nullopt;
        pending_ = true;
        return std::max(now, last_ + interval_);
    }

    // Takes what was gathered, for the hand-over that add() asked for, which runs at `now`.
    std::vector<Item> take(clock::time_point now) {
        std::lock_guard lock(mutex_);
        pending_ = false;
        last_ = now;
        return std::exchange(gathered_, {});
    }

private:
    const clock::duration interval_;
    std::mutex mutex_;  // guards the members below
    std::vector<Item> gathered_;
    bool pending_ = false;  // a hand-over is asked for and has not taken yet
    clock::time_point last_{};
};

}  // namespace zelto::ipn
