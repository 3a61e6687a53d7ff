#include "dashboard/subscriptions.hpp"

#include "dashboard/control.hpp"
#include "dashboard/fundings_table.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"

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
        {mt{40}, "on_broadcast_usd_rate", on_broadcast_usd_rate},
        {mt{340}, "on_broadcast_usd_rate_c", on_broadcast_usd_rate_c},
        {mt{363}, "on_broadcast_position_usd", on_broadcast_position_usd},
        {mt{454}, "on_broadcast_eq_best_sum_usd", on_broadcast_eq_best_sum_usd},
        {mt{521}, "on_broadcast_acc_eq_best_usd", on_broadcast_acc_eq_best_usd},
        {mt{455}, "on_broadcast_eq_best", on_broadcast_eq_best},
        {mt{313}, "on_broadcast_eq_best_init", on_broadcast_eq_best_init},
        {mt{451}, "on_broadcast_eq_mark_sum_usd", on_broadcast_eq_mark_sum_usd},
        {mt{522}, "on_broadcast_acc_eq_mark_usd", on_broadcast_acc_eq_mark_usd},
        {mt{452}, "on_broadcast_eq_mark", on_broadcast_eq_mark},
        {mt{349}, "on_broadcast_cold_storage_ab", on_broadcast_cold_storage_ab},
        {mt{351}, "on_broadcast_cold_storage_c", on_broadcast_cold_storage_c},
        {mt{353}, "on_broadcast_cold_storage_nh", on_broadcast_cold_storage_nh},
        {mt{68}, "on_broadcast_hedge", on_broadcast_hedge},
        {mt{65}, "on_broadcast_nt", on_broadcast_nt},
        {mt{86}, "on_broadcast_trade_mode", on_broadcast_trade_mode},
        {mt{33}, "on_broadcast_symbol_state", on_broadcast_symbol_state},
        // Subscribed at the topic of the event it reads; nothing of this system publishes 289.
        {mt{307}, "on_broadcast_symbol_liquidation_price", on_broadcast_symbol_liquidation_price},
        {mt{312}, "on_broadcast_symbol_ld_cur_mprice", on_broadcast_symbol_ld_cur_mprice},
        {mt{320}, "on_broadcast_profit_mod", on_broadcast_profit_mod},
        {mt{321}, "on_broadcast_profit_calc", on_broadcast_profit_calc},
        {mt{322}, "on_broadcast_eq_best_calc", on_broadcast_eq_best_calc},
        {mt{327}, "on_broadcast_eq_best_div_percent", on_broadcast_eq_best_div_percent},
        {mt{323}, "on_broadcast_profit_div_percent", on_broadcast_profit_div_percent},
        {mt{570}, "on_dbd_rebuild_fundings_table", on_dbd_rebuild_fundings_table},
        {mt{572}, "on_broadcast_stats_fundings_dump", on_broadcast_stats_fundings_dump},
        {mt{575}, "on_broadcast_stats_funding_to_dashboard", on_broadcast_stats_funding_to_dashboard},
    };
    return table;
}

void subscribe_dashboard(messaging::event_pipe& pipe) {
    for (const auto& row : dashboard_subscriptions()) pipe.subscribe(row.topic, row.handler);
}

}  // namespace zelto::dashboard
