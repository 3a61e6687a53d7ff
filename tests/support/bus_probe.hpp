#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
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

// Holds up a handler until the test lets it go on; notes how many handlers reached it.
class Gate {
public:
    // From a handler: waits until the gate is open.
    void pass() {
        std::unique_lock lock(mutex_);
        ++reached_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait_reached(std::size_t count, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return reached_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t reached_ = 0;
};

// A record hold that notes "<name> released" in `probe` when its last copy goes, on whichever thread
// lets it go.
inline messaging::record_hold noted_hold(Probe& probe, std::string name) {
    return messaging::record_hold(new char(0), [&probe, name](void* p) {
        delete static_cast<char*>(p);
        probe.add(name + " released");
    });
}

// A pipe registered with the event loop for the length of a test.
class RegisteredPipe {
public:
    RegisteredPipe() : pipe_(messaging::evloop::register_pipe()) {}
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

}  // namespace zelto::testing::bus
