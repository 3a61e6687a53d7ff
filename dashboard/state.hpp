#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dashboard/adapter_slave.hpp"
#include "dashboard/fundings_table_record.hpp"
#include "dashboard/slave.hpp"
#include "dashboard/unit.hpp"

namespace zelto::dashboard {

// The dashboard's shared state: the registries and every field of their records. The main loop, the
// bus worker, the server's threads and the links' hooks all touch it, so it is reachable only through
// a `registry_view`, which holds the registry lock for as long as it lives. A function that needs the
// lock takes a view, so the compiler sees that the caller holds it.
struct registry_state {
    std::vector<std::shared_ptr<slave>> slaves;            // instances that are not adapters
    std::vector<std::shared_ptr<adapter_slave>> adapters;  // adapter instances
    std::vector<std::shared_ptr<unit>> units;              // in creation order; never removed
    std::map<int, FundingsTableRecordTask> funding_task;   // per unit id: what a row must collect
    std::vector<FundingsTableRecord> fundings_table;       // the rows, in creation order
};

// The registry lock, held from construction to destruction, and the state it guards.
//
// While a view lives: take no other view (the lock is not recursive), never wait for the network or
// for another thread, and never stop or destroy a link (its hooks may be waiting for the lock).
// Allowed: handing a text to a link, publishing on the bus (lock order: registry, then event loop,
// then a pipe) and the local rewrites of registry.json and fundings.json, which happen under the lock
// so that rewrites keep their order. Hooks hold their record weakly and take a view of their own.
class registry_view {
public:
    registry_view();
    // Releases the lock, then the retired links, then the retired records.
    ~registry_view();
    registry_view(const registry_view&) = delete;
    registry_view& operator=(const registry_view&) = delete;

    registry_state* operator->() { return state_; }
    const registry_state* operator->() const { return state_; }
    registry_state& operator*() { return *state_; }
    const registry_state& operator*() const { return *state_; }

    // Takes a record that has left the registries: its link (a core's IPN client, an adapter's adapter
    // client) is stopped and released once the lock is released, and the record after it, so no hook
    // thread ever holds the record's last reference.
    void retire(std::shared_ptr<slave> record);
    void retire(std::shared_ptr<adapter_slave> record);

private:
    std::unique_lock<std::mutex> lock_;
    registry_state* state_;
    std::vector<std::unique_ptr<ipn::Client>> retired_links_;
    std::vector<std::unique_ptr<adapters::Client>> retired_adapter_clients_;
    std::vector<std::shared_ptr<slave>> retired_slaves_;
    std::vector<std::shared_ptr<adapter_slave>> retired_adapters_;
};

// A hook for a record's link: runs `change` with the record and the hook's arguments under a registry view
// of its own, as long as the record exists. The hook holds the record weakly, so a link never keeps its
// record alive; the registry retires the link before the record, so the hook never holds the last
// reference either.
template <typename Record, typename Change>
auto with_record(const std::weak_ptr<Record>& weak, Change change) {
    return [weak, change](auto&&... args) {
        const auto record = weak.lock();
        if (!record) return;
        const registry_view view;
        change(*record, args...);
    };
}

// Empties the state: registries, units, funding task and fundings table; the links of the records end
// after the lock is released. For tests and fuzzers; call without holding a view.
void reset_registry_state();

}  // namespace zelto::dashboard
