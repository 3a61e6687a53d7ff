/*
 * Loads the registry file into the shared record lists at start, builds the instance list that
 * browsers are shown, and hands registry changes to the file writer. Loading runs from the file
 * text through parsing, then read_registry_entries for shape, then admissible_entries for bounds,
 * and pushes core or adapter records under registry views. It then keeps the starting list as the
 * list of the changes already written. instance_list_text compares the changes noted with those
 * written. While a write is pending, it returns a list kept at an earlier write, so browsers see
 * only what the file holds.
 */
#include "dashboard/registry.hpp"

#include <filesystem>
#include <stdexcept>

#include "dashboard/configuration.hpp"
#include "dashboard/dashboard_events.hpp"
#include "dashboard/globals.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/kept_files.hpp"
#include "dashboard/snapshots.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/messaging/bus_events.hpp"
#include "framework/messaging/evloop.hpp"

#include "framework/common/atomic_file.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/console.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/common/whole_file.hpp"

namespace zelto::dashboard {

std::string registry_path() { return commons::PATH + "dashboard/registry.json"; }

namespace {

// Only called once "type" is known to be present, so the message says the record has it; a missing
// key throws with the record's file position.
const nlohmann::json& required(const nlohmann::json& record, const char* key, std::size_t index) {
    if (!record.contains(key)) {
        throw std::invalid_argument("record " + std::to_string(index) + " has \"type\" but no \"" + key + "\"");
    }
    return record.at(key);
}

// Throws with the position, the key, the expected kind and the actual JSON kind, e.g. record 2:
// "port" must hold a number, not string.
template <typename Check>
void expect_type(const nlohmann::json& value, const char* key, std::size_t index, Check check, const char* what) {
    if (!check(value)) {
        throw std::invalid_argument("record " + std::to_string(index) + ": \"" + key + "\" must hold " + what +
                                    ", not " + value.type_name());
    }
}

bool is_number(const nlohmann::json& v) { return v.is_number(); }
bool is_string(const nlohmann::json& v) { return v.is_string(); }

// All four keys are checked for their JSON kind before any is converted. Of a stored status only
// killed is restored; any other code leaves the default offline.
registry_entry read_entry(const nlohmann::json& record, std::size_t index) {
    registry_entry entry;
    entry.position = index;
    // The caller has checked that "type" is present, so this lookup finds it.
    const auto& type = record.at("type");
    expect_type(type, "type", index, is_number, "a number");
    const auto& id = required(record, "id", index);
    expect_type(id, "id", index, is_string, "a text");
    const auto& host = required(record, "host", index);
    expect_type(host, "host", index, is_string, "a text");
    const auto& port = required(record, "port", index);
    expect_type(port, "port", index, is_number, "a number");
    entry.id = id.get<std::string>();
    entry.host = host.get<std::string>();
    entry.port = json_int(port, "record " + std::to_string(index) + ": \"port\"");
    entry.type = json_int(type, "record " + std::to_string(index) + ": \"type\"");
    if (record.contains("status")) {
        const auto& status = record.at("status");
        expect_type(status, "status", index, is_number, "a number");
        const auto code = json_int(status, "record " + std::to_string(index) + ": \"status\"");
        if (code == static_cast<int>(slave_status::killed)) entry.status = slave_status::killed;
    }
    return entry;
}

}  // namespace

// Accepts an array, an object, a single value, or null (no entries). The index counts every
// element, including skipped ones, so errors name the file's own position: in [1, {"type":0,...}]
// the record is position 1.
std::vector<registry_entry> read_registry_entries(const nlohmann::json& document) {
    std::vector<const nlohmann::json*> elements;
    if (document.is_array() || document.is_object()) {
        for (const auto& element : document) elements.push_back(&element);  // an object's values in key order
    } else if (!document.is_null()) {
        elements.push_back(&document);
    }
    std::vector<registry_entry> entries;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& element = *elements[i];
        // Non-objects and objects without "type" are skipped without a report, yet still use up a
        // position.
        if (!element.is_object() || !element.contains("type")) continue;
        entries.push_back(read_entry(element, i));
    }
    return entries;
}

