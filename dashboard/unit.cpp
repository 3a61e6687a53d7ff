/*
 * Turns one unit's statistics into the JSON record that the browser's unit list shows. Currency
 * fields go out as their numeric value; counts, prices and strings go out as they are. The
 * template name passes through mirrored_text. Each side's state is either whole or replaced by the
 * cut mark, as the caller of dump_for_dbd chooses; unit_list_text uses the cut form when the list
 * would exceed its budget.
 */
#include "dashboard/unit.hpp"

#include "dashboard/mirrored_text.hpp"

namespace zelto::dashboard {

namespace {

// The whole form returns the stored JSON value. The cut form builds cut_mark from the state's
// stored written size, so a cut record never serialises the state to learn its length.
nlohmann::json shown_state(const unit_state& state, unit::shown form) {
    return form == unit::shown::whole ? state.value() : nlohmann::json(cut_mark(state.written_size()));
}

}  // namespace

// Only derived values are sent: ld_a, ld_b and the USD cold storage. The raw liquidation and
// reference prices and both USD rates stay out of the record.
nlohmann::json unit::dump_for_dbd(shown a, shown b) const {
    // Currency values go out as plain numbers, not in their own fixed text form.
    return {{"cold_storage_ab_ast", cold_storage_ab_ast.value},
            {"cold_storage_ab_usd", cold_storage_ab_usd.value},
            {"cold_storage_c_ast", cold_storage_c_ast.value},
            {"cold_storage_c_usd", cold_storage_c_usd.value},
            {"core_id", core_id},
            {"counterparty", counterparty},
            {"eq_best_alloc", eq_best_alloc.value},
            {"eq_best_calc", eq_best_calc.value},
            {"eq_best_div", eq_best_div.value},
            {"eq_best_init", eq_best_init.value},
            {"equity_best_mod_a_ast", equity_best_mod_a_ast.value},
            {"equity_best_mod_a_usd", equity_best_mod_a_usd.value},
            {"equity_best_mod_b_ast", equity_best_mod_b_ast.value},
            {"equity_best_mod_b_usd", equity_best_mod_b_usd.value},
            {"equity_best_sum_ast", equity_best_sum_ast.value},
            {"equity_best_sum_usd", equity_best_sum_usd.value},
            {"equity_mark_mod_a_ast", equity_mark_mod_a_ast.value},
            {"equity_mark_mod_a_usd", equity_mark_mod_a_usd.value},
            {"equity_mark_mod_b_ast", equity_mark_mod_b_ast.value},
            {"equity_mark_mod_b_usd", equity_mark_mod_b_usd.value},
            {"equity_mark_sum_usd", equity_mark_sum_usd.value},
            {"hedge", hedge.value},
            {"ld_a", ld_a},
            {"ld_b", ld_b},
            {"maintenance_a", maintenance_a},
            {"maintenance_b", maintenance_b},
            {"nh_cold_storage_ast", nh_cold_storage_ast.value},
            {"nh_cold_storage_usd", nh_cold_storage_usd.value},
            {"nt", nt},
            {"position_a", position_a},
            {"position_b", position_b},
            {"profit_calc", profit_calc.value},
            {"profit_div", profit_div.value},
            {"profit_mod", profit_mod.value},
            {"state_a", shown_state(state_a, a)},
            {"state_b", shown_state(state_b, b)},
            {"template", mirrored_text(template_name)},
            {"trade_mode", trade_mode},
            {"unit_id", unit_id}};
}

}  // namespace zelto::dashboard
