#include "dashboard/state.hpp"

#include "dashboard/registry_worker.hpp"
#include "dashboard/snapshots.hpp"

namespace zelto::dashboard {

namespace {

// Never destroyed: links' threads may still run while the process ends.
std::mutex& registry_mutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

registry_state& shared_state() {
    static auto* const state = new registry_state;
    return *state;
}

}  // namespace

registry_view::registry_view() : lock_(registry_mutex()), state_(&shared_state()) {}

registry_view::~registry_view() {
    lock_.unlock();
    // Outside the lock: destroying a link waits for its threads.
    retired_links_.clear();
    retired_adapter_clients_.clear();
    retired_slaves_.clear();
    retired_adapters_.clear();
}

void registry_view::retire(std::shared_ptr<slave> record) {
    if (!record) return;
    if (record->client) retired_links_.push_back(std::move(record->client));
    retired_slaves_.push_back(std::move(record));
}

void registry_view::retire(std::shared_ptr<adapter_slave> record) {
    if (!record) return;
    if (record->client) retired_adapter_clients_.push_back(std::move(record->client));
    retired_adapters_.push_back(std::move(record));
}

void reset_registry_state() {
    {
        registry_view view;
        for (auto& record : view->slaves) view.retire(std::move(record));
        for (auto& record : view->adapters) view.retire(std::move(record));
        *view = registry_state{};
        publish_snapshots(view);
    }
    // The links have ended: what they handed over before is made (on records no longer registered),
    // and nothing more comes.
    shared_registry_worker().wait_idle();
}

}  // namespace zelto::dashboard
