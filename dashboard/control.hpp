#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/common/http_post.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::dashboard {

// Operators' control of instances. Each runs on the dashboard's bus worker and waits for nothing.
// Start, stop, restart and kill first take a place for the request to the control endpoint on the
// request's host, on that host's lane (control_lanes.hpp): a request refused there (too many wait for
// the host, or for all hosts) changes nothing and is reported with a throttled warning. They then mark
// the first record with this id among the cores and the first among the adapters (the host is not
// compared); the next instance list shows the mark. Start, stop and restart hand the request to the lane
// at once; a kill hands the registry file to the writer, which stores it, and its request leaves once
// the write is settled. The lane sends each request once the earlier ones to its host are sent.
void routine_start(const std::string& id, const std::string& host);
void routine_stop(const std::string& id, const std::string& host);
void routine_restart(const std::string& id, const std::string& host);
void routine_kill(const std::string& id, const std::string& host);
// Removes the first core and the first adapter record with this id and host and hands the registry file
// to the writer (remove_records, registry.hpp); their links are stopped by the link reaper. A request
// that removes nothing writes and publishes nothing: the supervision pass publishes the list each second.
void routine_unregister(const std::string& id, const std::string& host);

// The time limits of control requests (tests shorten them).
http::PostOptions& control_request_options();

// What sends one control request: POSTs `body` to `url` and returns the endpoint's JSON answer, or throws
// as http::post_json does. By default it is http::post_json with control_request_options(); a test or
// a fuzzer that must not reach the network puts a stand-in in its place before any request is made.
using control_request_sender = std::function<nlohmann::json(const std::string& url, const nlohmann::json& body)>;
control_request_sender& control_sender();

// Bus handlers of the browsers' requests.
void on_dbd_start_instance(messaging::raw_event_ptr record);
void on_dbd_stop_instance(messaging::raw_event_ptr record);
void on_dbd_restart_instance(messaging::raw_event_ptr record);
void on_dbd_kill_instance(messaging::raw_event_ptr record);
void on_dbd_unregister_instance(messaging::raw_event_ptr record);
// Operating mode and calculation reset: the event's bus text goes to the core over its link.
void on_dbd_switch_to_manual(messaging::raw_event_ptr record);
void on_dbd_switch_to_auto(messaging::raw_event_ptr record);
void on_dbd_start_calc(messaging::raw_event_ptr record);

}  // namespace zelto::dashboard
