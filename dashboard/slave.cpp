/*
 * Builds the dashboard's instance records and wires each one's IPN link to it. make_slave creates
 * the record and hooks the link's connect, disconnect, operative and broadcast events to changes
 * queued on the registry worker. It then starts the link unless the record is killed or links are
 * disabled. Under a registry view a record renders registry and browser JSON, caches the browser
 * text, and sends texts to its instance.
 */
#include "dashboard/slave.hpp"

#include <atomic>

#include "dashboard/core_messages.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/mirrored_text.hpp"
#include "dashboard/registry_worker.hpp"
#include "dashboard/state.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/console.hpp"
#include "framework/common/report_throttle.hpp"

namespace zelto::dashboard {

// The link is only constructed here, not run; make_slave or run_link_if_idle starts it.
// status_changed_at starts at the moment of construction.
slave::slave(std::string id_, std::string host_, int port_, application type_, slave_status status_)
    : id(std::move(id_)),
      host(std::move(host_)),
      port(port_),
      status(status_),
      type(type_),
      status_changed_at(zelto::clock::now()),
      client(std::make_unique<ipn::Client>(application::DASHBOARD, "dashboard", host, port, "dashboard", "", "")) {}

nlohmann::json slave::dump() const {
    return {{"id", id},
            {"host", host},
            {"port", port},
            {"type", static_cast<int>(type)},
            {"status", static_cast<int>(status)}};
}

nlohmann::json slave::dump_for_dbd() const {
    return {{"uid", uid.as_number()},
            {"id", id},
            {"host", host},
            {"port", port},
            {"status", static_cast<int>(status)},
            {"source_status", 0},
            {"type", static_cast<int>(type)},
            {"creator", creator},
            {"letter", mirrored_text(letter)},
            {"exchange", exchange},
            {"account", mirrored_text(account)},
            {"device", mirrored_text(device)},
            {"os", mirrored_text(os)},
            {"comment", mirrored_text(comment)},
            {"unit_id", unit_id},
            {"core_address", mirrored_text(core_address)},
            {"core_id", mirrored_text(core_id)},
            {"eg_address", mirrored_text(eg_address)},
            {"quoted_symbols", mirrored_text(quoted_symbols)},
            {"api_key", mirrored_text(api_key)},
            {"api_passphrase", mirrored_text(api_passphrase)},
            {"api_secret", mirrored_text(api_secret)}};
}

// The cache is checked against a copy of every shown value, not a change counter. A report that
// sets os to the text it already had leaves the tuples equal and reuses the text, while any
// differing field rebuilds it.
const std::string& slave::browser_text() const {
    if (!shown_ || *shown_ != shown_values()) {
        shown_text_ = snapshot_text(dump_for_dbd());
        shown_.emplace(shown_values());
    }
    return shown_text_;
}

std::string slave::browser_text_as_on_disk(std::uint64_t on_disk) const {
    // A kill stored by change killed_in is on disk once on_disk reaches it. With killed_in 7 and
    // on_disk 5, status_before_kill is shown instead, in a text built fresh so the cache keeps the
    // live status.
    if (status != slave_status::killed || killed_in <= on_disk) return browser_text();
    auto record = dump_for_dbd();
    record["status"] = static_cast<int>(status_before_kill);
    return snapshot_text(record);
}

bool slave::send_to_core(const std::string& text, registry_view& view) {
    if (client && client->is_connected()) {
        client->send(text);
        return true;
    }
    // A browser may repeat its request at will: told throttled, and never under the registry lock (the
    // throttle may write a summary line as it answers).
    view.after_release(
        [message = "Instance \"" + id + "\" at " + host + " is not connected: the request was not sent"] {
            if (commons::report_throttle::instance().allow("request for an instance that is not connected"))
                console::warning(message, "WARNING");
        });
    return false;
}

namespace {

// Atomic so that any thread may read it while another sets it, without a lock; it starts on.
std::atomic<bool> links_are_enabled{true};

}  // namespace

void set_links_enabled(bool enabled) { links_are_enabled = enabled; }

bool links_enabled() { return links_are_enabled; }

std::shared_ptr<slave> make_slave(const std::string& id, const std::string& host, int port, application type,
                                  slave_status status) {
    auto record = std::make_shared<slave>(id, host, port, type, status);
    // The hooks hold only this weak reference, so the link's callbacks keep no record alive, and a
    // change that arrives after the record is gone does nothing.
    const std::weak_ptr<slave> weak = record;
    auto& link = *record->client;
    // What the link reports is read on its thread and made on the registry worker, in order, the latest
    // of each slot. The texts are kept as the browser record shows them (mirrored_text): nothing more of
    // a long one waits in the worker's queue or stays in the record.
    link.hook_on_connected_callback(report_to_record(weak, record_slot::status, [](ipn::Client*) {
        // Connecting and disconnecting both report into the status slot, so if a connect report
        // still waits when the disconnect comes, only offline is applied.
        return [](slave& s) { s.status = slave_status::online; };
    }));
    link.hook_on_operative_callback(report_to_record(weak, record_slot::operative, [](ipn::Client* c) {
        // The server's values are read now, on the link's thread, and captured by value, so the
        // queued change never touches the client.
        return
            [unit_id = c->get_server_unit_id(), device = mirrored_text(c->get_server_device_name()),
             os = mirrored_text(c->get_server_os_name()), comment = mirrored_text(c->get_server_comment())](slave& s) {
                s.unit_id = unit_id;
                s.device = device;
                s.os = os;
                s.comment = comment;
            };
    }));
    link.hook_on_disconnected_callback(report_to_record(weak, record_slot::status, [](ipn::Client*) {
        return [](slave& s) { s.status = slave_status::offline; };
    }));
    link.subscribe(
        ipn::cores::Broadcast_QuotedSymbols::topic,
        report_to_record(weak, record_slot::quoted_symbols, [](ipn::Client*, std::shared_ptr<ipn::RawEvent> message) {
            return [value = mirrored_text(ipn::cores::Broadcast_QuotedSymbols(message).value)](slave& s) {
                s.quoted_symbols = value;
            };
        }));
    // The template name also names the core's unit, which shows it the same way.
    link.subscribe(
        ipn::cores::Broadcast_TemplateName::topic,
        report_to_record(weak, record_slot::template_name, [](ipn::Client*, std::shared_ptr<ipn::RawEvent> message) {
            return [value = mirrored_text(ipn::cores::Broadcast_TemplateName(message).value)](slave& s) {
                s.template_name = value;
            };
        }));
    // A killed record keeps an idle link; run_link_if_idle starts it later when the record is
    // started again.
    if (status != slave_status::killed && links_enabled()) link.run();
    return record;
}

void run_link_if_idle(const std::shared_ptr<slave>& record, registry_view& view) {
    // A null record, one without a link, or a link already running is left alone, so a second call
    // does not start the link again.
    if (!record || !record->client || record->client->is_running()) return;
    // A browser may ask at will: told throttled, and never under the registry lock.
    if (!record->client->has_valid_address()) return view.after_release(record->client->invalid_address_report());
    record->client->run();
}

}  // namespace zelto::dashboard
