/*
 * Turns the fundings task map and table rows into the two JSON texts browsers receive: a layout
 * array of the tasked unit ids and a content array with one object per row. Each text has a
 * registry_view overload that reads the view's funding_task and fundings_table, and one that works
 * on copies. Both broadcasts build the layout and content events first. They then publish the two
 * texts as the latest ones and notify the event loop, layout before content.
 */
#include "dashboard/fundings_view.hpp"

#include <nlohmann/json.hpp>

#include "dashboard/dashboard_events.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/snapshots.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/messaging/evloop.hpp"

namespace zelto::dashboard {

// Unit fields are flattened into the row object with the unit id as a key suffix, so unit 7 yields
// "state_7", "progress_7", "profit_usd_7", "profit_fr_7" and "progress_hint_7". Dates are sent as
// milliseconds since the epoch.
nlohmann::json fundings_content_row(const funding_task_map& task, const FundingsTableRecord& row) {
    nlohmann::json object{{"no", row.no},
                          {"id", row.id.as_string()},
                          {"date_begin", commons::milliseconds_since_epoch(row.date_begin)},
                          {"date_end", commons::milliseconds_since_epoch(row.date_end)},
                          {"profit", row.profit.value}};
    for (const auto& [unit_id, entry] : row.units) {
        const auto u = std::to_string(unit_id);
        object["state_" + u] = entry.completed ? "Completed" : "Pending";
        object["progress_" + u] = entry.progress;
        object["profit_usd_" + u] = entry.profit_usd.value;
        object["profit_fr_" + u] = entry.profit_fr.value;
        // The hint is looked up in the task map, so a unit in the row without a task entry gets an
        // empty hint.
        object["progress_hint_" + u] = progress_hint(task, unit_id, entry);
    }
    return object;
}

std::string progress_hint(const registry_view& view, int unit_id, const FundingsTableRecordUnit& entry) {
    return progress_hint(view->funding_task, unit_id, entry);
}

// A counter is shown only when its task target is above zero. The A and B lines end with "\r\n"
// and C does not, so with only A tasked (target 3, entry 1) the hint is "A: 1/3\r\n", trailing
// break included.
std::string progress_hint(const funding_task_map& funding_task, int unit_id, const FundingsTableRecordUnit& entry) {
    const auto found = funding_task.find(unit_id);
    if (found == funding_task.end()) return {};
    const auto& task = found->second;
    std::string hint;
    if (task.fundings_a > 0) {
        hint += "A: " + std::to_string(entry.fundings_a) + "/" + std::to_string(task.fundings_a) + "\r\n";
    }
    if (task.fundings_b > 0) {
        hint += "B: " + std::to_string(entry.fundings_b) + "/" + std::to_string(task.fundings_b) + "\r\n";
    }
    if (task.fundings_c > 0) {
        hint += "C: " + std::to_string(entry.fundings_c) + "/" + std::to_string(task.fundings_c);
    }
    return hint;
}

std::string fundings_layout_text(const registry_view& view) { return fundings_layout_text(view->funding_task); }

std::string fundings_layout_text(const funding_task_map& funding_task) {
    auto layout = nlohmann::json::array();
    // std::map iterates by ascending key, which gives the layout its order; an empty map yields
    // "[]".
    for (const auto& [unit_id, task] : funding_task) layout.push_back(unit_id);
    return snapshot_text(layout);
}

std::string fundings_content_text(const registry_view& view) {
    return fundings_content_text(view->funding_task, view->fundings_table);
}

std::string fundings_content_text(const funding_task_map& task, const fundings_rows& rows) {
    auto content = nlohmann::json::array();
    // No rows yields "[]".
    for (const auto& row : rows) content.push_back(fundings_content_row(task, row));
    return snapshot_text(content);
}

void broadcast_fundings_of(const funding_task_map& task, const fundings_rows& rows) {
    // Both texts are built before the view is taken, so the serialization runs without it.
    const messaging::dashboard::ev_broadcast_dbd_fundings_layout layout(fundings_layout_text(task));
    const messaging::dashboard::ev_broadcast_dbd_fundings_content content(fundings_content_text(task, rows));
    {
        // The view covers only the publication and the two notifications.
        const registry_view view;
        publish_fundings(view, layout.value, content.value);
        messaging::evloop::notify(layout.raw_event());
        messaging::evloop::notify(content.raw_event());
    }
}

// Runs entirely under the caller's view, including building the texts.
void broadcast_fundings(const registry_view& view) {
    const messaging::dashboard::ev_broadcast_dbd_fundings_layout layout(fundings_layout_text(view));
    const messaging::dashboard::ev_broadcast_dbd_fundings_content content(fundings_content_text(view));
    // Published first: a browser that has received these is never sent older ones at connect.
    publish_fundings(view, layout.value, content.value);
    messaging::evloop::notify(layout.raw_event());
    messaging::evloop::notify(content.raw_event());
}

}  // namespace zelto::dashboard
