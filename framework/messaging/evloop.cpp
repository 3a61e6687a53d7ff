#include "framework/messaging/evloop.hpp"

#include <algorithm>

namespace zelto::messaging {

evloop& evloop::instance() {
    // Never destroyed: server and client threads may still publish while the process ends, so
    // the loop and its pipes outlive them.
    static evloop* const f_instance = new evloop();
    return *f_instance;
}

std::shared_ptr<event_pipe> evloop::register_pipe(std::chrono::milliseconds idle_wait) {
    auto pipe = std::make_shared<event_pipe>(idle_wait);
    auto& loop = instance();
    std::lock_guard lock(loop.mutex);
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
    }
    // Outside the loop's lock: the worker's handlers may be publishing.
    removed->shutdown();
}

void evloop::notify(const raw_event_ptr& record) {
    if (!record) return;
    auto& loop = instance();
    std::lock_guard lock(loop.mutex);
    for (const auto& pipe : loop.pipes) {
        if (pipe->is_subscribed(record->topic)) pipe->notify(record);
    }
}

std::size_t evloop::pipe_count() {
    auto& loop = instance();
    std::lock_guard lock(loop.mutex);
    return loop.pipes.size();
}

}  // namespace zelto::messaging
