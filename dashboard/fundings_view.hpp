#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "dashboard/fundings_table_record.hpp"
#include "dashboard/state.hpp"

namespace zelto::dashboard {

// The browsers' view of the fundings table.

// The fundings layout: the tasked unit ids, ascending.
std::string fundings_layout_text(const registry_view& view);
// One row of the fundings content.
nlohmann::json fundings_content_row(const registry_view& view, const FundingsTableRecord& row);
// The fundings content: one object per row, with each unit's state, progress, profits and hint.
std::string fundings_content_text(const registry_view& view);
// A unit's progress hint in a row, e.g. "A: 1/2\r\nC: 1/1"; empty for a unit without a task.
std::string progress_hint(const registry_view& view, int unit_id, const FundingsTableRecordUnit& entry);

// Publishes the fundings layout (topic 573), then the fundings content (topic 574).
void broadcast_fundings(const registry_view& view);

}  // namespace zelto::dashboard
