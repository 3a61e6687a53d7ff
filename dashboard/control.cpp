#include "dashboard/control.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "dashboard/control_lanes.hpp"
#include "dashboard/dashboard_events.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/state.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/console.hpp"
#include "framework/common/http_post.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/messaging/bus_events.hpp"

namespace zelto::dashboard {

namespace {

namespace dbd = messaging::dashboard;

// Reports of control requests that could not be sent or failed: a browser may repeat its request at
// will, and an instance's control endpoint chooses its answer, so both are throttled and quoted bounded.
const std::string REFUSED_CONTROL_REQUEST = "refused control request";
const std::string FAILED_CONTROL_REQUEST = "failed control request";

// Marks the first record with this id, if any; a kill keeps the status it had before (the instance list
// shows that until the registry file holds the kill). Returns the record.
template <typename List>
typename List::value_type mark_first(List& list, const std::string& id, slave_status status) {
    for (auto& record : list) {
        if (record->id == id) {
            if (status == slave_status::killed) record->status_before_kill = record->status;
            record->status = status;
            record->status_changed_at = zelto::clock::now();
            return record;
        }
    }
    return {};
}

void request_control(const std::string& id, const std::string& host, slave_status status, const std::string& action) {
    // The host goes into a URL: only a plain name or address may.
    const bool valid_host = is_valid_instance_host(host);
    // A place on the host's lane first: a request refused there changes nothing.
    control_lanes::ticket ticket;
    if (valid_host) {
        ticket = shared_control_lanes().reserve(host);
        if (!ticket) {
            if (commons::report_throttle::instance().allow(REFUSED_CONTROL_REQUEST)) {
                console::warning("Control request \"" + action + "\" for \"" + commons::bounded_quote(id) +
                                     "\" not sent and nothing changed: too many control requests wait for \"" +
                                     commons::bounded_quote(host) + "\" or for other hosts",
                                 "CONTROL");
            }
            return;
        }
    }
    // Sent on the host's own lane: a host that never answers holds up only its own requests.
    auto sending = [url = "https://" + host + ":45000/" + action, body = nlohmann::json{{"id", id}}, action] {
        try {
            control_sender()(url, body);
        } catch (...) {
            commons::report_peer_failure(FAILED_CONTROL_REQUEST, "routine_" + action + "()");
        }
    };
    {
        registry_view view;
        const auto core = mark_first(view->slaves, id, status);
        const auto adapter = mark_first(view->adapters, id, status);
        if (status == slave_status::killed && (core || adapter)) {
            // The registry file stores the kill, and its request leaves once the file holds it.
            const auto change = flush_slaves(view, [ticket, sending] { ticket.send(sending); });
            if (core) core->killed_in = change;
            if (adapter) adapter->killed_in = change;
        } else {
            ticket.send(sending);
        }
        // A record killed at load never ran its link: starting it again brings the link up.
        if (status == slave_status::starting || status == slave_status::restarting) {
            run_link_if_idle(core, view);
            run_client_if_idle(adapter, view);
        }
    }
    if (!valid_host && commons::report_throttle::instance().allow(REFUSED_CONTROL_REQUEST)) {
        console::error("Control request \"" + action + "\" for \"" + commons::bounded_quote(id) + "\" not sent: \"" +
                           commons::bounded_quote(host) + "\" is not a valid host name or address",
                       "CONTROL");
    }
}

}  // namespace

http::PostOptions& control_request_options() {
    static http::PostOptions options;
    return options;
}

control_request_sender& control_sender() {
    static control_request_sender sender = [](const std::string& url, const nlohmann::json& body) {
        return http::post_json(url, body, control_request_options());
    };
    return sender;
}

void routine_start(const std::string& id, const std::string& host) {
    request_control(id, host, slave_status::starting, "start");
}

void routine_stop(const std::string& id, const std::string& host) {
    request_control(id, host, slave_status::stopping, "stop");
}

void routine_restart(const std::string& id, const std::string& host) {
    request_control(id, host, slave_status::restarting, "restart");
}

void routine_kill(const std::string& id, const std::string& host) {
    request_control(id, host, slave_status::killed, "kill");
}

void routine_unregister(const std::string& id, const std::string& host) {
    // The removed records' links are ended by the link reaper, after the lock: that waits for them. A
    // request that removes nothing changes nothing. The writer publishes the list once the file holds the
    // change, and the supervision pass each second.
    registry_view view;
    remove_records(view, id, host);
}

namespace {

// Hands a bus record to the first core whose host and id are the request's, over its link.
void send_to_selected_core(const std::string& id, const std::string& host, const messaging::event& request_event) {
    const auto text = request_event.raw_event()->dump();
    registry_view view;
    for (const auto& record : view->slaves) {
        if (record->host == host && record->id == id) {
            record->send_to_core(text, view);  // hands the text to the link: no wait
            return;
        }
    }
}

// A browser's request about one instance: read as `Request`, then its instance's id and host handed to
// `action`.
template <typename Request, typename Action>
void forward(const messaging::raw_event_ptr& record, Action action) {
    const Request request(record);
    action(request.instance_id, request.host);
}

// What forwards a request to the selected core: the event, sent over the core's link.
template <typename Event>
auto to_selected_core(Event request_event) {
    return [request_event](const std::string& id, const std::string& host) {
        send_to_selected_core(id, host, request_event);
    };
}

}  // namespace

void on_dbd_switch_to_manual(messaging::raw_event_ptr record) {
    forward<dbd::ev_dbd_switch_to_manual>(record,
                                          to_selected_core(messaging::ev_set_operating_mode(OperatingMode::MANUAL)));
}

void on_dbd_switch_to_auto(messaging::raw_event_ptr record) {
    forward<dbd::ev_dbd_switch_to_auto>(record,
                                        to_selected_core(messaging::ev_set_operating_mode(OperatingMode::AUTO)));
}

void on_dbd_start_calc(messaging::raw_event_ptr record) {
    forward<dbd::ev_dbd_start_calc>(record, to_selected_core(messaging::ev_reset_eq_best_init()));
}

void on_dbd_start_instance(messaging::raw_event_ptr record) {
    forward<dbd::ev_dbd_start_instance>(record, routine_start);
}

void on_dbd_stop_instance(messaging::raw_event_ptr record) { forward<dbd::ev_dbd_stop_instance>(record, routine_stop); }

void on_dbd_restart_instance(messaging::raw_event_ptr record) {
    forward<dbd::ev_dbd_restart_instance>(record, routine_restart);
}

void on_dbd_kill_instance(messaging::raw_event_ptr record) { forward<dbd::ev_dbd_kill_instance>(record, routine_kill); }

void on_dbd_unregister_instance(messaging::raw_event_ptr record) {
    forward<dbd::ev_dbd_unregister_instance>(record, routine_unregister);
}

}  // namespace zelto::dashboard
