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
// bus worker and the registry worker touch it, so it is reachable only through a `registry_view`,
// which holds the registry lock for as long as it lives. A function that needs the lock takes a view,
// so the compiler sees that the caller holds it.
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
// for another thread, and never stop or destroy a link (that waits for the link's threads).
// Allowed: handing a text to a link, publishing on the bus (lock order: registry, then event loop,
// then a pipe) and the local rewrites of registry.json and fundings.json, which happen under the lock
// so that rewrites keep their order. A rewrite waits for the disk, so no thread that serves a
// connection takes a view: the links' hooks and the registrations hand their changes to the registry
// worker (registry_worker.hpp), and new browsers are sent published snapshots (snapshots.hpp).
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

// Empties the state: registries, units, funding task and fundings table; the links of the records end
// after the lock is released, and what they handed to the registry worker has been made on return.
// For tests and fuzzers; call without holding a view.
void reset_registry_state();

}  // namespace zelto::dashboard
