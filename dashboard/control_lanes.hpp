#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelto::dashboard {

// Sends the operators' control requests off the bus worker: one lane per host, each with a thread of its
// own while it has requests, so a host whose control endpoint hangs delays only the requests to that
// host (each waits up to its time-out), and the requests to one host go out in the order they came.
// A lane's thread ends when its queue is empty; the next request to the host starts another.
class control_lanes {
public:
    // Requests waiting for one host, and hosts with requests under way, at most; beyond them a request
    // is refused (a browser may send requests for any host at will).
    static constexpr std::size_t HOST_QUEUE_LIMIT = 64;
    static constexpr std::size_t HOST_LIMIT = 256;

    control_lanes() = default;
    // Waits until every lane has sent what it holds, then joins their threads.
    ~control_lanes();
    control_lanes(const control_lanes&) = delete;
    control_lanes& operator=(const control_lanes&) = delete;

    // Queues `send` on the lane of `host`; it runs on that lane's thread and reports its own failures.
    // False, and nothing queued, when the host's lane or the lanes are full. Waits for nothing.
    bool post(const std::string& host, std::function<void()> send);

    // Waits until every request queued before the call has been sent (or has failed), and joins the
    // threads of the lanes that have nothing more to send.
    void wait_idle();

private:
    struct lane {
        std::deque<std::function<void()>> queue;
        std::thread thread;
        bool finished = false;  // its thread has left its loop and may be joined
    };

    void run(lane& which);
    // Joins the threads of lanes that finished and forgets those lanes. Under mutex_.
    void reap_finished();

    std::mutex mutex_;  // guards everything below
    std::condition_variable idle_;
    std::map<std::string, std::unique_ptr<lane>> lanes_;
    std::uint64_t posted_ = 0;
    std::uint64_t sent_ = 0;
};

// The process's lanes: made at their first use and never destroyed.
control_lanes& shared_control_lanes();

// Waits until every control request queued so far has been sent or has failed. For tests and fuzzers.
void wait_control_requests();

}  // namespace zelto::dashboard
