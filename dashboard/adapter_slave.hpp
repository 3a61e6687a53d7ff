#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "adapters/adapter_client.hpp"
#include "dashboard/slave.hpp"
#include "framework/common/instance_configuration.hpp"
#include "framework/common/uid.hpp"

namespace zelto::dashboard {

// What the browser record shows of an adapter's client: its values, or the initial ones when the record
// has no client any more. Each text the adapter chose is bounded (mirrored_text), so that no adapter can
// make the instance list larger than a browser session takes; the credentials only masked.
struct adapter_mirror {
    std::string letter;
    int exchange = 0;
    std::string ticker;
    std::string account;
    std::string device;
    std::string os;
    std::string comment;
    nlohmann::json unit_id;  // null until the adapter reports a number
    std::string core_address;
    std::string core_id;
    std::string rest_api;
    std::string websocket_private_api;
    std::string websocket_public_api;
    std::string api_key;
    std::string api_passphrase;
    std::string api_secret;

    bool operator==(const adapter_mirror&) const = default;
};

// An adapter instance's record: the dashboard follows the adapter through its own adapter client and
// describes it to browsers from what that client mirrors. Its fields are touched only under a registry
// view (state.hpp); id, host and port never change.
struct adapter_slave {
    // Makes the client (not running, no hooks); make_adapter_slave gives a record that follows its adapter.
    adapter_slave(std::shared_ptr<InstanceConfiguration> configuration, std::string id, std::string host, int port,
                  slave_status status = slave_status::offline);

    zelto::uid uid;
    std::string id;
    std::string host;
    int port;
    slave_status status;
    // 1 not connected, 2 connected and the adapter operative, 3 connected and the adapter not operative.
    int source_status = 1;
    // The adapter client, owned by the record. Destroying it waits for its threads, so a record leaves the
    // registry through registry_view::retire, which releases the client after the lock.
    std::unique_ptr<adapters::Client> client;
    std::string creator = "CLI";
    std::chrono::system_clock::time_point status_changed_at;
    // The number of the registry change that added the record, and the one that stores its last kill with
    // the status it had before, as for a core's (slave.hpp).
    std::uint64_t added_in = 0;
    std::uint64_t killed_in = 0;
    slave_status status_before_kill = slave_status::offline;

    // The registry record: "id", "host", "port", "type" 3, "status".
    nlohmann::json dump() const;
    // The browser record of 26 keys, from the values the client mirrors. The adapter's API key, secret and
    // passphrase appear only masked; texts the adapter reported are shown with invalid UTF-8 replaced and
    // bounded in length (mirrored_text.hpp).
    nlohmann::json dump_for_dbd() const;
    // The browser record's text, as snapshot_text (json_values.hpp) writes dump_for_dbd. The values are
    // read each time, the text made again only when one of them changed since it was last made: the
    // supervision pass writes the list of every record each second under the registry lock, and records
    // seldom change. Under a registry view.
    const std::string& browser_text() const;
    // The browser record's text as the registry file on disk has the record (slave.hpp).
    std::string browser_text_as_on_disk(std::uint64_t on_disk) const;

private:
    nlohmann::json browser_record(const adapter_mirror& m) const;

    using shown_copy =
        std::tuple<zelto::uid, std::string, std::string, int, slave_status, int, std::string, adapter_mirror>;
    // What browser_text was last made from, and what it made.
    mutable std::optional<shown_copy> shown_;
    mutable std::string shown_text_;
};

// What a browser is shown for one of the adapter's credentials: nothing when it is empty, otherwise the
// same mask whatever the text (not even its length shows).
std::string masked_credential(const std::string& text);

// The source status that the client's state gives: 1, 2 or 3 (see adapter_slave::source_status).
int source_status_of(const adapters::Client& client);

// A record that follows its adapter: hooks on its client keep `status` and `source_status` in step with
// the link and the adapter's operative flag (a killed record keeps its status), and the client runs
// unless the record is killed. The hooks hold the record weakly and hand the change to the registry
// worker (registry_worker.hpp). Starting the client waits for nothing, so this may run under a registry view.
std::shared_ptr<adapter_slave> make_adapter_slave(std::shared_ptr<InstanceConfiguration> configuration,
                                                  const std::string& id, const std::string& host, int port,
                                                  slave_status status = slave_status::offline);

// Runs the record's client when it never ran (a record killed at load that is started again). Waits for
// nothing; call it under a registry view, which keeps the client from being retired meanwhile. A client
// whose link refuses the record's host or port is not run, and says so once `view` is released.
void run_client_if_idle(const std::shared_ptr<adapter_slave>& record, registry_view& view);

}  // namespace zelto::dashboard
