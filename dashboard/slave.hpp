#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "framework/common/codes.hpp"
#include "framework/common/uid.hpp"
#include "framework/ipn/ipn_client.hpp"

namespace zelto::dashboard {

class registry_view;

// The state of an instance record.
enum class slave_status : int { offline = 1, online = 2, starting = 3, stopping = 4, restarting = 5, killed = 6 };

// Starting, stopping and restarting fall back to offline once they are older than this.
inline constexpr std::chrono::seconds transitional_status_timeout{5};

// One registered instance that is not an adapter. Its fields are touched only under a registry view
// (state.hpp); id, host and port never change.
struct slave {
    slave(std::string id, std::string host, int port, application type, slave_status status = slave_status::offline);

    zelto::uid uid;
    std::string id;
    std::string host;
    int port;
    slave_status status;
    application type;
    std::string creator = "CLI";
    std::string letter;
    int exchange = 0;
    std::string account;
    std::string device;
    std::string os;
    std::string comment;
    int unit_id = 0;
    // The unit id for which no unit could be made (the units at their limit, units.hpp), once told.
    int unit_not_made = 0;
    // Units made for this record: the units of its core id count from its registration on (units.hpp).
    std::size_t units_made = 0;
    std::string core_address;
    std::string core_id;
    std::string eg_address;
    std::string quoted_symbols;
    std::string template_name;  // the core's template name ("template" in its texts)
    std::string api_key;
    std::string api_passphrase;
    std::string api_secret;
    std::chrono::system_clock::time_point status_changed_at;
    // The number of the registry change that added the record (kept_files.hpp); 0 for a record loaded at
    // start. Browsers are shown the record once the registry file holds it.
    std::uint64_t added_in = 0;
    // The registry change that stores the record's last kill, and the status it had before: browsers are
    // shown the kill once the registry file holds it.
    std::uint64_t killed_in = 0;
    slave_status status_before_kill = slave_status::offline;
    // The IPN link to the instance, owned by the record. Destroying it waits for its threads, so a
    // record leaves the registry through registry_view::retire, which releases the link after the lock.
    std::unique_ptr<ipn::Client> client;

private:
    // Every value the browser record shows, in the record.
    auto shown_values() const {
        return std::tie(uid, id, host, port, status, type, creator, letter, exchange, account, device, os, comment,
                        unit_id, core_address, core_id, eg_address, quoted_symbols, api_key, api_passphrase,
                        api_secret);
    }
    using shown_copy =
        std::tuple<zelto::uid, std::string, std::string, int, slave_status, application, std::string, std::string, int,
                   std::string, std::string, std::string, std::string, int, std::string, std::string, std::string,
                   std::string, std::string, std::string, std::string>;
    // What browser_text was last made from, and what it made.
    mutable std::optional<shown_copy> shown_;
    mutable std::string shown_text_;

public:
    // The registry record: "id", "host", "port", "type", "status".
    nlohmann::json dump() const;
    // The browser record of 22 keys; the texts the instance reported are bounded (mirrored_text.hpp).
    nlohmann::json dump_for_dbd() const;
    // The browser record's text, as snapshot_text (json_values.hpp) writes dump_for_dbd. Made again only
    // when a value it shows changed since it was last made: the supervision pass writes the list of every
    // record each second under the registry lock, and records seldom change. Under a registry view.
    const std::string& browser_text() const;
    // The browser record's text as the registry file on disk has the record: its status from before a
    // kill whose write is not settled yet (change `on_disk` or before settled). Under a registry view.
    std::string browser_text_as_on_disk(std::uint64_t on_disk) const;

    // Sends a text (a bus record's text form) to the instance over its link; returns false when the link
    // is not up, and then a throttled warning is printed once `view` (the caller's) is released. Does not
    // wait for the network.
    bool send_to_core(const std::string& text, registry_view& view);
};

// A record with its link set up: hooks that mirror what the instance reports (they hold the record
// weakly and hand the change to the registry worker, registry_worker.hpp), and the link started unless
// the record is killed. Starting the link waits for nothing, so this may run under a registry view; but a
// link that refuses the record's host or port says so on the console, so a record whose host and port
// were not checked (one loaded from the registry file) is made outside a view.
std::shared_ptr<slave> make_slave(const std::string& id, const std::string& host, int port, application type,
                                  slave_status status = slave_status::offline);

// Whether make_slave and make_adapter_slave (adapter_slave.hpp) run the links of the records they make.
// On in the program. A fuzzer that must keep what it registers inside its process turns it off; its
// records then never connect.
void set_links_enabled(bool enabled);
bool links_enabled();

// Starts the record's link when it never ran (a record killed at load that is started again). Waits for
// nothing; call it under a registry view, which keeps the link from being retired meanwhile. A link
// that refuses the record's host or port is not started, and says so once `view` is released.
void run_link_if_idle(const std::shared_ptr<slave>& record, registry_view& view);

}  // namespace zelto::dashboard
