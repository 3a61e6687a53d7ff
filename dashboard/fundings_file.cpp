/*
 * Turns the funding task map and the table rows into the fundings file's JSON text, and reads that
 * text back into the registry at start. Writing builds a document whose "task" and "data" arrays
 * come from the per-task, per-unit and per-row helpers, then renders it with snapshot_text. Saving
 * only hands the change to note_change, which does the rewrite. Loading reads and parses into
 * locals, and moves them into the registry under a registry_view only when the whole document read
 * cleanly. On a parse failure the file is renamed aside and an error block is logged, and the
 * registry is left untouched.
 */
#include "dashboard/fundings_file.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "dashboard/json_values.hpp"
#include "dashboard/kept_files.hpp"
#include "framework/common/atomic_file.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/console.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/whole_file.hpp"

namespace zelto::dashboard {

namespace {

// A missing key, or a value for which json_number yields nothing, reads as NaN rather than 0 or an
// error.
double number_or_nan(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::numeric_limits<double>::quiet_NaN();
    return json_number(*found).value_or(std::numeric_limits<double>::quiet_NaN());
}

// An absent or non-numeric count reads as 0. A number that json_int rejects still throws, naming
// `where` and the key.
std::int32_t count_or_zero(const nlohmann::json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return 0;
    return json_int(*found, where + ": \"" + key + "\"");
}

nlohmann::json task_object(int unit_id, const FundingsTableRecordTask& task) {
    return {{"fundings_a", task.fundings_a},
            {"fundings_b", task.fundings_b},
            {"fundings_c", task.fundings_c},
            {"unit_id", unit_id}};
}

nlohmann::json unit_object(int unit_id, const FundingsTableRecordUnit& entry) {
    return {{"completed", entry.completed ? 1 : 0},
            {"fundings_a", entry.fundings_a},
            {"fundings_b", entry.fundings_b},
            {"fundings_c", entry.fundings_c},
            {"id", unit_id},
            {"profit_fr", entry.profit_fr.value},
            {"profit_usd", entry.profit_usd.value},
            {"progress", entry.progress}};
}

nlohmann::json row_object(const FundingsTableRecord& row) {
    nlohmann::json units_value;  // null for a row without units
    // The first push_back turns the null into an array. Units come out in unit id order because
    // `units` is a std::map.
    for (const auto& [unit_id, entry] : row.units) units_value.push_back(unit_object(unit_id, entry));
    // Dates are written as milliseconds since the epoch, the form read_fundings_document reads
    // back with json_milliseconds.
    return {{"date_begin", commons::milliseconds_since_epoch(row.date_begin)},
            {"date_end", commons::milliseconds_since_epoch(row.date_end)},
            {"id", row.id.as_number()},
            {"no", row.no},
            {"profit", row.profit.value},
            {"units", units_value}};
}

// "<path>.bad-<local time>", with a counter when that name is taken already.
std::string aside_path(const std::string& path) {
    const auto now = std::chrono::system_clock::to_time_t(zelto::clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string candidate = path + ".bad-" + stamp;
    std::error_code ignored;
    // With the error code ignored, a failing exists check counts as a free name. Suffixes start at
    // 2, so a taken "<path>.bad-<stamp>" is followed by "<stamp>-2", then "<stamp>-3".
    for (int n = 2; std::filesystem::exists(candidate, ignored); ++n) {
        candidate = path + ".bad-" + stamp + "-" + std::to_string(n);
    }
    return candidate;
}

void set_aside(const std::string& path, const std::string& reason) {
    // "\r" separates the lines of the error block.
    std::string message = "Error while parsing the file \"" + path + "\"\r" + reason;
    const auto aside = aside_path(path);
    std::error_code failed;
    // The error_code overload reports failure instead of throwing; the file then stays where it
    // is.
    std::filesystem::rename(path, aside, failed);
    if (failed) {
        message += "\rIt could not be moved aside to \"" + aside + "\": " + failed.message() +
                   "\rThe fundings table starts empty and the next change overwrites the file";
    } else {
        message += "\rIt was moved aside to \"" + aside + "\"; the fundings table starts empty";
    }
    console::error(message, "ERROR");
}

}  // namespace

std::string fundings_path() { return commons::PATH + "dashboard/fundings.json"; }

std::string fundings_file_text(const registry_view& view) {
    return fundings_file_text(view->funding_task, view->fundings_table);
}

std::string fundings_file_text(const std::map<int, FundingsTableRecordTask>& funding_task,
                               const std::vector<FundingsTableRecord>& table) {
    // Both keys start as null, so an empty task or an empty table is written as null, not []. The
    // reader treats a non-array the same way, as empty.
    nlohmann::json document{{"data", nullptr}, {"task", nullptr}};
    for (const auto& [unit_id, task] : funding_task) document["task"].push_back(task_object(unit_id, task));
    for (const auto& row : table) document["data"].push_back(row_object(row));
    return snapshot_text(document);
}

void save_fundings(const registry_view& view) { note_change(view, kept::fundings); }

void read_fundings_document(const nlohmann::json& document, std::map<int, FundingsTableRecordTask>& task,
                            std::vector<FundingsTableRecord>& table) {
    // Filling these locals and moving them out only at the end is what leaves `task` and `table`
    // unchanged when any read below throws.
    std::map<int, FundingsTableRecordTask> read_task;
    std::vector<FundingsTableRecord> read_table;
    // A document that is not an object, or that lacks either array, reads as empty rather than
    // failing.
    if (document.is_object()) {
        const auto tasks = document.find("task");
        if (tasks != document.end() && tasks->is_array()) {
            for (std::size_t i = 0; i < tasks->size(); ++i) {
                const auto& element = (*tasks)[i];
                const std::string where = "task " + std::to_string(i);
                auto read = [&](const char* key) {
                    return json_int(json_member(element, key, where), where + ": \"" + key + "\"");
                };
                // Reading c, then b, then a means an element missing several counts is reported as
                // missing "fundings_c".
                const auto c = read("fundings_c");
                const auto b = read("fundings_b");
                const auto a = read("fundings_a");
                // A unit id that appears twice keeps the later element's counts.
                read_task[read("unit_id")] = FundingsTableRecordTask(a, b, c);
            }
        }
        const auto rows = document.find("data");
        if (rows != document.end() && rows->is_array()) {
            for (std::size_t i = 0; i < rows->size(); ++i) {
                const auto& element = (*rows)[i];
                const std::string where = "row " + std::to_string(i);
                auto member = [&](const char* key) -> const nlohmann::json& {
                    return json_member(element, key, where);
                };
                FundingsTableRecord row;
                // These four members are required: absence or a wrong type throws. "profit" alone
                // may be missing and then reads as NaN.
                row.no = json_int(member("no"), where + ": \"no\"");
                row.id = json_unsigned(member("id"), where + ": \"id\"");
                row.date_begin = json_milliseconds(member("date_begin"), where + ": \"date_begin\"");
                row.date_end = json_milliseconds(member("date_end"), where + ": \"date_end\"");
                row.profit = number_or_nan(element, "profit");
                const auto units = element.find("units");
                if (units != element.end() && units->is_array()) {
                    for (std::size_t j = 0; j < units->size(); ++j) {
                        const auto& u = (*units)[j];
                        const std::string unit_where = where + ", unit " + std::to_string(j);
                        FundingsTableRecordUnit entry;
                        // The value must be an integer; any nonzero value means completed,
                        // matching the 1 or 0 that unit_object writes.
                        entry.completed =
                            json_int(json_member(u, "completed", unit_where), unit_where + ": \"completed\"") != 0;
                        entry.progress = number_or_nan(u, "progress");
                        entry.profit_usd = number_or_nan(u, "profit_usd");
                        entry.profit_fr = number_or_nan(u, "profit_fr");
                        entry.fundings_a = count_or_zero(u, "fundings_a", unit_where);
                        entry.fundings_b = count_or_zero(u, "fundings_b", unit_where);
                        entry.fundings_c = count_or_zero(u, "fundings_c", unit_where);
                        // A unit id repeated within a row keeps the later entry.
                        row.units[json_int(json_member(u, "id", unit_where), unit_where + ": \"id\"")] = entry;
                    }
                }
                read_table.push_back(std::move(row));
            }
        }
    }
    task = std::move(read_task);
    table = std::move(read_table);
}

void load_fundings() {
    const auto path = fundings_path();
    // Leftover temporaries are removed before the read, so only the whole file from the last
    // completed rewrite is read.
    for (const auto& removed : commons::remove_leftover_temporaries(path)) {
        console::log("Removed \"" + removed + "\", left by an interrupted rewrite of the fundings file");
    }
    const auto content = commons::read_whole_file(path);
    // No file means nothing to load; the registry keeps whatever it holds.
    if (!content) return;
    std::map<int, FundingsTableRecordTask> task;
    std::vector<FundingsTableRecord> table;
    try {
        // Only JSON and invalid_argument errors set the file aside; any other exception propagates
        // to the caller with the file in place.
        read_fundings_document(parse_peer_json(*content), task, table);
    } catch (const nlohmann::json::exception& e) {
        set_aside(path, e.what());
        return;
    } catch (const std::invalid_argument& e) {
        set_aside(path, e.what());
        return;
    }
    // The view is taken only after reading and parsing, so the file work is done without holding
    // it.
    registry_view view;
    view->funding_task = std::move(task);
    view->fundings_table = std::move(table);
    // The index described other rows; resetting it also clears row_bound, so the next new row
    // recomputes it for this task.
    view->fundings_index = FundingsTableIndex{};
}

}  // namespace zelto::dashboard
