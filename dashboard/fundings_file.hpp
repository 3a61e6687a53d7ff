#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dashboard/fundings_table_record.hpp"
#include "dashboard/state.hpp"

namespace zelto::dashboard {

// The fundings file: its format, its reading at start and its rewrites.

// PATH + "dashboard/fundings.json".
std::string fundings_path();

// The fundings file's text for `funding_task` and `fundings_table`, or for copies of them.
std::string fundings_file_text(const registry_view& view);
std::string fundings_file_text(const std::map<int, FundingsTableRecordTask>& task,
                               const std::vector<FundingsTableRecord>& table);

// Hands the fundings file's next text to the file writer (kept_files.hpp), which rewrites it whole, or
// not at all with an error block (the old file stays), without the registry lock, and publishes the
// table after it. Call it under the view that changed the table or its task.
void save_fundings(const registry_view& view);

// Reads a parsed fundings file into `task` and `table`. Throws std::invalid_argument naming the
// first value that has the wrong type or is missing; then neither is changed.
void read_fundings_document(const nlohmann::json& document, std::map<int, FundingsTableRecordTask>& task,
                            std::vector<FundingsTableRecord>& table);

// Removes the temporary files that a rewrite interrupted by the end of the process left, then fills
// `funding_task` and `fundings_table` from the fundings file. No file: both stay empty. A
// file that cannot be parsed or holds a malformed value is moved aside to
// "fundings.json.bad-<time>" and reported with an error block; both then stay empty.
void load_fundings();

}  // namespace zelto::dashboard
