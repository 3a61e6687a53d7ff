#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "framework/messaging/mt.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::messaging {

using bus_handler = std::function<void(raw_event_ptr)>;
// Something that the publisher of a record wants kept until the record has been handled, such as the
// count of bytes waiting on the link it came from: a pipe lets go of its copy as soon as its handlers
// have run on the record, or when it stops with the record still queued. Whatever a handler keeps of
// the record itself, it keeps nothing of the hold.
using record_hold = std::shared_ptr<void>;

class evloop;

// One subscriber endpoint of the bus. Its worker thread takes records off the queue in arrival
// order and runs the handlers subscribed to the record's topic, then those subscribed to
// any_topic. The worker starts with the first record queued, so a pipe that is never given a
// record costs no thread. An idle worker sleeps on a condition variable until a record or a stop
// wakes it; it never wakes by itself. A handler that throws is reported on the console and the
// worker goes on with the next handler and record.
class event_pipe {
public:
    event_pipe();
    // Stops the worker and joins it (see shutdown).
    ~event_pipe();
    event_pipe(const event_pipe&) = delete;
    event_pipe& operator=(const event_pipe&) = delete;

    // Appends `handler` to the list of each topic, in ascending topic order. On a pipe registered
    // with the event loop it takes the loop's lock too, so that the loop's index of topics stays
    // whole: it must not be called while holding a pipe's lock.
    void subscribe(const std::set<mt>& topics, bus_handler handler);
    void subscribe(mt topic, bus_handler handler);
    // True when the pipe subscribed to `topic` or to any_topic.
    bool is_subscribed(mt topic) const;
    // Queues a record for the worker, starting the worker with the first one; any thread may call it.
    // The pipe keeps `hold` beside the record and lets go of it once the handlers have run on the
    // record (on the worker's thread, outside the pipe's lock); a stopped pipe takes nothing and keeps
    // nothing.
    void notify(raw_event_ptr record, record_hold hold = {});

    // Stops the worker: the record in hand is finished, queued records are dropped and their holds let
    // go. Called from another thread it waits until the worker has ended; called from one of this
    // pipe's own handlers it returns at once and the worker ends when the handler returns.
    void shutdown();

private:
    friend class evloop;

    struct state;
    static void work(const std::shared_ptr<state>& s);

    // Shared with the worker, so that the worker stays sound even when the last owner of the
    // pipe lets it go from inside one of its handlers.
    std::shared_ptr<state> state_;
    // Started by the first notify, under the state's mutex.
    std::thread worker_;

    // Set by the event loop, under its lock: whether the pipe is registered, and its place in the
    // order of registration.
    bool registered_ = false;
    std::uint64_t registration_ = 0;
};

}  // namespace zelto::messaging
