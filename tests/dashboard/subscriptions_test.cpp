/*
 * Checks the dashboard's subscription table against a fixed list of topic numbers and handler
 * names, position by position, and checks that each entry carries a handler. Order is part of the
 * check: a table holding the same thirty-six pairs in another order fails at the first index that
 * differs.
 */
#include "dashboard/subscriptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zelto::dashboard;

TEST(Subscriptions, TheDashboardTakesThirtySixTopicsInThisOrder) {
    // Pairs of topic number and handler name in the order the table must list them. Topics are not
    // sorted by number, so an entry moved inside the table fails at its index.
    const std::vector<std::pair<int, std::string>> expected{
        {310, "on_broadcast_configurator_info"},
        {314, "on_dbd_start_instance"},
        {315, "on_dbd_stop_instance"},
        {316, "on_dbd_restart_instance"},
        {317, "on_dbd_kill_instance"},
        {318, "on_dbd_unregister_instance"},
        {324, "on_dbd_switch_to_manual"},
        {325, "on_dbd_switch_to_auto"},
        {326, "on_dbd_start_calc"},
        {40, "on_broadcast_usd_rate"},
        {340, "on_broadcast_usd_rate_c"},
        {363, "on_broadcast_position_usd"},
        {454, "on_broadcast_eq_best_sum_usd"},
        {521, "on_broadcast_acc_eq_best_usd"},
        {455, "on_broadcast_eq_best"},
        {313, "on_broadcast_eq_best_init"},
        {451, "on_broadcast_eq_mark_sum_usd"},
        {522, "on_broadcast_acc_eq_mark_usd"},
        {452, "on_broadcast_eq_mark"},
        {349, "on_broadcast_cold_storage_ab"},
        {351, "on_broadcast_cold_storage_c"},
        {353, "on_broadcast_cold_storage_nh"},
        {68, "on_broadcast_hedge"},
        {65, "on_broadcast_nt"},
        {86, "on_broadcast_trade_mode"},
        {33, "on_broadcast_symbol_state"},
        {307, "on_broadcast_symbol_liquidation_price"},
        {312, "on_broadcast_symbol_ld_cur_mprice"},
        {320, "on_broadcast_profit_mod"},
        {321, "on_broadcast_profit_calc"},
        {322, "on_broadcast_eq_best_calc"},
        {327, "on_broadcast_eq_best_div_percent"},
        {323, "on_broadcast_profit_div_percent"},
        {570, "on_dbd_rebuild_fundings_table"},
        {572, "on_broadcast_stats_fundings_dump"},
        {575, "on_broadcast_stats_funding_to_dashboard"},
    };
    const auto& table = dashboard_subscriptions();
    // Checked first, as an ASSERT, so the indexed loop below never reads past either vector.
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The topic is cast to int for comparison, and the index is streamed so that a failure
        // names the position.
        EXPECT_EQ(static_cast<int>(table[i].topic), expected[i].first) << i;
        EXPECT_EQ(table[i].handler_name, expected[i].second) << i;
        // The handler is tested by its conversion to bool, so an entry whose name is listed with
        // no callable behind it fails here.
        EXPECT_TRUE(table[i].handler) << i;
    }
}

}  // namespace
