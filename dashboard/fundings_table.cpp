#include "dashboard/fundings_table.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "dashboard/dashboard_events.hpp"
#include "dashboard/fundings_file.hpp"
#include "dashboard/fundings_view.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/units.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/messaging/bus_events.hpp"

namespace zelto::dashboard {

namespace {

using time_point = std::chrono::system_clock::time_point;
using usd = currency::Currency<currency::USD>;
using percent = currency::Currency<currency::PERCENT>;

// The throttle kind of the fundings that find no row because the table is full.
const char* const FUNDINGS_TABLE_FULL = "fundings table full";

// The task's and an entry's count for a letter; none for letters other than A, B and C.
std::int32_t* count_of(FundingsTableRecordUnit& entry, Letter letter) {
    switch (letter) {
        case Letter::A: return &entry.fundings_a;
        case Letter::B: return &entry.fundings_b;
        case Letter::C: return &entry.fundings_c;
        default: return nullptr;
    }
}

std::optional<std::int32_t> required_of(const FundingsTableRecordTask& task, Letter letter) {
    switch (letter) {
        case Letter::A: return task.fundings_a;
        case Letter::B: return task.fundings_b;
        case Letter::C: return task.fundings_c;
        default: return std::nullopt;
    }
}

void count_into(FundingsTableRecordUnit& entry, const FundingsTableRecordTask& task, Letter letter,
                const usd& profit_usd, const percent& profit_fr) {
    *count_of(entry, letter) += 1;
    entry.profit_usd += profit_usd;
    entry.profit_fr += profit_fr;
    const double counted = static_cast<double>(entry.fundings_a) + entry.fundings_b + entry.fundings_c;
    const double required = static_cast<double>(task.fundings_a) + task.fundings_b + task.fundings_c;
    entry.progress = counted / required * 100.0;
    entry.completed = entry.fundings_a == task.fundings_a && entry.fundings_b == task.fundings_b &&
                      entry.fundings_c == task.fundings_c;
}

// The unit id of the last core record with this id; 0 when there is none.
int unit_of_sender(const registry_view& view, const std::string& sender) {
    int unit_id = 0;
    for (const auto& s : view->slaves) {
        if (s->id == sender) unit_id = s->unit_id;
    }
    return unit_id;
}

struct funding {
    time_point time;
    Letter letter = Letter::NONE;
    usd profit_usd;
    percent profit_fr;
};

// Reads a whole fundings dump before any of it is counted; a bad element throws.
std::vector<funding> read_fundings_dump(const nlohmann::json& dump) {
    if (!dump.is_array())
        throw std::invalid_argument(std::string("the dump must be an array, not ") + dump.type_name());
    std::vector<funding> fundings;
    for (std::size_t i = 0; i < dump.size(); ++i) {
        const auto& element = dump[i];
        const std::string where = "element " + std::to_string(i);
        if (!element.is_array() || element.size() < 2) {
            throw std::invalid_argument(where + " must be an array of at least a time and a letter");
        }
        funding f;
        f.time = json_milliseconds(element[0], where + ": the time");
        const auto code = json_int(element[1], where + ": the letter");
        f.letter = code >= 0 && code <= 4 ? static_cast<Letter>(code) : Letter::NONE;
        if (element.size() > 2) f.profit_usd = json_number(element[2]).value_or(0.0);
        if (element.size() > 3) f.profit_fr = json_number(element[3]).value_or(0.0);
        fundings.push_back(f);
    }
    return fundings;
}

// Reads a whole funding task list before any of it takes effect; a bad element throws.
std::map<int, FundingsTableRecordTask> read_funding_task_list(const nlohmann::json& list) {
    if (!list.is_array()) {
        throw std::invalid_argument(std::string("the task list must be an array, not ") + list.type_name());
    }
    std::map<int, FundingsTableRecordTask> task;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& element = list[i];
        const std::string where = "element " + std::to_string(i);
        auto read = [&](const char* key) {
            return json_int(json_member(element, key, where), where + ": \"" + key + "\"");
        };
        // "b" is looked at only when "a" asks for nothing, "c" only when "b" asks for nothing too.
        bool wanted = read("a") > 0;
        if (!wanted) wanted = read("b") > 0;
        if (!wanted) wanted = read("c") > 0;
        if (!wanted) continue;
        task[read("id")] = FundingsTableRecordTask(read("a"), read("b"), read("c"));
        if (task.size() > UNIT_LIMIT) {
            throw std::invalid_argument("the task list names more than " + std::to_string(UNIT_LIMIT) +
                                        " units, the most the dashboard keeps");
        }
    }
    return task;
}

nlohmann::json parse_json(const std::string& text, const char* what, const char* location) {
    try {
        return parse_peer_json(text);
    } catch (const nlohmann::json::exception& e) {
        throw zelto::exception(std::string(what) + " is not JSON text\r" + e.what(), text, location);
    } catch (const std::invalid_argument& e) {
        throw zelto::exception(std::string(what) + " is not JSON text\r" + e.what(), text, location);
    }
}

}  // namespace

