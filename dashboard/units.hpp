#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/snapshots.hpp"
#include "dashboard/state.hpp"
#include "dashboard/unit.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::dashboard {

// The most units the dashboard keeps, as many as the instances it registers (INSTANCE_LIMIT). Units
// are never removed, and a core that reports a new unit id each time it reconnects would otherwise
// add one each time.
inline constexpr std::size_t UNIT_LIMIT = 1000;

// The most units of one core id. A core that reports a new unit id each time it reconnects takes at
// most these, so that a hundred such cores (anyone may register instances) still leave room for the
// real cores' units: 800 of UNIT_LIMIT. A state record of a core is copied into each of its units.
// They are counted from the core's current registration on: the units made for its records that are
// registered now. Units made before stay, and no longer count once their record is unregistered, which
// only a browser can do; a core registered again gets a unit for its new unit id.
inline constexpr std::size_t UNITS_PER_CORE_LIMIT = 8;

// What the unit list may take (snapshots.hpp). UNIT_LIMIT units whose states are at UNIT_STATE_LIMIT
// take far more, so the list is cut to fit (unit_list_text).
inline constexpr std::size_t UNIT_LIST_BUDGET = LIST_BUDGET;

// Makes a unit for each core record that has reported a unit id and a template name, has an id,
// and whose unit id has no unit yet, while there are fewer than UNIT_LIMIT units and its core id has
// had fewer than UNITS_PER_CORE_LIMIT made since its registration. A core left without its unit for
// that is told with a warning naming it, once per unit id it reports, throttled per core and over all
// cores, printed once the lock is released.
void create_units(registry_view& view);

// The unit list: every unit's browser record in `units` order, or "null" when there are none. When
// its text would take more than `budget` bytes, the largest states are cut first, each shown as the
// mark "... (N bytes)" (N its written size), until it fits; the units keep their states. A list
// within its budget is the records as they are, byte for byte.
std::string unit_list_text(const registry_view& view, std::size_t budget = UNIT_LIST_BUDGET);

// Publishes the unit list (topic 311) to the bus.
void broadcast_units(const registry_view& view);

// The statistics handlers. A record updates every unit whose core id is its sender; side records
// choose side A or B by their symbol or connector, exactly "A" or "B". Each takes a registry view.
void on_broadcast_usd_rate(messaging::raw_event_ptr record);         // 40
void on_broadcast_usd_rate_c(messaging::raw_event_ptr record);       // 340
void on_broadcast_position_usd(messaging::raw_event_ptr record);     // 363
void on_broadcast_eq_best_sum_usd(messaging::raw_event_ptr record);  // 454
void on_broadcast_acc_eq_best_usd(messaging::raw_event_ptr record);  // 521
void on_broadcast_eq_best(messaging::raw_event_ptr record);          // 455
void on_broadcast_eq_best_init(messaging::raw_event_ptr record);     // 313
void on_broadcast_eq_mark_sum_usd(messaging::raw_event_ptr record);  // 451
void on_broadcast_acc_eq_mark_usd(messaging::raw_event_ptr record);  // 522
void on_broadcast_eq_mark(messaging::raw_event_ptr record);          // 452
void on_broadcast_cold_storage_ab(messaging::raw_event_ptr record);  // 349
void on_broadcast_cold_storage_c(messaging::raw_event_ptr record);   // 351
void on_broadcast_cold_storage_nh(messaging::raw_event_ptr record);  // 353
void on_broadcast_hedge(messaging::raw_event_ptr record);            // 68
void on_broadcast_nt(messaging::raw_event_ptr record);               // 65
void on_broadcast_trade_mode(messaging::raw_event_ptr record);       // 86
// A state over UNIT_STATE_LIMIT is refused with a warning (throttled per core); the units keep theirs.
void on_broadcast_symbol_state(messaging::raw_event_ptr record);              // 33
void on_broadcast_symbol_liquidation_price(messaging::raw_event_ptr record);  // 307
void on_broadcast_symbol_ld_cur_mprice(messaging::raw_event_ptr record);      // 312
void on_broadcast_profit_mod(messaging::raw_event_ptr record);                // 320
void on_broadcast_profit_calc(messaging::raw_event_ptr record);               // 321
void on_broadcast_eq_best_calc(messaging::raw_event_ptr record);              // 322
void on_broadcast_eq_best_div_percent(messaging::raw_event_ptr record);       // 327
void on_broadcast_profit_div_percent(messaging::raw_event_ptr record);        // 323

}  // namespace zelto::dashboard
