#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zelto::testing {

// Runs `step` every `period` on a thread of its own until stopped or destroyed. A step that takes
// longer than its period is followed by the next at once.
class Paced {
public:
    Paced(std::chrono::milliseconds period, std::function<void()> step);
    ~Paced();
    Paced(const Paced&) = delete;
    Paced& operator=(const Paced&) = delete;

    // Waits for a step under way; none follows.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace zelto::testing
