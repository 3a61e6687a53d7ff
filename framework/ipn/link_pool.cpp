#include "framework/ipn/link_pool.hpp"

#include <openssl/crypto.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/common/console.hpp"
#include "framework/common/report_throttle.hpp"

namespace zelto::ipn {

namespace asio = boost::asio;

namespace {

// Threads per part of the pool: half the cores, at least 2 and at most 4.
std::size_t part_size() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 2, 2, 4);
}

// One part of the pool: an I/O context kept busy by a work guard and the threads that run it.
class Part {
public:
    Part(std::size_t threads, const char* where)
        : context(static_cast<int>(threads)), guard(asio::make_work_guard(context)) {
        for (std::size_t i = 0; i < threads; ++i) runners.emplace_back([this, where] { run(context, where); });
    }
    asio::io_context context;
    std::size_t size() const { return runners.size(); }

    // Runs `context` on this thread until it stops; a handler that throws is reported and the thread
    // goes on serving the other links.
    static void run(asio::io_context& context, const char* where) {
        while (true) {
            try {
                context.run();
                return;
            } catch (...) {
                console::current_exception(where);
            }
        }
    }

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> runners;
};

// The links' I/O threads, each with an I/O context of its own, handed out to the links in turn. A
// link's handlers then run on one thread, whose completions queue up on that thread, where one
// context shared by all the threads would wake another thread for nearly every completion.
class IoThreads {
public:
    IoThreads(std::size_t threads, const char* where) {
        for (std::size_t i = 0; i < threads; ++i) threads_.push_back(std::make_unique<Thread>(where));
    }
    std::size_t size() const { return threads_.size(); }
    asio::io_context& next() { return threads_[turn_.fetch_add(1) % threads_.size()]->context; }

private:
    struct Thread {
        explicit Thread(const char* where)
            : context(1), guard(asio::make_work_guard(context)), runner([this, where] { Part::run(context, where); }) {}
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> guard;
        std::thread runner;
    };
    std::vector<std::unique_ptr<Thread>> threads_;
    std::atomic<std::size_t> turn_{0};
};

struct Pool {
    IoThreads io{part_size(), "zelto::ipn::LinkPool::io_thread()"};
    Part workers{part_size(), "zelto::ipn::LinkPool::worker_thread()"};
};

// OpenSSL frees its global state from an exit handler unless told not to; a link thread that is still
// in a handshake while the process ends would then use freed memory. Told before anything uses OpenSSL.
[[maybe_unused]] const bool openssl_keeps_its_state_at_exit = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return true;
}();

Pool& pool() {
    // Never destroyed: links may still run while the process ends.
    static Pool* const f_pool = new Pool();
    return *f_pool;
}

}  // namespace

void LinkPool::start() {
    pool();
    commons::report_throttle::start();
}

std::size_t LinkPool::io_thread_count() { return pool().io.size(); }

std::size_t LinkPool::worker_thread_count() { return pool().workers.size(); }

asio::io_context& LinkPool::io_context() { return pool().io.next(); }

// ---- Lane

struct LinkPool::Lane::State {
    std::mutex mutex;  // guards everything below
    std::condition_variable idle_cv;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;  // a drain is queued on the workers or running
};

namespace {

// The lane whose task this thread runs, if any.
thread_local const LinkPool::Lane::State* current_lane = nullptr;

// Tasks run per turn before the lane makes room for the other lanes.
constexpr int TURN = 64;

void drain(const std::shared_ptr<LinkPool::Lane::State>& s) {
    for (int done = 0;; ++done) {
        std::function<void()> task;
        {
            std::lock_guard lock(s->mutex);
            if (s->tasks.empty()) {
                s->scheduled = false;
                s->idle_cv.notify_all();
                return;
            }
            if (done == TURN) {
                asio::post(pool().workers.context, [s] { drain(s); });
                return;
            }
            task = std::move(s->tasks.front());
            s->tasks.pop_front();
        }
        current_lane = s.get();
        try {
            task();
        } catch (...) {
            console::current_exception("zelto::ipn::LinkPool::Lane::drain()");
        }
        current_lane = nullptr;
    }
}

}  // namespace

LinkPool::Lane::Lane() : state(std::make_shared<State>()) {}

LinkPool::Lane::~Lane() { wait_idle(); }

void LinkPool::Lane::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(state->mutex);
        state->tasks.push_back(std::move(task));
        schedule = !state->scheduled;
        state->scheduled = true;
    }
    if (schedule) asio::post(pool().workers.context, [s = state] { drain(s); });
}

void LinkPool::Lane::wait_idle() {
    if (current_lane == state.get()) return;
    std::unique_lock lock(state->mutex);
    state->idle_cv.wait(lock, [this] { return !state->scheduled; });
}

// ---- Ticker

struct LinkPool::Ticker::State {
    explicit State(asio::io_context& context) : timer(context) {}

    std::mutex mutex;  // guards everything below, the timer included
    std::condition_variable ran_cv;
    asio::steady_timer timer;
    std::chrono::milliseconds period{0};
    std::function<void()> task;
    std::uint64_t series = 0;  // a new one per start and per stop: runs of another series do nothing
    bool running = false;      // a run is in progress
    std::thread::id runner;    // the thread of that run
};

namespace {

void tick(const std::shared_ptr<LinkPool::Ticker::State>& s, std::uint64_t series) {
    std::function<void()> task;
    {
        std::lock_guard lock(s->mutex);
        if (series != s->series) return;
        s->running = true;
        s->runner = std::this_thread::get_id();
        task = s->task;
    }
    try {
        task();
    } catch (...) {
        console::current_exception("zelto::ipn::LinkPool::Ticker::tick()");
    }
    std::lock_guard lock(s->mutex);
    s->running = false;
    s->runner = {};
    s->ran_cv.notify_all();
    if (series != s->series) return;
    s->timer.expires_after(s->period);
    s->timer.async_wait([s, series](const boost::system::error_code& ec) {
        if (!ec) tick(s, series);
    });
}

}  // namespace

LinkPool::Ticker::Ticker() = default;

LinkPool::Ticker::~Ticker() { stop(); }

void LinkPool::Ticker::start(std::chrono::milliseconds period, std::function<void()> task) {
    // Made with the first start, so that an object that never starts a ticker starts no pool.
    if (!state) state = std::make_shared<State>(pool().io.next());
    stop();
    std::uint64_t series = 0;
    {
        std::lock_guard lock(state->mutex);
        state->period = period;
        state->task = std::move(task);
        series = ++state->series;
    }
    asio::post(state->timer.get_executor(), [s = state, series] { tick(s, series); });
}

void LinkPool::Ticker::stop() {
    if (!state) return;
    std::unique_lock lock(state->mutex);
    ++state->series;
    state->timer.cancel();
    if (state->runner == std::this_thread::get_id()) return;
    state->ran_cv.wait(lock, [this] { return !state->running; });
}

}  // namespace zelto::ipn
