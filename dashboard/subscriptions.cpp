#include "dashboard/subscriptions.hpp"

#include "dashboard/control.hpp"
#include "dashboard/registry.hpp"

namespace zelto::dashboard {

const std::vector<subscription>& dashboard_subscriptions() {
    using messaging::mt;
    static const std::vector<subscription> table{
        {mt{310}, "on_broadcast_configurator_info", on_broadcast_configurator_info},
        {mt{314}, "on_dbd_start_instance", on_dbd_start_instance},
        {mt{315}, "on_dbd_stop_instance", on_dbd_stop_instance},
        {mt{316}, "on_dbd_restart_instance", on_dbd_restart_instance},
        {mt{317}, "on_dbd_kill_instance", on_dbd_kill_instance},
        {mt{318}, "on_dbd_unregister_instance", on_dbd_unregister_instance},
        {mt{324}, "on_dbd_switch_to_manual", on_dbd_switch_to_manual},
        {mt{325}, "on_dbd_switch_to_auto", on_dbd_switch_to_auto},
        {mt{326}, "on_dbd_start_calc", on_dbd_start_calc},
    };
    return table;
}

void subscribe_dashboard(messaging::event_pipe& pipe) {
    for (const auto& row : dashboard_subscriptions()) pipe.subscribe(row.topic, row.handler);
}

}  // namespace zelto::dashboard
