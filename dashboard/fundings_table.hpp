#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "dashboard/fundings_table_record.hpp"
#include "dashboard/snapshots.hpp"
#include "dashboard/state.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/currency.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::dashboard {

// The table is `funding_task` (per unit id, the fundings each row must collect; a unit is tasked when
// it has an entry) and `fundings_table` (the rows) of the registry state.

// What the fundings content list may take (snapshots.hpp).
inline constexpr std::size_t FUNDINGS_LIST_BUDGET = LIST_BUDGET;

// Counts one funding of a unit into the first row that still takes the unit's letter (found through
// the table's index, so a report costs the same whatever the table's length), or into a new row. A
// unit without a task, a letter its task does not require, and any letter other than A, B or C count
// nowhere. No new row is made when the content list would then outgrow FUNDINGS_LIST_BUDGET with every
// value of every row at its widest: the funding is not counted, and a throttled warning says so.
void register_funding(registry_view& view, const int& unit_id, const Letter& letter,
                      const std::chrono::system_clock::time_point& time,
                      const currency::Currency<currency::USD>& profit_usd,
                      const currency::Currency<currency::PERCENT>& profit_fr);

// Empties the table, hands it to the file writer (which publishes it once written), and asks every core
// record of a tasked unit for its fundings dump.
void rebuild_fundings_table(registry_view& view);

// The handlers; each takes a registry view.

// A new funding task list (topic 570): replaces the task and rebuilds the table. A list with a bad
// element, or that tasks more than UNIT_LIMIT units, changes nothing.
void on_dbd_rebuild_fundings_table(messaging::raw_event_ptr record);
// A core's fundings dump (topic 572): counts every funding, then hands the table to the file writer
// once. A dump with a bad element changes nothing.
void on_broadcast_stats_fundings_dump(messaging::raw_event_ptr record);
// A core's single funding report (topic 575): counts it and hands the table to the file writer. The
// writer writes nothing when nothing changed, folds a storm of reports into a few writes, and publishes
// the table after each write.
void on_broadcast_stats_funding_to_dashboard(messaging::raw_event_ptr record);

}  // namespace zelto::dashboard