namespace {

// Start-up reports of the records a file holds beyond the registry's bounds: one kind, so that a file
// of many thousands prints a few blocks a second and a summary.
const char* const SKIPPED_RECORD = "registry record not loaded";

// All such reports share one throttle kind, so later ones may be held back.
void report_skipped(const registry_entry& entry, const std::string& rule) {
    if (!commons::report_throttle::instance().allow(SKIPPED_RECORD)) return;
    console::error("Registry record " + std::to_string(entry.position) + " (id \"" + commons::bounded_quote(entry.id) +
                       "\") is not loaded: " + rule + "\rThe registry file is rewritten without it at the next change",
                   "ERROR");
}

}  // namespace

// An overlong id is refused before the count is checked, so it takes none of the INSTANCE_LIMIT
// places. Of 1001 entries where the third has a long id, all other 1000 are taken.
std::vector<registry_entry> admissible_entries(std::vector<registry_entry> entries) {
    std::vector<registry_entry> taken;
    for (auto& entry : entries) {
        if (entry.id.size() > INSTANCE_ID_LIMIT) {
            report_skipped(entry, "an id has at most " + std::to_string(INSTANCE_ID_LIMIT) + " bytes, this one has " +
                                      std::to_string(entry.id.size()));
        } else if (taken.size() >= INSTANCE_LIMIT) {
            report_skipped(entry, "the dashboard holds at most " + std::to_string(INSTANCE_LIMIT) +
                                      " instances, and the records before it fill them");
        } else {
            taken.push_back(std::move(entry));
        }
    }
    return taken;
}

void load_registry() {
    const auto path = registry_path();
    // Done before the existence check, so leftovers go even when there is no registry file.
    for (const auto& removed : commons::remove_leftover_temporaries(path)) {
        console::log("Removed \"" + removed + "\", left by an interrupted rewrite of the registry file");
    }
    std::error_code ignored;
    // A missing file, or one whose existence can't be checked (the error is ignored), means an
    // empty registry.
    if (!std::filesystem::exists(path, ignored)) return;

    const std::string unreadable = "Can't read registry file \"" + path + "\"";
    const std::string parse_prefix = "Error while parsing the registry file \"" + path + "\"\r";
    const auto content = commons::read_whole_file(path);
    if (!content) throw startup_error{unreadable};
    std::vector<registry_entry> entries;
    try {
        // Parse errors and malformed records both end start-up with the path named.
        entries = read_registry_entries(parse_peer_json(*content));
    } catch (const nlohmann::json::exception& e) {
        throw startup_error{parse_prefix + e.what()};
    } catch (const std::invalid_argument& e) {
        throw startup_error{parse_prefix + e.what()};
    }

    for (const auto& e : admissible_entries(std::move(entries))) {
        if (e.type == static_cast<int>(application::ADAPTER)) {
            auto record = make_adapter_slave(instance_conf, e.id, e.host, e.port, e.status);
            // Each record is added under a short view of its own.
            registry_view view;
            view->adapters.push_back(std::move(record));
        } else {
            auto record = make_slave(e.id, e.host, e.port, static_cast<application>(e.type), e.status);
            registry_view view;
            view->slaves.push_back(std::move(record));
        }
    }
    // What the file holds at start: shown until the first change is written.
    registry_view view;
    // Kept as the list of the change already on disk, so instance_list_text has something to
    // return until the first change's write settles.
    keep_instance_list_of_write(view, registry_changes_written());
}

// Linear scan of both lists; the first match ends it.
bool has_slave(const registry_view& view, const std::string& id, const std::string& host) {
    for (const auto& s : view->slaves) {
        if (s->id == id && s->host == host) return true;
    }
    for (const auto& a : view->adapters) {
        if (a->id == id && a->host == host) return true;
    }
    return false;
}

