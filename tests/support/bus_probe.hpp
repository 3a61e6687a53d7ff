#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/messaging/evloop.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::testing::bus {

using namespace std::chrono_literals;
using zelto::messaging::raw_event_ptr;

// Collects texts from handlers on any thread; tests wait on it with a deadline.
class Probe {
public:
    void add(std::string text) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(text));
        }
        changed_.notify_all();
    }
    // A handler that records "<label><payload>".
    messaging::bus_handler handler(std::string label = {}) {
        return [this, label](raw_event_ptr record) { add(label + record->payload); };
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

// A pipe registered with the event loop for the length of a test.
class RegisteredPipe {
public:
    explicit RegisteredPipe(std::chrono::milliseconds idle_wait = messaging::event_pipe::default_idle_wait)
        : pipe_(messaging::evloop::register_pipe(idle_wait)) {}
    ~RegisteredPipe() { messaging::evloop::unregister_pipe(pipe_); }
    RegisteredPipe(const RegisteredPipe&) = delete;
    RegisteredPipe& operator=(const RegisteredPipe&) = delete;
    messaging::event_pipe* operator->() const { return pipe_.get(); }
    const std::shared_ptr<messaging::event_pipe>& get() const { return pipe_; }

private:
    std::shared_ptr<messaging::event_pipe> pipe_;
};

inline raw_event_ptr record(std::int32_t topic, std::string payload) {
    auto r = std::make_shared<messaging::raw_event>("test");
    r->topic = messaging::mt{topic};
    r->payload = std::move(payload);
    return r;
}

// The process's thread count, from /proc/self/status.
inline int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The thread count before a test starts threads of its own. One thread is started and joined
// first, so that helper threads a runtime starts with the first thread (ThreadSanitizer's, for
// one) are already counted.
inline int baseline_thread_count() {
    std::thread([] {}).join();
    return thread_count();
}

// Waits until the thread count is `expected` or the deadline passes; the last count seen.
inline int wait_thread_count(int expected, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int now = thread_count();
    while (now != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
        now = thread_count();
    }
    return now;
}

}  // namespace zelto::testing::bus
