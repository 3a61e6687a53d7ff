#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "framework/messaging/event_pipe.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::messaging {

// The process-wide event loop: hands every record to each registered pipe subscribed to its
// topic. Records reach every pipe in the order in which the notify calls ran.
//
// The loop keeps an index from topic to the pipes that take it, so a publish visits only those
// pipes and the pipes that take any topic, whatever the number of other pipes.
// Lock order: the event loop's mutex, then a pipe's.
class evloop {
public:
    static evloop& instance();

    // A new pipe appended to the registered pipes; its worker starts with its first record.
    static std::shared_ptr<event_pipe> register_pipe();
    // Removes the pipe from the loop, then stops its worker (see event_pipe::shutdown).
    // Nothing happens for a pipe that is not registered.
    static void unregister_pipe(const std::shared_ptr<event_pipe>& pipe);
    // Hands the record to every pipe that takes its topic. Each pipe that takes it keeps a copy of
    // `hold` (if any) until its handlers have run on the record (see event_pipe::notify), so the hold
    // is let go once the last of those pipes is done with it; when no pipe takes the record, it goes
    // with the caller's own copy.
    static void notify(const raw_event_ptr& record, const record_hold& hold = {});

    static std::size_t pipe_count();

    evloop(const evloop&) = delete;
    evloop& operator=(const evloop&) = delete;

private:
    friend class event_pipe;

    // A registered pipe in an index list; lists are kept in the order of registration.
    struct entry {
        std::uint64_t registration;
        event_pipe* pipe;
    };

    evloop() = default;
    ~evloop() = default;

    // Adds a registered pipe's new topics to the index; under `mutex`.
    void index_locked(event_pipe& pipe, const std::set<mt>& topics);
    static void insert_ordered(std::vector<entry>& list, event_pipe& pipe);

    std::mutex mutex;  // guards everything below, and each pipe's registration fields
    std::vector<std::shared_ptr<event_pipe>> pipes;
    std::unordered_map<std::int32_t, std::vector<entry>> by_topic;  // pipes subscribed to the topic
    std::vector<entry> any;                                         // pipes subscribed to any_topic
    std::uint64_t registrations = 0;
};

}  // namespace zelto::messaging
