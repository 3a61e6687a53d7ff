#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dashboard/fundings_table_record.hpp"
#include "dashboard/state.hpp"

namespace zelto::dashboard {

// The browsers' view of the fundings table.

using funding_task_map = std::map<int, FundingsTableRecordTask>;
using fundings_rows = std::vector<FundingsTableRecord>;

// Each text also from a copy of the task and the rows, so that it can be made without the lock.

// The fundings layout: the tasked unit ids, ascending.
std::string fundings_layout_text(const registry_view& view);
std::string fundings_layout_text(const funding_task_map& task);
// One row of the fundings content.
nlohmann::json fundings_content_row(const funding_task_map& task, const FundingsTableRecord& row);
// The fundings content: one object per row, with each unit's state, progress, profits and hint.
std::string fundings_content_text(const registry_view& view);
std::string fundings_content_text(const funding_task_map& task, const fundings_rows& rows);
// A unit's progress hint in a row, e.g. "A: 1/2\r\nC: 1/1"; empty for a unit without a task.
std::string progress_hint(const registry_view& view, int unit_id, const FundingsTableRecordUnit& entry);
std::string progress_hint(const funding_task_map& task, int unit_id, const FundingsTableRecordUnit& entry);

// Publishes the fundings layout (topic 573), then the fundings content (topic 574).
void broadcast_fundings(const registry_view& view);
// The same, of a copy of the task and the rows (what a write of fundings.json held): the texts are made
// without the lock, and published under a short view. Only one thread may use it (the file writer):
// publications of the table must keep their order.
void broadcast_fundings_of(const funding_task_map& task, const fundings_rows& rows);

}  // namespace zelto::dashboard
