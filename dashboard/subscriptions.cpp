/*
 * Builds the dashboard's table of bus subscriptions and subscribes each row on a pipe. Each row
 * pairs an event type's topic with its handler, kept both as a function and as the handler's name
 * in text. The macro takes the topic from the event type's TOPIC and the name by stringizing the
 * handler argument, so a row's name and function never differ. The table is built once, as a
 * function-local static, and returned by reference. subscribe_dashboard walks that same table in
 * order and hands each handler to the pipe under its topic.
 */
#include "dashboard/subscriptions.hpp"

#include "dashboard/control.hpp"
#include "dashboard/dashboard_events.hpp"
#include "dashboard/fundings_table.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"
#include "framework/messaging/bus_events.hpp"

namespace zelto::dashboard {

// The table is built on the first call; C++ makes the initialisation of a function-local static
// thread-safe. Every later call returns the same vector. The namespace alias and the
// using-directive only shorten the rows.
const std::vector<subscription>& dashboard_subscriptions() {
    using namespace messaging;
    namespace dbd = messaging::dashboard;
// A row: the handler takes the topic of the event it reads.
#define ZELTO_DASHBOARD_SUBSCRIPTION(event, handler) \
    subscription { event::TOPIC, #handler, handler }
    // The row order is the order of subscription, which the header says is the order main makes
    // them. A new event needs one row here, and its handler must convert to
    // messaging::bus_handler, since the row stores it as one.
    static const std::vector<subscription> table{
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_configurator_info, on_broadcast_configurator_info),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_start_instance, on_dbd_start_instance),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_stop_instance, on_dbd_stop_instance),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_restart_instance, on_dbd_restart_instance),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_kill_instance, on_dbd_kill_instance),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_unregister_instance, on_dbd_unregister_instance),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_switch_to_manual, on_dbd_switch_to_manual),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_switch_to_auto, on_dbd_switch_to_auto),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_start_calc, on_dbd_start_calc),
        ZELTO_DASHBOARD_SUBSCRIPTION(broadcast_usd_rate, on_broadcast_usd_rate),
        ZELTO_DASHBOARD_SUBSCRIPTION(broadcast_usd_rate_c, on_broadcast_usd_rate_c),
        ZELTO_DASHBOARD_SUBSCRIPTION(exchange::ev_broadcast_position_usd, on_broadcast_position_usd),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_eq_best_sum_usd, on_broadcast_eq_best_sum_usd),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_acc_eq_best_usd, on_broadcast_acc_eq_best_usd),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_eq_best, on_broadcast_eq_best),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_eq_best_init, on_broadcast_eq_best_init),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_eq_mark_sum_usd, on_broadcast_eq_mark_sum_usd),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_acc_eq_mark_usd, on_broadcast_acc_eq_mark_usd),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_eq_mark, on_broadcast_eq_mark),
        ZELTO_DASHBOARD_SUBSCRIPTION(exchange::ev_broadcast_cold_storage_ab, on_broadcast_cold_storage_ab),
        ZELTO_DASHBOARD_SUBSCRIPTION(exchange::ev_broadcast_cold_storage_c, on_broadcast_cold_storage_c),
        ZELTO_DASHBOARD_SUBSCRIPTION(exchange::ev_broadcast_cold_storage_nh, on_broadcast_cold_storage_nh),
        ZELTO_DASHBOARD_SUBSCRIPTION(exchange::ev_broadcast_hedge, on_broadcast_hedge),
        ZELTO_DASHBOARD_SUBSCRIPTION(exchange::ev_broadcast_nt, on_broadcast_nt),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_trade_mode, on_broadcast_trade_mode),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_symbol_state, on_broadcast_symbol_state),
        // Subscribed at the topic of the event it reads; nothing of this system publishes 289.
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_symbol_liquidation_price, on_broadcast_symbol_liquidation_price),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_symbol_ld_cur_mprice, on_broadcast_symbol_ld_cur_mprice),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_profit_mod, on_broadcast_profit_mod),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_profit_calc, on_broadcast_profit_calc),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_eq_best_calc, on_broadcast_eq_best_calc),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_eq_best_div_percent, on_broadcast_eq_best_div_percent),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_profit_div_percent, on_broadcast_profit_div_percent),
        ZELTO_DASHBOARD_SUBSCRIPTION(dbd::ev_dbd_rebuild_fundings_table, on_dbd_rebuild_fundings_table),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_stats_fundings_dump, on_broadcast_stats_fundings_dump),
        ZELTO_DASHBOARD_SUBSCRIPTION(ev_broadcast_stats_funding_to_dashboard, on_broadcast_stats_funding_to_dashboard),
    };
#undef ZELTO_DASHBOARD_SUBSCRIPTION
    // The macro is undefined before the return, so it reaches no code after the table.
    return table;
}

void subscribe_dashboard(messaging::event_pipe& pipe) {
    // Subscribes by topic alone, from the shared static table. Calling this on several pipes
    // therefore subscribes the same handlers, in the same order, on each.
    for (const auto& row : dashboard_subscriptions()) pipe.subscribe(row.topic, row.handler);
}

}  // namespace zelto::dashboard
