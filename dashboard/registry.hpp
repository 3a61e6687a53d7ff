#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/slave.hpp"
#include "dashboard/snapshots.hpp"
#include "dashboard/state.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::dashboard {

std::string registry_path();

// The most instances the registry holds: cores, other programs and adapters together. Anyone who
// reaches the port may register one, and every browser is sent the instance list each second: with
// this many records, each at its bounds (an id of INSTANCE_ID_LIMIT bytes, a host name of 253, every
// mirrored text at MIRRORED_TEXT_LIMIT), the list stays within INSTANCE_LIST_BUDGET.
inline constexpr std::size_t INSTANCE_LIMIT = 1000;

// What the instance list may take (snapshots.hpp).
inline constexpr std::size_t INSTANCE_LIST_BUDGET = LIST_BUDGET;

// A record of the registry file, checked but not yet built.
struct registry_entry {
    std::size_t position = 0;  // among the file's elements, from 0, as errors name it
    std::string id;
    std::string host;
    int port = 0;
    int type = 0;
    slave_status status = slave_status::offline;
};

// The records of a parsed registry file, in file order. Elements without "type" are skipped; a record
// with "type" that lacks "id", "host" or "port", or a key of the wrong JSON type, throws
// std::invalid_argument naming the problem.
std::vector<registry_entry> read_registry_entries(const nlohmann::json& document);

// The entries the registry takes, in order. A file written before the registry had its bounds may
// hold what registration now refuses, which would be restored at every start: an entry whose id is
// longer than INSTANCE_ID_LIMIT is left out, and so is every entry after the first INSTANCE_LIMIT
// taken. Each one left out is reported with an error block that names it (its id quoted bounded) and
// the rule it breaks, throttled like other reports of outside input; the file loses them at its next
// rewrite. Nothing else is checked here: duplicates, for instance, are taken as they stand.
std::vector<registry_entry> admissible_entries(std::vector<registry_entry> entries);

// Reads the registry file, when there is one, into `slaves` and `adapters` (adapter records made with
// the process's `instance_conf`; the admissible entries only), after removing the temporary files that
// a rewrite interrupted by the end of the process left; records not killed start their links. Loading
// rewrites nothing. Throws
// startup_error (configuration.hpp) when it cannot be read or parsed or holds a malformed record.
void load_registry();

// True when a slave, or else an adapter record, has both this id and this host.
bool has_slave(const registry_view& view, const std::string& id, const std::string& host);
// The registry change that added that record (0 for one loaded at start), or none when there is none.
std::optional<std::uint64_t> registered_in(const registry_view& view, const std::string& id, const std::string& host);

// The registry file's records (the slaves', then the adapters'; null when there are none), and its text.
nlohmann::json registry_records(const registry_view& view);
std::string registry_text(const registry_view& view);

// Hands the registry file's next text to the file writer (kept_files.hpp), which rewrites it whole (or
// not at all, with an error block) without the registry lock; call it under the view that made the
// change. The file is rewritten for a registration, an unregister that removes a record and a kill, and
// each rewrite stores every record's status of that moment; a link's connect or disconnect, the start,
// stop and restart marks and their time-out, and the configurator's type are stored by the next one.
// `after` runs once the write that holds the change is settled. Returns the change's number.
std::uint64_t flush_slaves(const registry_view& view, std::function<void()> after = {});

// Turns starting, stopping and restarting that are older than five seconds back to offline (the registry
// file is not rewritten for it), then returns the instance list: every slave's browser record, then every
// adapter's, or "null" when there are none. Nobody is told of a change of the registry file before the
// file holds it, and the list holds back only that: while a change waits for its write, a record it adds
// is not shown yet, a record it removes is still shown where it was, and a record it kills shows its
// status from before the kill; every other value is shown as it is now.
std::string instance_list_text(registry_view& view);

// Removes the first core record and the first adapter record with this id and host (their links are
// ended by the link reaper) and hands the registry file to the writer. Until the write that holds the
// removal is settled, the instance list shows them as it did. False, and nothing noted, when none matched.
bool remove_records(registry_view& view, const std::string& id, const std::string& host);

// Publishes the instance list (topic 308) to the bus.
void broadcast_slaves(registry_view& view);

// Marks the first core record whose id is the announced configurator's as a configurator
// (bus topic 310); the registry file's next rewrite stores it.
void on_broadcast_configurator_info(messaging::raw_event_ptr record);

}  // namespace zelto::dashboard
