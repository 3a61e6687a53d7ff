#include "framework/messaging/event_pipe.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <vector>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/messaging/evloop.hpp"

namespace zelto::messaging {

namespace {

// A record waiting for the worker, with what its publisher wants kept until it has been handled.
struct queued_record {
    raw_event_ptr record;
    record_hold hold;
};

}  // namespace

struct event_pipe::state {
    std::mutex mutex;  // guards everything below but stop
    std::condition_variable wake;
    std::set<mt> subscribed;
    std::queue<queued_record> queue;
    std::map<mt, std::vector<bus_handler>> handlers;
    std::atomic<bool> stop{false};
};

namespace {

const std::string worker_location = "zelto::messaging::event_pipe::worker()";

// The kind of throttled report a failure on this record makes, when someone outside the process sent
// it; empty for a record made in this process.
std::string failure_kind(const raw_event& record) {
    // A record from an instance's link names its server: reported per instance.
    if (!record.peer_host.empty())
        return commons::peer_kind("failed bus handler", record.peer_host + ":" + std::to_string(record.peer_port));
    // A record from a browser names its session and no server. Browsers share one kind: a browser may
    // open as many sessions as it likes.
    if (!record.peer_id.empty()) return "failed bus handler on a browser's record";
    return "";
}

void run_handler(const bus_handler& handler, raw_event_ptr record) {
    // A failure on what a peer sent is reported throttled, its texts quoted bounded and printable.
    const std::string kind = record ? failure_kind(*record) : "";
    try {
        handler(std::move(record));
    } catch (...) {
        if (!kind.empty()) {
            commons::report_peer_failure(kind, worker_location);
        } else {
            console::current_exception(worker_location, "A bus handler threw an object that is not an exception");
        }
    }
}

}  // namespace

event_pipe::event_pipe() : state_(std::make_shared<state>()) {}

event_pipe::~event_pipe() {
    shutdown();
    // Let go from the worker's own handler: the worker holds the state and ends by itself as
    // soon as the handler returns, since stop is set.
    if (worker_.joinable()) worker_.detach();
}

void event_pipe::shutdown() {
    {
        // Dropped outside the lock (letting a hold go may take locks of its own), and before waiting
        // for the record in hand.
        std::queue<queued_record> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->stop = true;
            dropped.swap(state_->queue);
        }
    }
    state_->wake.notify_all();
    // With stop set no notify starts the worker any more, so worker_ is no longer written.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void event_pipe::subscribe(const std::set<mt>& topics, bus_handler handler) {
    auto& loop = evloop::instance();
    std::lock_guard loop_lock(loop.mutex);  // lock order: the loop's, then the pipe's
    {
        std::lock_guard lock(state_->mutex);
        for (const auto topic : topics) {
            state_->handlers[topic].push_back(handler);
            state_->subscribed.insert(topic);
        }
    }
    if (registered_) loop.index_locked(*this, topics);
}

void event_pipe::subscribe(mt topic, bus_handler handler) { subscribe(std::set<mt>{topic}, std::move(handler)); }

bool event_pipe::is_subscribed(mt topic) const {
    std::lock_guard lock(state_->mutex);
    return state_->subscribed.contains(topic) || state_->subscribed.contains(any_topic);
}

void event_pipe::notify(raw_event_ptr record, record_hold hold) {
    // A handler of this very record may let the pipe go before the wake-up below; the state
    // lives on with this copy.
    const auto s = state_;
    {
        std::lock_guard lock(s->mutex);
        if (s->stop) return;  // never handled: drop it here rather than keep it queued
        s->queue.push(queued_record{std::move(record), std::move(hold)});
        if (!worker_.joinable()) worker_ = std::thread([s] { work(s); });
    }
    s->wake.notify_one();
}

void event_pipe::work(const std::shared_ptr<state>& s) {
    while (true) {
        // Declared before the lock, so that a hold is let go outside it.
        queued_record next;
        std::vector<bus_handler> due;
        {
            std::unique_lock lock(s->mutex);
            s->wake.wait(lock, [&] { return s->stop || !s->queue.empty(); });
            if (s->stop) return;
            next = std::move(s->queue.front());
            s->queue.pop();
            if (!next.record) continue;
            const auto& record = next.record;

            // The keys of the record's topic and of any_topic, in ascending order; one list when
            // they are the same key.
            for (const auto& [key, list] : s->handlers) {
                if (key == record->topic || key == any_topic) due.insert(due.end(), list.begin(), list.end());
            }
        }
        for (const auto& handler : due) run_handler(handler, next.record);
        // Handled: the hold goes now, whatever the handlers keep of the record.
        next.hold.reset();
    }
}

}  // namespace zelto::messaging
