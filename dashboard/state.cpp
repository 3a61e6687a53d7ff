#include "dashboard/state.hpp"

#include "dashboard/control_lanes.hpp"
#include "dashboard/kept_files.hpp"
#include "dashboard/link_reaper.hpp"
#include "dashboard/registry_worker.hpp"
#include "dashboard/snapshots.hpp"
#include "framework/common/console.hpp"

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

// What left the registry under one view. Members end in reverse order: the links first, then the
// records, so that no hook thread ever holds a record's last reference.
struct registry_view::retired {
    std::vector<std::shared_ptr<slave>> slaves;
    std::vector<std::shared_ptr<adapter_slave>> adapters;
    std::vector<std::unique_ptr<ipn::Client>> links;
    std::vector<std::unique_ptr<adapters::Client>> adapter_clients;
};

registry_view::registry_view() : lock_(registry_mutex()), state_(&shared_state()) {}

registry_view::~registry_view() {
    lock_.unlock();
    for (auto& step : after_release_) {
        try {
            step();
        } catch (...) {
            console::current_exception("zelto::dashboard::registry_view::~registry_view()");
        }
    }
    // Ending a link waits for it: not on this thread.
    if (retired_) shared_link_reaper().take(std::move(retired_));
}

// The link is told at once to connect no more and to close: that waits for nothing and prints nothing,
// so it is done under the lock, and no pass of the link's supervisor connects it again once the record
// has left. Every link retired at a time so closes at the same time, each within its close grace,
// whatever its peer does; the reaper only releases them once they have ended.
void registry_view::retire(std::shared_ptr<slave> record) {
    if (!record) return;
    if (!retired_) retired_ = std::make_shared<retired>();
    if (record->client) {
        record->client->begin_stop();
        retired_->links.push_back(std::move(record->client));
    }
    retired_->slaves.push_back(std::move(record));
}

void registry_view::retire(std::shared_ptr<adapter_slave> record) {
    if (!record) return;
    if (!retired_) retired_ = std::make_shared<retired>();
    if (record->client) {
        record->client->begin_stop();
        retired_->adapter_clients.push_back(std::move(record->client));
    }
    retired_->adapters.push_back(std::move(record));
}

void registry_view::after_release(std::function<void()> step) { after_release_.push_back(std::move(step)); }

void reset_registry_state() {
    {
        registry_view view;
        for (auto& record : view->slaves) view.retire(std::move(record));
        for (auto& record : view->adapters) view.retire(std::move(record));
        *view = registry_state{};
        publish_snapshots(view);
    }
    // The links end on the reaper; once they have, what they handed over before is made (on records no
    // longer registered), and nothing more comes. Then the files hold the empty state.
    shared_link_reaper().wait_idle();
    shared_registry_worker().wait_idle();
    // A kill's request waits for the write that holds the kill.
    wait_files_written();
    wait_control_requests();
}

}  // namespace zelto::dashboard
