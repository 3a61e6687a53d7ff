/*
 * Keeps the trading units' statistics. create_units makes one unit for each registered core that
 * has reported a new unit id and a template name, within a total limit and a per-core limit. The
 * bus handlers write the values cores broadcast into every unit whose core_id is the event's
 * sender. unit_list_text and broadcast_units turn the units into the browser's list, cutting the
 * largest side states when the list would exceed a byte budget. Units are read and changed only
 * under a registry_view. Each handler builds its event before taking the view, and a symbol state
 * is parsed and measured with no view held.
 */
#include "dashboard/units.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dashboard/dashboard_events.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/mirrored_text.hpp"
#include "dashboard/snapshots.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/messaging/bus_events.hpp"
#include "framework/messaging/evloop.hpp"

namespace zelto::dashboard {

namespace {

// Throttle kinds of the reports that cores' statistics cause.
const char* const UNIT_NOT_MADE = "unit beyond the limit";
// peer_kind pairs each kind with the core's quoted name, so reports are throttled per core.
const char* const OVERSIZED_STATE = "oversized unit state";

// Tells, once the lock is released, that no unit is made for the core's unit id and why (once per unit
// id the core reports, throttled per core and over all cores: a hundred cores whose unit changes at each
// connection cost a few warnings a second).
void tell_unit_not_made(registry_view& view, slave& core, const std::string& why) {
    // unit_not_made holds the last unit id warned about. Repeated passes of create_units over the
    // same core and unit id therefore warn once, while a new unit id warns again.
    if (core.unit_not_made == core.unit_id) return;
    core.unit_not_made = core.unit_id;
    // The peer's id is quoted with a bounded length before it enters both the kind and the
    // message.
    const auto name = commons::bounded_quote(core.id);
    // Asked of the throttle after the lock too: the throttle may write a summary line as it answers.
    view.after_release([kind = commons::peer_kind(UNIT_NOT_MADE, "core \"" + name + "\""),
                        message = "No unit is made for unit id " + std::to_string(core.unit_id) + " of core \"" + name +
                                  "\": " + why] {
        auto& throttle = commons::report_throttle::instance();
        // The per-core kind is asked first. Because && short-circuits, a core already silenced
        // uses up none of the allowance shared by all cores.
        if (throttle.allow(kind) && throttle.allow(UNIT_NOT_MADE)) console::warning(message, "WARNING");
    });
}

}  // namespace

// The caller holds the view, so all records and units are read in one consistent pass. Units are
// only appended, so a unit id already in the list is skipped whichever core reports it now.
void create_units(registry_view& view) {
    auto& units = view->units;
    std::set<int> known;
    // Ids made earlier in this same pass are added too, so two cores reporting one unit id in a
    // pass make one unit.
    for (const auto& u : units) known.insert(u->unit_id);
    // A core id's units since its current registration: those of its records that are registered now.
    std::map<std::string, std::size_t> per_core;
    // Sums units_made over every registered record with the same core id. For example, two records
    // of core "x" with 3 and 2 units count as 5 against UNITS_PER_CORE_LIMIT.
    for (const auto& s : view->slaves) per_core[s->id] += s->units_made;
    for (const auto& s : view->slaves) {
        // A record without a unit id, a core id or a template name has not reported enough yet. It
        // is passed over with no warning and looked at again on the next call.
        if (known.contains(s->unit_id) || s->unit_id == 0 || s->id.empty() || s->template_name.empty()) continue;
        // The total limit is checked before the per-core one, so a core beyond both is told only
        // about the total.
        if (units.size() >= UNIT_LIMIT) {
            tell_unit_not_made(view, *s,
                               "the dashboard keeps " + std::to_string(UNIT_LIMIT) + " units, the most it takes");
            continue;
        }
        if (per_core[s->id] >= UNITS_PER_CORE_LIMIT) {
            tell_unit_not_made(
                view, *s, "a core keeps at most " + std::to_string(UNITS_PER_CORE_LIMIT) + " units, and it has them");
            continue;
        }
        auto made = std::make_shared<unit>();
        made->unit_id = s->unit_id;
        made->core_id = s->id;
        // The template name is made valid UTF-8 before it is stored, because it goes out in a JSON
        // record.
        made->template_name = commons::repair_utf8(s->template_name);
        known.insert(made->unit_id);
        // Both counters move, so a later record of the same core in this pass already sees the new
        // unit.
        ++per_core[made->core_id];
        ++s->units_made;
        units.push_back(std::move(made));
    }
}

// States are the only part this can shorten, so the returned text can still exceed budget once
// every cuttable state is cut.
std::string unit_list_text(const registry_view& view, std::size_t budget) {
    const auto& units = view->units;

    // Each record's text with its states whole, and the list's length: the records, the brackets and
    // the commas.
    std::vector<std::string> records;
    records.reserve(units.size());
    // n records need two brackets and n-1 commas, so the count starts at n+1. For example, three
    // records add four bytes.
    std::size_t length = units.size() + 1;
    for (const auto& u : units) {
        records.push_back(snapshot_text(u->dump_for_dbd()));
        length += records.back().size();
    }

    // A list that fits keeps the texts already written, and nothing is rendered twice.
    if (length > budget) {
        // States are cut, largest first (among equals, in list order), until the list fits; a cut
        // saves the state's written size less its mark's.
        struct side_state {
            std::size_t unit;
            bool b;
            std::size_t saved;
        };
        // Only a state longer than its own mark's text is listed, since cutting any other would
        // not shorten the list. For example, a 1000-byte state whose mark takes 20 bytes saves
        // 980.
        std::vector<side_state> cuttable;
        for (std::size_t i = 0; i < units.size(); ++i) {
            for (const bool b : {false, true}) {
                const auto& state = b ? units[i]->state_b : units[i]->state_a;
                const auto mark = snapshot_text(cut_mark(state.written_size())).size();
                if (state.written_size() > mark) cuttable.push_back({i, b, state.written_size() - mark});
            }
        }
        // stable_sort keeps list order among equal savings, and within one unit side A comes
        // before B, because A was pushed first.
        std::stable_sort(cuttable.begin(), cuttable.end(),
                         [](const side_state& x, const side_state& y) { return x.saved > y.saved; });
        std::vector<std::pair<unit::shown, unit::shown>> shown(units.size(), {unit::shown::whole, unit::shown::whole});
        // The cuts are greedy, largest first, and stop as soon as the list fits, so the list can
        // end well below the budget. If the list still does not fit when the candidates run out,
        // it is returned over budget.
        for (const auto& c : cuttable) {
            if (length <= budget) break;
            (c.b ? shown[c.unit].second : shown[c.unit].first) = unit::shown::cut;
            length -= c.saved;
        }
        // Only records with a cut side are rendered again; the others keep their whole-state text.
        for (std::size_t i = 0; i < units.size(); ++i) {
            const auto [a, b] = shown[i];
            if (a == unit::shown::cut || b == unit::shown::cut)
                records[i] = snapshot_text(units[i]->dump_for_dbd(a, b));
        }
    }

    snapshot_array_text list;
    for (const auto& record : records) list.add(record);
    return std::move(list).take();
}

void broadcast_units(const registry_view& view) {
    // The list text is built once; the same text is both published and sent.
    const messaging::dashboard::ev_broadcast_dbd_unit list(unit_list_text(view));
    // Published first: a browser that has received this list is never sent an older one at connect.
    publish_unit_list(view, list.value);
    messaging::evloop::notify(list.raw_event());
}

namespace {

enum class side { none, a, b };

// Symbols are compared exactly; anything other than "A" or "B", including lower case, is no side.
side side_of(const std::string& symbol) {
    if (symbol == "A") return side::a;
    if (symbol == "B") return side::b;
    return side::none;
}

// Runs `update` on every unit of the record's sender, under a registry view. The event is built (and
// its payload checked) before anything changes.
template <typename Update>
void update_units(const std::string& sender, Update update) {
    // One view covers one event. A sender with no units changes nothing, and a sender with several
    // units has every one of them updated.
    registry_view view;
    for (const auto& u : view->units) {
        if (u->core_id == sender) update(*u);
    }
}

// A handler that builds `Event` from the record and stores its value through `update(unit, event)`.
template <typename Event, typename Update>
void handle(const messaging::raw_event_ptr& record, Update update) {
    // If building the event throws, no view has been taken and no unit has changed.
    const Event event(record);
    update_units(event.sender, [&](unit& u) { update(u, event); });
}

// A side handler: `update(unit, side, event)` runs only for symbols "A" and "B".
template <typename Event, typename Update>
void handle_side(const messaging::raw_event_ptr& record, const std::string& (*symbol)(const Event&), Update update) {
    const Event event(record);
    const side chosen = side_of(symbol(event));
    // An event naming no side is dropped before the lock is taken.
    if (chosen == side::none) return;
    update_units(event.sender, [&](unit& u) { update(u, chosen, event); });
}

template <typename Event>
const std::string& symbol_of(const Event& e) {
    return e.symbol;
}
// The position event names its side in a connector field; the other side events use symbol_of.
template <typename Event>
const std::string& connector_of(const Event& e) {
    return e.connector;
}

}  // namespace

using namespace zelto::messaging;

void on_broadcast_usd_rate(raw_event_ptr record) {
    handle<broadcast_usd_rate>(record, [](unit& u, const auto& e) { u.usd_rate = e.value; });
}

void on_broadcast_usd_rate_c(raw_event_ptr record) {
    handle<broadcast_usd_rate_c>(record, [](unit& u, const auto& e) { u.usd_rate_c = e.value; });
}

void on_broadcast_position_usd(raw_event_ptr record) {
    using event_type = exchange::ev_broadcast_position_usd;
    handle_side<event_type>(record, connector_of<event_type>, [](unit& u, side s, const auto& e) {
        (s == side::a ? u.position_a : u.position_b) = truncate_to_int32(e.value);
    });
}

void on_broadcast_eq_best_sum_usd(raw_event_ptr record) {
    handle<ev_broadcast_eq_best_sum_usd>(record, [](unit& u, const auto& e) { u.equity_best_sum_usd = e.value; });
}

void on_broadcast_acc_eq_best_usd(raw_event_ptr record) {
    // The allocation is recomputed whatever the symbol, so this one walks the units itself.
    const ev_broadcast_acc_eq_best_usd event(record);
    const side chosen = side_of(event.symbol);
    // The allocation is A's best equity as a percentage of B's. For example, 50 against 200 gives
    // 25; when B is zero the allocation is 0 rather than a division by zero.
    update_units(event.sender, [&](unit& u) {
        if (chosen == side::a) u.equity_best_mod_a_usd = event.value;
        if (chosen == side::b) u.equity_best_mod_b_usd = event.value;
        if (u.equity_best_mod_b_usd.isNotZero()) {
            u.eq_best_alloc = u.equity_best_mod_a_usd.value / u.equity_best_mod_b_usd.value * 100.0;
        } else {
            u.eq_best_alloc = 0.0;
        }
    });
}

void on_broadcast_eq_best(raw_event_ptr record) {
    using event_type = ev_broadcast_eq_best;
    handle_side<event_type>(record, symbol_of<event_type>, [](unit& u, side s, const auto& e) {
        (s == side::a ? u.equity_best_mod_a_ast : u.equity_best_mod_b_ast) = e.value;
    });
}

void on_broadcast_eq_best_init(raw_event_ptr record) {
    handle<ev_broadcast_eq_best_init>(record, [](unit& u, const auto& e) { u.eq_best_init = e.value; });
}

void on_broadcast_eq_mark_sum_usd(raw_event_ptr record) {
    handle<ev_broadcast_eq_mark_sum_usd>(record, [](unit& u, const auto& e) { u.equity_mark_sum_usd = e.value; });
}

void on_broadcast_acc_eq_mark_usd(raw_event_ptr record) {
    using event_type = ev_broadcast_acc_eq_mark_usd;
    handle_side<event_type>(record, symbol_of<event_type>, [](unit& u, side s, const auto& e) {
        (s == side::a ? u.equity_mark_mod_a_usd : u.equity_mark_mod_b_usd) = e.value;
    });
}

void on_broadcast_eq_mark(raw_event_ptr record) {
    using event_type = ev_broadcast_eq_mark;
    handle_side<event_type>(record, symbol_of<event_type>, [](unit& u, side s, const auto& e) {
        (s == side::a ? u.equity_mark_mod_a_ast : u.equity_mark_mod_b_ast) = e.value;
    });
}

void on_broadcast_cold_storage_ab(raw_event_ptr record) {
    handle<exchange::ev_broadcast_cold_storage_ab>(record, [](unit& u, const auto& e) {
        u.cold_storage_ab_ast = e.value;
        // Uses the most recent usd_rate: before any rate arrives this gives 0. A rate arriving
        // later does not recompute it; only the next cold storage event does.
        u.cold_storage_ab_usd = u.usd_rate * e.value;
    });
}

void on_broadcast_cold_storage_c(raw_event_ptr record) {
    handle<exchange::ev_broadcast_cold_storage_c>(record, [](unit& u, const auto& e) {
        u.cold_storage_c_ast = e.value;
        u.cold_storage_c_usd = u.usd_rate_c * e.value;
    });
}

void on_broadcast_cold_storage_nh(raw_event_ptr record) {
    handle<exchange::ev_broadcast_cold_storage_nh>(record, [](unit& u, const auto& e) {
        u.nh_cold_storage_ast = e.value;
        // The NH value is stored unconverted in both its asset field and its USD field.
        u.nh_cold_storage_usd = e.value;
    });
}

void on_broadcast_hedge(raw_event_ptr record) {
    handle<exchange::ev_broadcast_hedge>(record, [](unit& u, const auto& e) { u.hedge = e.value; });
}

void on_broadcast_nt(raw_event_ptr record) {
    handle<exchange::ev_broadcast_nt>(record, [](unit& u, const auto& e) { u.nt = e.value; });
}

void on_broadcast_trade_mode(raw_event_ptr record) {
    handle<ev_broadcast_trade_mode>(record, [](unit& u, const auto& e) { u.trade_mode = e.value; });
}

void on_broadcast_symbol_state(raw_event_ptr record) {
    const ev_broadcast_symbol_state event(record);
    const side chosen = side_of(event.symbol);
    if (chosen == side::none) return;
    const auto names_a_unit = [&](const registry_view& view) {
        return std::any_of(view->units.begin(), view->units.end(),
                           [&](const auto& u) { return u->core_id == event.sender; });
    };
    // The temporary view is released at the end of this statement, before parsing. A sender with
    // no units therefore costs no parse, and the lock is never held while the state is parsed.
    if (!names_a_unit(registry_view{})) return;
    // Parsed and measured once, outside the lock and before any unit changes; a value that is not JSON
    // text throws.
    unit_state state;
    try {
        // Assignment goes through unit_state's implicit constructor, which measures the parsed
        // value once.
        state = parse_peer_json(event.value);
    } catch (const std::exception& e) {
        throw zelto::exception(std::string("A symbol state is not JSON text\r") + e.what(), event.value,
                               "zelto::dashboard::on_broadcast_symbol_state()");
    }
    // A state over the limit is dropped before any unit changes. The warning is throttled per core
    // and written with no view held.
    if (state.written_size() > UNIT_STATE_LIMIT) {
        const auto core = commons::bounded_quote(event.sender);
        if (commons::report_throttle::instance().allow(commons::peer_kind(OVERSIZED_STATE, "core \"" + core + "\""))) {
            console::warning("Core \"" + core + "\" reported a state of side " + (chosen == side::a ? "A" : "B") +
                                 " that takes " + std::to_string(state.written_size()) + " bytes, more than the " +
                                 std::to_string(UNIT_STATE_LIMIT) + " a unit keeps: its unit keeps the state it had",
                             "WARNING");
        }
        return;
    }
    // The same measured state is copied into every unit of the sender.
    update_units(event.sender, [&](unit& u) { (chosen == side::a ? u.state_a : u.state_b) = state; });
}

void on_broadcast_symbol_liquidation_price(raw_event_ptr record) {
    using event_type = ev_broadcast_symbol_liquidation_price;
    handle_side<event_type>(record, symbol_of<event_type>, [](unit& u, side s, const auto& e) {
        double& liquidation = s == side::a ? u.liq_price_a : u.liq_price_b;
        const double reference = s == side::a ? u.ref_price_a : u.ref_price_b;
        double& distance = s == side::a ? u.ld_a : u.ld_b;
        // For example, a reference of 100 and a liquidation price of 80 give a distance of 20.
        liquidation = e.value;
        // Without a reference price the distance stays as it was.
        if (reference != 0.0) distance = (reference - liquidation) / reference * 100.0;
    });
}

void on_broadcast_symbol_ld_cur_mprice(raw_event_ptr record) {
    using event_type = ev_broadcast_symbol_ld_cur_mprice;
    handle_side<event_type>(record, symbol_of<event_type>,
                            [](unit& u, side s, const auto& e) { (s == side::a ? u.ld_a : u.ld_b) = e.value; });
}

void on_broadcast_profit_mod(raw_event_ptr record) {
    handle<ev_broadcast_profit_mod>(record, [](unit& u, const auto& e) { u.profit_mod = e.value; });
}

void on_broadcast_profit_calc(raw_event_ptr record) {
    handle<ev_broadcast_profit_calc>(record, [](unit& u, const auto& e) { u.profit_calc = e.value; });
}

void on_broadcast_eq_best_calc(raw_event_ptr record) {
    handle<ev_broadcast_eq_best_calc>(record, [](unit& u, const auto& e) { u.eq_best_calc = e.value; });
}

void on_broadcast_eq_best_div_percent(raw_event_ptr record) {
    handle<ev_broadcast_eq_best_div_percent>(record, [](unit& u, const auto& e) { u.eq_best_div = e.value; });
}

void on_broadcast_profit_div_percent(raw_event_ptr record) {
    handle<ev_broadcast_profit_div_percent>(record, [](unit& u, const auto& e) { u.profit_div = e.value; });
}

}  // namespace zelto::dashboard
