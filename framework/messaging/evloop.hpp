#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/messaging/event_pipe.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::messaging {

// The process-wide event loop: hands every record to each registered pipe subscribed to its
// topic. Records reach every pipe in the order in which the notify calls ran.
// Lock order: the event loop's mutex, then a pipe's.
class evloop {
public:
    static evloop& instance();

    // A new pipe, its worker already running, appended to the registered pipes.
    static std::shared_ptr<event_pipe> register_pipe(
        std::chrono::milliseconds idle_wait = event_pipe::default_idle_wait);
    // Removes the pipe from the loop, then stops its worker (see event_pipe::shutdown).
    // Nothing happens for a pipe that is not registered.
    static void unregister_pipe(const std::shared_ptr<event_pipe>& pipe);
    static void notify(const raw_event_ptr& record);

    static std::size_t pipe_count();

    evloop(const evloop&) = delete;
    evloop& operator=(const evloop&) = delete;

private:
    evloop() = default;
    ~evloop() = default;

    std::mutex mutex;
    std::vector<std::shared_ptr<event_pipe>> pipes;
};

}  // namespace zelto::messaging