namespace {

// The index of the rows as they are now: made anew when they are not the rows it was made for, and
// brought up to the rows appended since.
FundingsTableIndex& current_index(registry_view& view) {
    auto& index = view->fundings_index;
    const auto& table = view->fundings_table;
    if (index.rows_seen != static_cast<const void*>(table.data()) || index.rows > table.size()) {
        const auto bound = index.row_bound;
        index = FundingsTableIndex{};
        index.row_bound = bound;  // depends on the task only
        index.rows_seen = table.data();
    }
    for (; index.rows < table.size(); ++index.rows) index.largest_no = std::max(index.largest_no, table[index.rows].no);
    return index;
}

// The most bytes that one row takes in the fundings content list with this task: a row of every tasked
// unit with each value at its widest.
std::size_t row_bound(const registry_view& view) {
    FundingsTableRecord widest(std::numeric_limits<std::int32_t>::min(), {});
    widest.profit = -std::numeric_limits<double>::max();
    for (const auto& [unit_id, task] : view->funding_task) {
        auto& entry = widest.units[unit_id];
        entry.completed = true;  // "Completed" is longer than "Pending"
        entry.progress = -std::numeric_limits<double>::max();
        entry.profit_usd = -std::numeric_limits<double>::max();
        entry.profit_fr = -std::numeric_limits<double>::max();
        entry.fundings_a = entry.fundings_b = entry.fundings_c = std::numeric_limits<std::int32_t>::min();
    }
    // The hints show the task's own numbers and the counts at their widest. Dates at their widest (the
    // clock's range ends in 2262) take 13 digits each where the epoch takes 1; one more for the comma.
    return fundings_content_row(view->funding_task, widest).dump().size() + 2 * 12 + 1;
}

}  // namespace

void register_funding(registry_view& view, const int& unit_id, const Letter& letter,
                      const std::chrono::system_clock::time_point& time,
                      const currency::Currency<currency::USD>& profit_usd,
                      const currency::Currency<currency::PERCENT>& profit_fr) {
    const auto& funding_task = view->funding_task;
    auto& fundings_table = view->fundings_table;
    const auto tasked = funding_task.find(unit_id);
    if (tasked == funding_task.end()) return;
    const FundingsTableRecordTask task = tasked->second;
    const auto required = required_of(task, letter);
    if (!required || *required == 0) return;

    // The first row that may take the funding, from where the last search for this unit and letter
    // stopped: the rows before it cannot.
    auto& index = current_index(view);
    auto& first_open = index.first_open[{unit_id, static_cast<int>(letter)}];
    for (; first_open < fundings_table.size(); ++first_open) {
        auto& row = fundings_table[first_open];
        auto& entry = row.units[unit_id];
        if (entry.completed) continue;
        if (*count_of(entry, letter) == *required) continue;  // full for this letter
        count_into(entry, task, letter, profit_usd, profit_fr);
        row.date_begin = std::min(row.date_begin, time);
        row.date_end = std::max(row.date_end, time);
        row.profit += profit_usd;
        return;
    }

    // A new row, unless the content list to browsers would then outgrow its budget.
    if (index.row_bound == 0) index.row_bound = row_bound(view);
    if ((fundings_table.size() + 1) * index.row_bound > FUNDINGS_LIST_BUDGET) {
        if (commons::report_throttle::instance().allow(FUNDINGS_TABLE_FULL)) {
            view.after_release([unit_id, rows = fundings_table.size()] {
                console::warning("A funding of unit " + std::to_string(unit_id) +
                                     " is not counted: it would need a new row, and the fundings table holds " +
                                     std::to_string(rows) +
                                     " rows, as many as its list to browsers takes with this task",
                                 "WARNING");
            });
        }
        return;
    }
    FundingsTableRecord row(index.largest_no + 1, time);
    for (const auto& [tasked_unit, unused] : funding_task) row.units[tasked_unit] = FundingsTableRecordUnit{};
    count_into(row.units[unit_id], task, letter, profit_usd, profit_fr);
    row.profit = profit_usd;
    fundings_table.push_back(row);
    index.largest_no = std::max(index.largest_no, row.no);
    index.rows = fundings_table.size();
    index.rows_seen = fundings_table.data();
}

