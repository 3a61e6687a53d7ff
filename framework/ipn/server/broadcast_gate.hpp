#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zelto::ipn {

// Spaces the hand-overs of broadcast texts to one I/O thread. Between two hand-overs the items to
// hand over (the sessions that must start writing) are gathered, so that texts published faster
// than the spacing go out together: one write, one system call and one wake-up of the reader carry
// several texts, where one each would cost more than the texts themselves.
//
// The spacing grows with the text's fan-out, the sessions it goes to in all: `interval` for `full`
// sessions or more, a share of it for fewer (a text to one session costs little, one to many costs
// much, and the more it costs the more it gains from going out with others). A text waits at most
// `interval`, and only when the thread had a hand-over less than the spacing ago: at lower rates
// every text goes at once.
//
// Any thread may add; the hand-over that add() asks for runs take(). An interval of zero hands every
// addition over at once.
template <class Item>
class BroadcastGate {
public:
    using clock = std::chrono::steady_clock;

    BroadcastGate(std::chrono::microseconds interval, std::size_t full)
        : interval_(interval), full_(std::max<std::size_t>(1, full)) {}

    // Gathers `items`, this thread's share of a text that goes to `fanout` sessions in all. Returns
    // when a hand-over must run, when none is pending yet; none when the pending one will take them.
    std::optional<clock::time_point> add(std::vector<Item>&& items, std::size_t fanout, clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (gathered_.empty()) {
            gathered_ = std::move(items);
        } else {
            gathered_.insert(gathered_.end(), std::make_move_iterator(items.begin()),
                             std::make_move_iterator(items.end()));
        }
        if (pending_) return std::nullopt;
        pending_ = true;
        const auto spacing =
            interval_ * static_cast<clock::rep>(std::min(fanout, full_)) / static_cast<clock::rep>(full_);
        return std::max(now, last_ + spacing);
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
    const std::size_t full_;
    std::mutex mutex_;  // guards the members below
    std::vector<Item> gathered_;
    bool pending_ = false;  // a hand-over is asked for and has not taken yet
    clock::time_point last_{};
};

}  // namespace zelto::ipn
