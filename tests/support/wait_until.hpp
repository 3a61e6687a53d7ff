#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelto::testing {

// Polls `condition` until it holds (true) or `timeout` passes (false). For conditions that no event
// signals, such as a counter another thread moves.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A short pause rather than a spin: on a machine of two cores the threads it waits for need them.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zelto::testing
