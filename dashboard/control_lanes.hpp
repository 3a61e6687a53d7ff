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
//
// A request takes its place on its lane first (`reserve`) and is handed its sending later
// (ticket::send): a caller asks for the place before it changes anything, so a request refused at the
// bounds changes nothing, and a request whose sending must wait (a kill waits until the registry file
// holds it) keeps its place in the host's order meanwhile. The requests behind it wait for it.
class control_lanes {
    struct place;

public:
    // Requests waiting for one host, and hosts with requests under way, at most; beyond them a request
    // is refused (a browser may send requests for any host at will).
    static constexpr std::size_t HOST_QUEUE_LIMIT = 64;
    static constexpr std::size_t HOST_LIMIT = 256;

    // A place on a lane. Copies share the place; when the last one goes without `send`, the place is
    // given up and the requests behind it go on.
    class ticket {
    public:
        ticket() = default;
        // Whether a place was given.
        explicit operator bool() const { return holder_ != nullptr; }
        // Hands the place its sending, once: it runs on the lane's thread after the requests before it,
        // and reports its own failures. Waits for nothing.
        void send(std::function<void()> sending) const;

    private:
        friend class control_lanes;
        struct holder;
        std::shared_ptr<holder> holder_;
    };

    control_lanes() = default;
    // Waits until every lane has sent what it holds, then joins their threads.
    ~control_lanes();
    control_lanes(const control_lanes&) = delete;
    control_lanes& operator=(const control_lanes&) = delete;

    // A place at the end of the lane of `host`; an empty ticket, and nothing taken, when the host's lane
    // or the lanes are full. Waits for nothing.
    ticket reserve(const std::string& host);

    // Queues `send` on the lane of `host` (a place handed its sending at once); false, and nothing
    // queued, when refused.
    bool post(const std::string& host, std::function<void()> send);

    // Waits until every request queued before the call has been sent (or has failed, or given up its
    // place), and joins the threads of the lanes that have nothing more to send.
    void wait_idle();

private:
    struct place {
        std::function<void()> sending;
        bool ready = false;  // handed its sending, or given up
    };
    struct lane {
        std::deque<std::shared_ptr<place>> queue;
        std::thread thread;
        bool finished = false;  // its thread has left its loop and may be joined
    };

    void run(lane& which);
    // Makes a place ready, with its sending or without.
    void ready(const std::shared_ptr<place>& which, std::function<void()> sending);
    // Joins the threads of lanes that finished and forgets those lanes. Under mutex_.
    void reap_finished();

    std::mutex mutex_;  // guards everything below
    std::condition_variable idle_;
    std::condition_variable ready_;  // a place was made ready
    std::map<std::string, std::unique_ptr<lane>> lanes_;
    std::uint64_t posted_ = 0;
    std::uint64_t sent_ = 0;
};

// The process's lanes: made at their first use and never destroyed.
control_lanes& shared_control_lanes();

// Waits until every control request queued so far has been sent or has failed. For tests and fuzzers.
void wait_control_requests();

}  // namespace zelto::dashboard
