#pragma once

#include <string_view>
#include <vector>

#include "framework/messaging/event_pipe.hpp"

namespace zelto::dashboard {

// One of the dashboard's subscriptions on its bus pipe.
struct subscription {
    messaging::mt topic;
    std::string_view handler_name;
    messaging::bus_handler handler;
};

// The dashboard's subscriptions, in the order main makes them.
const std::vector<subscription>& dashboard_subscriptions();

// Subscribes every handler of the table on `pipe`, in table order.
void subscribe_dashboard(messaging::event_pipe& pipe);

}  // namespace zelto::dashboard
