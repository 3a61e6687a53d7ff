#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
    FundingsTableIndex fundings_index;                     // derived from the rows (fundings_table.hpp)

    // Records removed from `slaves` or `adapters` by a registry change whose write is not settled yet:
    // the instance list still shows them where they were (registry.hpp).
    struct removed_record {
        std::uint64_t removed_in = 0;  // the registry change that removed it (kept_files.hpp)
        bool adapter = false;          // removed from `adapters`, else from `slaves`
        std::size_t position = 0;      // its index in that list when it was removed
        std::string text;              // its browser record as last shown
    };
    std::vector<removed_record> removed;  // in the order of their removal
};

// The registry lock, held from construction to destruction, and the state it guards.
//
// While a view lives: take no other view (the lock is not recursive), never wait for the disk, the
// network or another thread, never stop or destroy a link (that waits for the link's threads), and never
// write to the console (a standard output that nobody reads blocks its writers: compose the line and
// print it with after_release). Allowed: handing a text to a link, publishing on the bus (lock order:
// registry, then event loop, then a pipe), noting a change for the file writer (kept_files.hpp, which
// writes without the lock) and taking the file writer's own short lock. Nobody holds the lock for long,
// but the links' hooks and the registrations still hand their changes to the registry worker
// (registry_worker.hpp), and new browsers are sent published snapshots (snapshots.hpp).
class registry_view {
public:
    registry_view();
    // Releases the lock, runs the steps put off until then, and hands the retired links and records to
    // the link reaper (link_reaper.hpp), which ends them on its own thread.
    ~registry_view();
    registry_view(const registry_view&) = delete;
    registry_view& operator=(const registry_view&) = delete;

    registry_state* operator->() { return state_; }
    const registry_state* operator->() const { return state_; }
    registry_state& operator*() { return *state_; }
    const registry_state& operator*() const { return *state_; }

    // Takes a record that has left the registries. Its link (a core's IPN client, an adapter's adapter
    // client) connects no more from now on and begins to close (begin_stop, which waits for nothing);
    // once the lock is released the link reaper stops and releases it, and the record after it, so no
    // hook thread ever holds the record's last reference.
    void retire(std::shared_ptr<slave> record);
    void retire(std::shared_ptr<adapter_slave> record);

    // Runs `step` once the lock is released, in the order given (console output, for instance).
    void after_release(std::function<void()> step);

private:
    struct retired;

    std::unique_lock<std::mutex> lock_;
    registry_state* state_;
    std::shared_ptr<retired> retired_;
    std::vector<std::function<void()>> after_release_;
};

// Empties the state: registries, units, funding task and fundings table; on return the links of the
// records have ended, what they handed to the registry worker has been made and the files are written.
// For tests and fuzzers; call without holding a view.
void reset_registry_state();

}  // namespace zelto::dashboard
