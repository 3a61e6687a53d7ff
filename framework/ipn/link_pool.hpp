#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace zelto::ipn {

// The fixed pool of threads that carries every outgoing IPN link of the process, however many links
// there are: a few I/O threads run the connections and the links' timers, a few worker threads run
// the links' queues (subscription handlers, queued writes), so that a slow handler never holds up a
// connection's reading. The pool starts with its first use and runs until the process ends.
class LinkPool {
public:
    // Starts the pool's threads now rather than with the first link, and the console throttle's summary
    // thread, which the links' lines come with (link_lines.hpp).
    static void start();
    static std::size_t io_thread_count();
    static std::size_t worker_thread_count();

    // An I/O context for one more link (for the transport's I/O file only): the pool's contexts in
    // turn, each run by one I/O thread of its own, so that a link's handlers run on one thread.
    static boost::asio::io_context& io_context();

    // Runs the tasks posted to it one at a time, in the order posted, on the worker threads. A task
    // that throws is reported on the console and the lane goes on with the next.
    class Lane {
    public:
        Lane();
        // Waits until no task is queued or running (see wait_idle).
        ~Lane();
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;

        void post(std::function<void()> task);
        // Waits until every task posted so far has run. From one of the lane's own tasks it returns
        // at once, since that task cannot wait for itself.
        void wait_idle();

        struct State;

    private:
        std::shared_ptr<State> state;
    };

    // Runs a task on the I/O threads at once and then once per period, until stopped. Runs of the task
    // never overlap.
    class Ticker {
    public:
        Ticker();
        // Stops (see stop).
        ~Ticker();
        Ticker(const Ticker&) = delete;
        Ticker& operator=(const Ticker&) = delete;

        // Starts a new series of runs; a series running already is stopped first. Not to be called
        // at the same time as stop from another thread.
        void start(std::chrono::milliseconds period, std::function<void()> task);
        // No run starts after it returns; a run in progress is waited for, unless stop is called from
        // that run.
        void stop();

        struct State;

    private:
        std::shared_ptr<State> state;
    };
};

}  // namespace zelto::ipn
