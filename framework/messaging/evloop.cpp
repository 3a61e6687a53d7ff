/*
 * Holds the process-wide list of pipes and an index from topic to pipe, and fans each published
 * record out to the subscribed pipes. register_pipe gives each pipe a number that grows with each
 * registration. event_pipe::subscribe then calls index_locked to place the pipe in the lists of
 * its topics in that order. notify walks one topic's list together with the any-topic list under
 * the loop's mutex and hands the record to each pipe's own notify, which only queues it.
 * unregister_pipe takes the pipe out of every list before stopping its worker.
 */
#include "framework/messaging/evloop.hpp"

#include <algorithm>

namespace zelto::messaging {

evloop& evloop::instance() {
    // Never destroyed: server and client threads may still publish while the process ends, so
    // the loop and its pipes outlive them.
    static evloop* const f_instance = new evloop();
    return *f_instance;
}

std::shared_ptr<event_pipe> evloop::register_pipe() {
    auto pipe = std::make_shared<event_pipe>();
    auto& loop = instance();
    std::lock_guard lock(loop.mutex);
    pipe->registered_ = true;
    // The counter is incremented first, so the first pipe gets 1; numbers are never reused, which
    // keeps every index list sorted by the order of registration.
    pipe->registration_ = ++loop.registrations;
    // The loop's shared pointer keeps the pipe alive, which is why the index lists can hold raw
    // pointers to it.
    loop.pipes.push_back(pipe);
    return pipe;
}

void evloop::unregister_pipe(const std::shared_ptr<event_pipe>& pipe) {
    if (!pipe) return;
    auto& loop = instance();
    std::shared_ptr<event_pipe> removed;
    {
        std::lock_guard lock(loop.mutex);
        const auto at = std::find(loop.pipes.begin(), loop.pipes.end(), pipe);
        if (at == loop.pipes.end()) return;
        removed = std::move(*at);
        loop.pipes.erase(at);
        // Cleared under the lock, so a later subscribe on this pipe no longer adds it to the
        // index.
        removed->registered_ = false;
        const auto is_removed = [&](const entry& e) { return e.pipe == removed.get(); };
        std::erase_if(loop.any, is_removed);
        for (auto list = loop.by_topic.begin(); list != loop.by_topic.end();) {
            std::erase_if(list->second, is_removed);
            // Topic lists left empty are erased so the map holds only topics that have a pipe;
            // erase returns the next position to visit.
            list = list->second.empty() ? loop.by_topic.erase(list) : std::next(list);
        }
    }
    // Outside the loop's lock: the worker's handlers may be publishing.
    removed->shutdown();
}

void evloop::insert_ordered(std::vector<entry>& list, event_pipe& pipe) {
    const auto at = std::lower_bound(list.begin(), list.end(), pipe.registration_,
                                     [](const entry& e, std::uint64_t r) { return e.registration < r; });
    // Registration numbers are unique, so an entry with this number is this pipe, and subscribing
    // twice to a topic adds one entry. For example, pipe 3 goes into [1, 5] just before 5.
    if (at != list.end() && at->pipe == &pipe) return;
    list.insert(at, entry{pipe.registration_, &pipe});
}

void evloop::index_locked(event_pipe& pipe, const std::set<mt>& topics) {
    for (const auto topic : topics) {
        insert_ordered(topic == any_topic ? any : by_topic[static_cast<std::int32_t>(topic)], pipe);
    }
}

void evloop::notify(const raw_event_ptr& record, const record_hold& hold) {
    if (!record) return;
    auto& loop = instance();
    std::lock_guard lock(loop.mutex);
    // A record whose topic is any_topic skips the topic lookup and reaches only the pipes in any;
    // when no pipe lists the topic, this empty list is walked instead.
    static const std::vector<entry> none;
    const auto found =
        record->topic == any_topic ? loop.by_topic.end() : loop.by_topic.find(static_cast<std::int32_t>(record->topic));
    const auto& own = found == loop.by_topic.end() ? none : found->second;
    // Both lists are in registration order: merge them, so every pipe is given the record once and
    // in the order in which the pipes were registered.
    auto a = own.begin();
    auto b = loop.any.begin();
    // Merge of two lists sorted by registration: with own [1, 4] and any [2, 4] the pipes are
    // notified as 1, 2, 4, and the last branch advances both lists so that pipe 4 gets the record
    // once.
    while (a != own.end() || b != loop.any.end()) {
        if (b == loop.any.end() || (a != own.end() && a->registration < b->registration)) {
            (a++)->pipe->notify(record, hold);
        } else if (a == own.end() || b->registration < a->registration) {
            (b++)->pipe->notify(record, hold);
        } else {
            (a++)->pipe->notify(record, hold);
            ++b;
        }
    }
}

std::size_t evloop::pipe_count() {
    auto& loop = instance();
    std::lock_guard lock(loop.mutex);
    return loop.pipes.size();
}

}  // namespace zelto::messaging
