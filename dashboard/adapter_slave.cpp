/*
 * Keeps a dashboard record of one adapter instance and describes it to the registry and to
 * browsers. Each record owns an adapter client, and the browser record is built from an
 * `adapter_mirror` read from that client. `make_adapter_slave` hooks the client's connect,
 * disconnect and operative changes so that they update the record through the registry worker.
 * `browser_text` reuses the last text while nothing it shows has changed. Record fields are read
 * and written under a registry view.
 */
#include "dashboard/adapter_slave.hpp"

#include <cmath>

#include "dashboard/json_values.hpp"
#include "dashboard/mirrored_text.hpp"
#include "dashboard/registry_worker.hpp"
#include "dashboard/state.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::dashboard {

// Only builds the client; it is not run and has no hooks until `make_adapter_slave` adds them.
adapter_slave::adapter_slave(std::shared_ptr<InstanceConfiguration> configuration, std::string id_, std::string host_,
                             int port_, slave_status status_)
    : id(std::move(id_)),
      host(std::move(host_)),
      port(port_),
      status(status_),
      client(std::make_unique<adapters::Client>(application::DASHBOARD, host, port, std::move(configuration), "", "")),
      status_changed_at(zelto::clock::now()) {}

nlohmann::json adapter_slave::dump() const {
    return {{"id", id},
            {"host", host},
            {"port", port},
            {"type", static_cast<int>(application::ADAPTER)},
            {"status", static_cast<int>(status)}};
}

// Any non-empty credential gives the same eight asterisks, so not even its length shows.
std::string masked_credential(const std::string& text) { return text.empty() ? std::string() : "********"; }

int source_status_of(const adapters::Client& client) {
    if (!client.is_connected()) return 1;
    return client.is_operative() ? 2 : 3;
}

namespace {

// A null client gives the default mirror: empty texts, exchange 0 and a null unit_id.
adapter_mirror mirror_of(const adapters::Client* client) {
    adapter_mirror m;
    if (!client) return m;
    m.letter = LetterHelper::code_to_str(client->letter.load());
    m.exchange = static_cast<int>(client->exchange.get());
    m.ticker = mirrored_text(client->ticker.get());
    m.account = mirrored_text(client->account.get());
    m.device = mirrored_text(client->get_server_device_name());
    m.os = mirrored_text(client->get_server_os_name());
    m.comment = mirrored_text(client->get_server_comment());
    // A NaN or infinite unit id leaves `unit_id` null, not a number.
    if (const double unit = client->adapter_unit_id.get(); std::isfinite(unit)) m.unit_id = unit;
    m.core_address = mirrored_text(client->get_core_address());
    m.core_id = mirrored_text(client->get_core_id());
    m.rest_api = mirrored_text(client->get_rest_api_address());
    m.websocket_private_api = mirrored_text(client->get_ws_api_private_address());
    m.websocket_public_api = mirrored_text(client->get_ws_api_public_address());
    // The credentials themselves never leave this function.
    m.api_key = masked_credential(client->get_api_key());
    m.api_passphrase = masked_credential(client->get_api_passphrase());
    m.api_secret = masked_credential(client->get_api_secret());
    return m;
}

}  // namespace

nlohmann::json adapter_slave::dump_for_dbd() const { return browser_record(mirror_of(client.get())); }

// Reads the mirror each time and compares it, with the record's shown fields, to the tuple the
// cached text was made from. The text is rebuilt and the tuple stored only on a difference or on
// the first call.
const std::string& adapter_slave::browser_text() const {
    auto m = mirror_of(client.get());
    if (!shown_ || std::tie(uid, id, host, port, status, source_status, creator, m) != *shown_) {
        shown_text_ = snapshot_text(browser_record(m));
        shown_.emplace(uid, id, host, port, status, source_status, creator, std::move(m));
    }
    return shown_text_;
}

// Both "symbol" and "symbol_id" hold the ticker, and "symbol_group" is always "Futures".
nlohmann::json adapter_slave::browser_record(const adapter_mirror& m) const {
    return {{"uid", uid.as_number()},
            {"id", id},
            {"host", host},
            {"port", port},
            {"status", static_cast<int>(status)},
            {"source_status", source_status},
            {"type", static_cast<int>(application::ADAPTER)},
            {"creator", creator},
            {"letter", m.letter},
            {"exchange", m.exchange},
            {"symbol", m.ticker},
            {"symbol_group", "Futures"},
            {"symbol_id", m.ticker},
            {"account", m.account},
            {"device", m.device},
            {"os", m.os},
            {"comment", m.comment},
            {"unit_id", m.unit_id},
            {"core_address", m.core_address},
            {"core_id", m.core_id},
            {"EG_rest_api", m.rest_api},
            {"EG_websocket_private_api", m.websocket_private_api},
            {"EG_websocket_public_api", m.websocket_public_api},
            {"api_key", m.api_key},
            {"api_passphrase", m.api_passphrase},
            {"api_secret", m.api_secret}};
}

// Until the registry file holds the kill, shows the status the record had before it. For example,
// with killed_in 7 and on_disk 6 it shows status_before_kill; with on_disk 7 it shows the current
// text. That older text is built fresh each time and is not cached.
std::string adapter_slave::browser_text_as_on_disk(std::uint64_t on_disk) const {
    if (status != slave_status::killed || killed_in <= on_disk) return browser_text();
    auto record = dump_for_dbd();
    record["status"] = static_cast<int>(status_before_kill);
    return snapshot_text(record);
}

std::shared_ptr<adapter_slave> make_adapter_slave(std::shared_ptr<InstanceConfiguration> configuration,
                                                  const std::string& id, const std::string& host, int port,
                                                  slave_status status) {
    auto record = std::make_shared<adapter_slave>(std::move(configuration), id, host, port, status);
    // The hooks capture only this weak pointer, so they hold no ownership of the record.
    const std::weak_ptr<adapter_slave> weak = record;
    auto& client = *record->client;
    // What the link reports is made on the registry worker, in order, the latest of each slot (a link
    // that connects and disconnects while the worker waits leaves one status report). The source status
    // is read there, under the view, from the record's client (there while the record is registered),
    // so the last report made writes the state that holds after it.
    client.hook_on_connected(report_to_record(weak, record_slot::status, [](adapters::Client*) {
        return [](adapter_slave& a) {
            // Link events leave a killed status as it is and update only the source status.
            if (a.status != slave_status::killed) a.status = slave_status::online;
            a.source_status = source_status_of(*a.client);
        };
    }));
    client.hook_on_disconnected(report_to_record(weak, record_slot::status, [](adapters::Client*) {
        return [](adapter_slave& a) {
            if (a.status != slave_status::killed) a.status = slave_status::offline;
            a.source_status = source_status_of(*a.client);
        };
    }));
    // An operative change only recomputes `source_status`; `status` keeps its value.
    client.operative.hook_update_callback(report_to_record(weak, record_slot::operative, [](adapters::Client*) {
        return [](adapter_slave& a) { a.source_status = source_status_of(*a.client); };
    }));
    // A killed record's client is never started here; `run_client_if_idle` starts it when the
    // record is started again.
    if (status != slave_status::killed && links_enabled()) client.run();
    return record;
}

void run_client_if_idle(const std::shared_ptr<adapter_slave>& record, registry_view& view) {
    if (!record || !record->client) return;
    // A browser may ask at will: told throttled, and never under the registry lock.
    if (!record->client->has_valid_address()) return view.after_release(record->client->invalid_address_report());
    // The client's run does nothing while it runs.
    record->client->run();
}

}  // namespace zelto::dashboard
