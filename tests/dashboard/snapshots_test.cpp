#include "dashboard/snapshots.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "dashboard/fundings_table.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/subscriptions.hpp"
#include "dashboard/units.hpp"
#include "tests/support/bus_probe.hpp"

namespace {

using namespace zelto::dashboard;
using zelto::messaging::mt;

TEST(Snapshots, ABrowserGetsInstancesUnitsAndFundingsInThatOrder) {
    reset_registry_state();
    {
        registry_view view;
        view->funding_task[5] = {1, 0, 0};
    }
    zelto::testing::bus::Probe seen;
    zelto::testing::bus::RegisteredPipe pipe;
    pipe->subscribe(mt{308}, seen.handler("308 "));
    pipe->subscribe(mt{311}, seen.handler("311 "));
    pipe->subscribe(mt{573}, seen.handler("573 "));
    pipe->subscribe(mt{574}, seen.handler("574 "));
    publish_snapshots();
    ASSERT_TRUE(seen.wait_for_count(4));
    EXPECT_EQ(seen.seen(), (std::vector<std::string>{"308 null", "311 null", "573 [5]", "574 []"}));
    reset_registry_state();
}

TEST(Subscriptions, StatisticsAndFundingsRowsFollowTheInstanceRequestsInOrder) {
    const std::vector<std::pair<int, std::string>> expected{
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
    const auto first = std::find_if(table.begin(), table.end(),
                                    [](const subscription& s) { return s.handler_name == "on_broadcast_usd_rate"; });
    const auto unregister = std::find_if(table.begin(), table.end(), [](const subscription& s) {
        return s.handler_name == "on_dbd_unregister_instance";
    });
    ASSERT_NE(first, table.end());
    ASSERT_LT(unregister, first);
    ASSERT_EQ(table.end() - first, static_cast<std::ptrdiff_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(static_cast<int>((first + i)->topic), expected[i].first) << i;
        EXPECT_EQ((first + i)->handler_name, expected[i].second) << i;
        EXPECT_TRUE((first + i)->handler) << i;
    }
}

}  // namespace