void rebuild_fundings_table(registry_view& view) {
    view->fundings_table.clear();
    view->fundings_index = FundingsTableIndex{};
    // The writer publishes the empty table once the file holds it.
    save_fundings(view);
    const std::string request = messaging::ev_request_stats_fundings_dump().raw_event()->dump();
    for (const auto& s : view->slaves) {
        if (view->funding_task.contains(s->unit_id)) s->send_to_core(request, view);
    }
}

void on_dbd_rebuild_fundings_table(messaging::raw_event_ptr record) {
    static constexpr const char* location = "zelto::dashboard::on_dbd_rebuild_fundings_table()";
    const messaging::dashboard::ev_dbd_rebuild_fundings_table event(record);
    const auto list = parse_json(event.value, "A funding task list", location);
    std::map<int, FundingsTableRecordTask> task;
    try {
        task = read_funding_task_list(list);
    } catch (const std::invalid_argument& e) {
        throw zelto::exception(std::string("A funding task list has a bad element; nothing changed\r") + e.what(),
                               event.value, location);
    }
    registry_view view;
    view->funding_task = std::move(task);
    rebuild_fundings_table(view);
}

void on_broadcast_stats_fundings_dump(messaging::raw_event_ptr record) {
    static constexpr const char* location = "zelto::dashboard::on_broadcast_stats_fundings_dump()";
    const messaging::ev_broadcast_stats_fundings_dump event(record);
    const auto dump = parse_json(event.value, "A fundings dump", location);
    std::vector<funding> fundings;
    try {
        fundings = read_fundings_dump(dump);
    } catch (const std::invalid_argument& e) {
        throw zelto::exception(std::string("A fundings dump has a bad element; nothing was counted\r") + e.what(),
                               event.value, location);
    }
    registry_view view;
    const int unit_id = unit_of_sender(view, event.sender);
    if (unit_id == 0) return;
    for (const auto& f : fundings) register_funding(view, unit_id, f.letter, f.time, f.profit_usd, f.profit_fr);
    // The writer rewrites the file unless nothing changed, and publishes the table after it.
    save_fundings(view);
}

void on_broadcast_stats_funding_to_dashboard(messaging::raw_event_ptr record) {
    const messaging::ev_broadcast_stats_funding_to_dashboard event(record);
    registry_view view;
    const int unit_id = unit_of_sender(view, event.sender);
    if (unit_id == 0) return;
    // Every item is read before anything changes; a missing or malformed one throws.
    const auto reported_fr = event.get_profit_fr();
    const auto reported_usd = event.get_profit_usd();
    const auto time = event.get_timestamp();
    const auto letter = event.get_letter();
    const percent profit_fr = reported_fr.isValidNumber() ? reported_fr : percent(0.0);
    const usd profit_usd = reported_usd.isValidNumber() ? reported_usd : usd(0.0);
    register_funding(view, unit_id, letter, time, profit_usd, profit_fr);
    save_fundings(view);
}

}  // namespace zelto::dashboard
