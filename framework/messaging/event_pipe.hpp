#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "framework/messaging/mt.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::messaging {

using bus_handler = std::function<void(raw_event_ptr)>;

// One subscriber endpoint of the bus. Its worker thread takes records off the queue in arrival
// order and runs the handlers subscribed to the record's topic, then those subscribed to
// any_topic. A new record wakes the worker at once; an idle worker looks at its queue again
// after at most `idle_wait`. A handler that throws is reported on the console and the worker
// goes on with the next handler and record.
class event_pipe {
public:
    static constexpr std::chrono::milliseconds default_idle_wait{50};

    explicit event_pipe(std::chrono::milliseconds idle_wait = default_idle_wait);
    // Stops the worker and joins it (see shutdown).
    ~event_pipe();
    event_pipe(const event_pipe&) = delete;
    event_pipe& operator=(const event_pipe&) = delete;

    // Appends `handler` to the list of each topic, in ascending topic order.
    void subscribe(const std::set<mt>& topics, bus_handler handler);
    void subscribe(mt topic, bus_handler handler);
    // True when the pipe subscribed to `topic` or to any_topic.
    bool is_subscribed(mt topic) const;
    // Queues a record for the worker; any thread may call it.
    void notify(raw_event_ptr record);

    // Stops the worker: the record in hand is finished, queued records are dropped. Called from
    // another thread it waits until the worker has ended; called from one of this pipe's own
    // handlers it returns at once and the worker ends when the handler returns.
    void shutdown();

private:
    struct state;
    static void work(const std::shared_ptr<state>& s);

    // Shared with the worker, so that the worker stays sound even when the last owner of the
    // pipe lets it go from inside one of its handlers.
    std::shared_ptr<state> state_;
    std::thread worker_;
};

}  // namespace zelto::messaging