namespace {

// True when the record's status was turned back to offline.
template <typename Record>
bool expire_transitional_status(Record& record, std::chrono::system_clock::time_point now) {
    // Only the three transitional statuses expire, and only once strictly older than
    // transitional_status_timeout.
    const bool transitional = record.status == slave_status::starting || record.status == slave_status::stopping ||
                              record.status == slave_status::restarting;
    if (transitional && now - record.status_changed_at > transitional_status_timeout) {
        record.status = slave_status::offline;
        return true;
    }
    return false;
}

// The records added by change number `on_disk` or before, as the browser is shown them, or "null".
std::string list_of_records(const registry_view& view, std::uint64_t on_disk) {
    snapshot_array_text list;
    for (const auto& s : view->slaves) {
        if (s->added_in <= on_disk) list.add(s->browser_text());
    }
    for (const auto& a : view->adapters) {
        if (a->added_in <= on_disk) list.add(a->browser_text());
    }
    return std::move(list).take();
}

}  // namespace

std::string instance_list_text(registry_view& view) {
    const auto now = zelto::clock::now();
    bool expired = false;
    for (const auto& s : view->slaves) expired = expire_transitional_status(*s, now) || expired;
    for (const auto& a : view->adapters) expired = expire_transitional_status(*a, now) || expired;
    // Any expiry is noted as a registry change through flush_slaves, which counts it among the
    // changes noted below.
    if (expired) flush_slaves(view);
    // Read before the changes noted: it only grows, and under the view nothing is noted meanwhile.
    const auto on_disk = registry_changes_written();
    // With every noted change written, the live records are shown.
    if (registry_changes_noted(view) == on_disk) return list_of_records(view, on_disk);
    // Otherwise the newest kept list already on disk wins. For example, with change 5 written and
    // kept lists for 6 and 5, the text kept for 5 is returned.
    for (const auto* kept : {&view->list_of_newest_write, &view->list_of_write_before}) {
        if (*kept && (*kept)->change <= on_disk) return (*kept)->text;
    }
    // No write of the changes since start is done yet, and nothing was kept at start.
    return list_of_records(view, on_disk);
}

// Two writes are kept: the newest and the one before it, so one of them is on disk while the
// newest waits.
void keep_instance_list_of_write(registry_view& view, std::uint64_t change) {
    view->list_of_write_before = std::move(view->list_of_newest_write);
    view->list_of_newest_write = registry_state::instance_list_of_write{change, list_of_records(view, change)};
}

void broadcast_slaves(registry_view& view) {
    const messaging::dashboard::ev_broadcast_dbd_record list(instance_list_text(view));
    // Published first: a browser that has received this list is never sent an older one at connect.
    publish_instance_list(view, list.value);
    messaging::evloop::notify(list.raw_event());
}

// Only slaves are searched, and only the first with the announced id. One already marked is left
// untouched, with nothing flushed or published.
void on_broadcast_configurator_info(messaging::raw_event_ptr record) {
    const messaging::ev_broadcast_configurator_info info(record);
    registry_view view;
    for (auto& s : view->slaves) {
        if (s->id == info.instance_id) {
            if (s->type == application::CONFIGURATOR) break;
            s->type = application::CONFIGURATOR;
            flush_slaves(view);
            publish_instance_list(view);
            break;
        }
    }
}

// Stays null with no records; the first push_back makes it an array.
nlohmann::json registry_records(const registry_view& view) {
    nlohmann::json records;
    for (const auto& s : view->slaves) records.push_back(s->dump());
    for (const auto& a : view->adapters) records.push_back(a->dump());
    return records;
}

std::string registry_text(const registry_view& view) { return snapshot_text(registry_records(view)); }

// The returned number is what add_slave stores as a record's added_in.
std::uint64_t flush_slaves(const registry_view& view, std::function<void()> after) {
    return note_change(view, kept::registry, std::move(after));
}

}  // namespace zelto::dashboard
