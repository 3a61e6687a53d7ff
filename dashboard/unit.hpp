#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "dashboard/unit_state.hpp"
#include "framework/common/currency.hpp"

namespace zelto::dashboard {

// The statistics of one trading unit, as its core last reported them. Made by the supervision loop
// once a core has reported a unit id and a template name; touched only under a registry view.
// Fields with a side letter belong to side A or side B of the unit.
struct unit {
    using usd = currency::Currency<currency::USD>;
    using asset = currency::Currency<currency::ASSET>;
    using percent = currency::Currency<currency::PERCENT>;

    std::int32_t unit_id = 0;
    std::string core_id;
    std::string template_name;  // "template" in the unit list
    std::int32_t position_a = 0;
    std::int32_t position_b = 0;
    usd equity_mark_sum_usd;
    usd equity_mark_mod_a_usd;
    asset equity_mark_mod_a_ast;
    usd equity_mark_mod_b_usd;
    asset equity_mark_mod_b_ast;
    usd equity_best_mod_a_usd;
    asset equity_best_mod_a_ast;
    usd equity_best_mod_b_usd;
    asset equity_best_mod_b_ast;
    usd equity_best_sum_usd;
    asset equity_best_sum_ast;  // nothing reports it: stays 0
    percent eq_best_alloc;
    asset cold_storage_ab_ast;
    usd cold_storage_ab_usd;
    asset cold_storage_c_ast;
    usd cold_storage_c_usd;
    asset nh_cold_storage_ast;
    usd nh_cold_storage_usd;
    usd hedge;
    usd eq_best_init;
    double nt = 0.0;
    std::int32_t trade_mode = 0;
    unit_state state_a;  // null until the first state record
    unit_state state_b;
    std::string counterparty = "operational";
    std::string maintenance_a = "&mdash;";
    std::string maintenance_b = "&mdash;";
    double liq_price_a = 0.0;
    double ref_price_a = 0.0;  // no source yet: while 0 the liquidation distance is left as it is
    double liq_price_b = 0.0;
    double ref_price_b = 0.0;
    double ld_a = 0.0;
    double ld_b = 0.0;
    usd profit_mod;
    usd profit_calc;
    percent profit_div;
    usd eq_best_calc;
    percent eq_best_div;
    double usd_rate = 0.0;    // converts the A/B cold storage to USD
    double usd_rate_c = 0.0;  // converts the C cold storage to USD

    unit() = default;

    // What the browser record shows of a state: the state, or in its place the mark of a cut,
    // "... (N bytes)" with N its written size (mirrored_text.hpp), when the unit list would not fit its
    // budget otherwise (unit_list_text).
    enum class shown { whole, cut };

    // The browser record: 39 keys, numbers as JSON numbers (null when not finite); the core's template
    // name bounded in length (mirrored_text.hpp); each state as `a` and `b` say.
    nlohmann::json dump_for_dbd(shown a = shown::whole, shown b = shown::whole) const;
};

}  // namespace zelto::dashboard
