#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelto::ipn {

// Checks the passwords of the server's WebSocket peers against the configured crypt(3) hashes on a
// few threads of its own, so that the deliberately costly hashing never holds up the I/O threads.
//
// A failed check tells nothing by its time: its result is to be revealed no earlier than
// failure_time() after the check was queued, whether the user name exists or not and whatever kind
// of hash the user has. An unknown name is checked against the costliest configured hash, so it
// also costs the pool the same work. failure_time() starts as the costliest check measured when the
// pool is made, and grows when a check takes longer.
//
// Threads: check() from any thread; `done` runs on a pool thread.
class PasswordCheckPool {
public:
    using clock = std::chrono::steady_clock;
    // Whether the password matched, and the time before which a failure must not be revealed.
    using Done = std::function<void(bool match, clock::time_point reveal_at)>;

    static constexpr std::size_t THREADS = 2;
    // Checks waiting for a thread; each session has at most one waiting.
    static constexpr std::size_t QUEUE_LIMIT = 64;

    // Measures the cost of each kind of hash in `users` (user name to hash), then starts the threads.
    explicit PasswordCheckPool(std::map<std::string, std::string> users, std::size_t threads = THREADS,
                               std::size_t queue_limit = QUEUE_LIMIT);
    ~PasswordCheckPool();  // stop()
    PasswordCheckPool(const PasswordCheckPool&) = delete;
    PasswordCheckPool& operator=(const PasswordCheckPool&) = delete;

    // Queues one check of `password` for `user`; the pool keeps a copy only until it is checked, and
    // wipes it. False, and `done` never runs, when the queue is full or the pool has stopped.
    bool check(const std::string& user, const std::string& password, Done done);

    // Stops and joins the threads. Waiting checks are dropped without their `done` running.
    void stop();

    clock::duration failure_time() const { return clock::duration(failure_ticks.load()); }

private:
    struct job;

    void work();
    // Runs one check; returns whether it matched.
    bool run(const job& j);

    const std::map<std::string, std::string> users;
    std::string costliest_hash;  // what an unknown name is checked against
    std::atomic<clock::rep> failure_ticks{0};
    const std::size_t queue_limit;

    std::mutex mutex;  // guards the members up to the next comment
    std::condition_variable wake;
    std::deque<std::unique_ptr<job>> queue;
    bool stopping = false;

    std::vector<std::thread> threads;
};

}  // namespace zelto::ipn
