#include "dashboard/control.hpp"

#include <nlohmann/json.hpp>

#include "dashboard/dashboard_events.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/registry.hpp"
#include "framework/messaging/bus_events.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/console.hpp"
#include "framework/common/http_post.hpp"

namespace zelto::dashboard {

namespace {

namespace dbd = messaging::dashboard;

template <typename List>
bool mark_first(List& list, const std::string& id, slave_status status) {
    for (auto& record : list) {
        if (record->id == id) {
            record->status = status;
            record->status_changed_at = zelto::clock::now();
            return true;
        }
    }
    return false;
}

void request_control(const std::string& id, const std::string& host, slave_status status, const std::string& action) {
    std::shared_ptr<slave> core;
    {
        std::lock_guard lock(registry_mutex);
        for (auto& record : slaves) {
            if (record->id == id) {
                core = record;
                break;
            }
        }
        for (const bool adapter_list : {false, true}) {
            const bool marked = adapter_list ? mark_first(adapters, id, status) : mark_first(slaves, id, status);
            if (!marked) continue;
            broadcast_slaves_locked();
            if (status == slave_status::killed) flush_slaves();
        }
    }
    // A record killed at load never ran its link: starting it again brings the link up.
    if (status == slave_status::starting || status == slave_status::restarting) run_link_if_idle(core);

    // The host goes into a URL: only a plain name or address may.
    if (!is_valid_instance_host(host)) {
        console::error("Control request \"" + action + "\" for \"" + id + "\" not sent: \"" + host +
                           "\" is not a valid host name or address",
                       "CONTROL");
        return;
    }
    try {
        http::post_json("https://" + host + ":45000/" + action, nlohmann::json{{"id", id}}, control_request_options());
    } catch (const zelto::exception& e) {
        console::exception(e, "routine_" + action + "()");
    } catch (const std::exception& e) {
        console::exception(e, "routine_" + action + "()");
    }
}

}  // namespace

http::PostOptions& control_request_options() {
    static http::PostOptions options;
    return options;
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
    std::shared_ptr<slave> removed_slave;
    std::shared_ptr<adapter_slave> removed_adapter;
    std::unique_ptr<ipn::Client> link;
    {
        std::lock_guard lock(registry_mutex);
        const auto matches = [&](const auto& record) { return record->id == id && record->host == host; };
        if (auto it = std::find_if(slaves.begin(), slaves.end(), matches); it != slaves.end()) {
            removed_slave = *it;
            link = std::move(removed_slave->client);
            slaves.erase(it);
        }
        if (auto it = std::find_if(adapters.begin(), adapters.end(), matches); it != adapters.end()) {
            removed_adapter = *it;
            adapters.erase(it);
        }
        broadcast_slaves_locked();
        flush_slaves();
    }
    // The link ends here, outside the registry lock: its hooks may be waiting for that lock. The
    // record outlives its link, so no hook thread ever holds the last reference to it.
    link.reset();
    removed_slave.reset();
    removed_adapter.reset();
}

namespace {

// Hands a bus record to the first core whose host and id are the request's, over its link.
void send_to_selected_core(const std::string& id, const std::string& host, const messaging::event& request_event) {
    std::shared_ptr<slave> core;
    {
        std::lock_guard lock(registry_mutex);
        for (auto& record : slaves) {
            if (record->host == host && record->id == id) {
                core = record;
                break;
            }
        }
    }
    if (core) core->send_to_core(request_event.raw_event()->dump());
}

}  // namespace

void on_dbd_switch_to_manual(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_switch_to_manual request(record);
    send_to_selected_core(request.instance_id, request.host, messaging::ev_set_operating_mode(OperatingMode::MANUAL));
}

void on_dbd_switch_to_auto(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_switch_to_auto request(record);
    send_to_selected_core(request.instance_id, request.host, messaging::ev_set_operating_mode(OperatingMode::AUTO));
}

void on_dbd_start_calc(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_start_calc request(record);
    send_to_selected_core(request.instance_id, request.host, messaging::ev_reset_eq_best_init());
}

void on_dbd_start_instance(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_start_instance request(record);
    routine_start(request.instance_id, request.host);
}

void on_dbd_stop_instance(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_stop_instance request(record);
    routine_stop(request.instance_id, request.host);
}

void on_dbd_restart_instance(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_restart_instance request(record);
    routine_restart(request.instance_id, request.host);
}

void on_dbd_kill_instance(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_kill_instance request(record);
    routine_kill(request.instance_id, request.host);
}

void on_dbd_unregister_instance(messaging::raw_event_ptr record) {
    const dbd::ev_dbd_unregister_instance request(record);
    routine_unregister(request.instance_id, request.host);
}

}  // namespace zelto::dashboard
