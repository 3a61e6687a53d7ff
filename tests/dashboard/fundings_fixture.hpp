#pragma once

// What the fundings tests share: a deployment root, empty registries, a probe of the fundings
// publications and short forms of rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "dashboard/fundings_file.hpp"
#include "dashboard/fundings_table.hpp"
#include "dashboard/kept_files.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/state.hpp"
#include "framework/common/commons.hpp"
#include "tests/dashboard/registry_fixture.hpp"
#include "tests/support/bus_probe.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/temp_deployment.hpp"

namespace zelto::testing::fundings {

using namespace zelto::dashboard;
using namespace zelto::testing;
using nlohmann::json;
using zelto::Letter;
using zelto::messaging::raw_event_ptr;
using time_point = std::chrono::system_clock::time_point;

inline time_point at(std::int64_t ms) { return time_point(std::chrono::milliseconds(ms)); }

inline raw_event_ptr record(std::int32_t topic, const std::string& payload, const std::string& sender) {
    auto r = std::make_shared<zelto::messaging::raw_event>(sender);
    r->topic = zelto::messaging::mt{topic};
    r->payload = payload;
    return r;
}

// A deployment root, empty registries, and a probe of the fundings publications.
class FundingsTest : public DeploymentRootTest {
protected:
    FundingsTest() : DeploymentRootTest(without_certificates()) {}
    void SetUp() override {
        DeploymentRootTest::SetUp();
        pipe_->subscribe(zelto::messaging::mt{573}, published_.handler("layout "));
        pipe_->subscribe(zelto::messaging::mt{574}, published_.handler("content "));
    }
    static void add_core(const std::string& id, int unit_id) {
        auto s = std::make_shared<slave>(id, "127.0.0.1", 9001, zelto::application::CORE);
        s->unit_id = unit_id;
        registry_view view;
        view->slaves.push_back(s);
    }
    static std::string file_text() {
        const registry_view view;
        return fundings_file_text(view);
    }
    std::string saved() const {
        return deployment_.exists("dashboard/fundings.json") ? deployment_.read("dashboard/fundings.json") : "<none>";
    }
    // Waits for `count` publications and returns them; a publication of a fundings table is two texts.
    std::vector<std::string> publications(std::size_t count) {
        EXPECT_TRUE(published_.wait_for_count(count)) << "fundings not published";
        return published_.seen();
    }
    // Every publication so far, after a round trip through the bus that proves nothing else is queued.
    std::vector<std::string> settled() {
        const std::string marker = "layout <marker>";
        ++markers_;
        zelto::messaging::evloop::notify(record(573, "<marker>", ""));
        auto seen = published_.seen();
        while (static_cast<int>(std::count(seen.begin(), seen.end(), marker)) < markers_) {
            if (!published_.wait_for_count(seen.size() + 1)) {
                ADD_FAILURE() << "the marker did not come back";
                break;
            }
            seen = published_.seen();
        }
        std::erase(seen, marker);
        return seen;
    }

    int markers_ = 0;
    bus::Probe published_;
    bus::RegisteredPipe pipe_;
};

// Fixes one row's id so golden texts can name it.
inline FundingsTableRecord row_with_id(int no, unsigned long id, std::int64_t begin, std::int64_t end, double profit) {
    FundingsTableRecord row(no, at(begin));
    row.date_end = at(end);
    row.id = id;
    row.profit = profit;
    return row;
}

// Sample tables for the golden texts of the file and of the browsers' view.
inline void fill_one_row(registry_view& view) {
    view->funding_task[7] = {2, 0, 1};
    auto row = row_with_id(1, 12345, 1700000000123, 1700000000456, 1.5);
    auto& e = row.units[7];
    e.fundings_a = 1;
    e.progress = 50.0;
    e.profit_usd = 1.5;
    e.profit_fr = 0.25;
    view->fundings_table.push_back(row);
}

inline void fill_several_units(registry_view& view) {
    view->funding_task[7] = {1, 0, 0};
    view->funding_task[12] = {0, 3, 0};
    auto row = row_with_id(1, 62, 1000, 2000, std::numeric_limits<double>::quiet_NaN());
    row.units[7].fundings_a = 1;
    row.units[7].completed = true;
    row.units[7].progress = 100.0;
    row.units[7].profit_usd = -0.5;
    row.units[12].fundings_b = 0;
    view->fundings_table.push_back(row);
    view->fundings_table.push_back(row_with_id(2, 0, 0, 0, 0.0));  // as a loaded file may hold it
}

// A row in short: "no dates profit | unit:a,b,c progress state ...".
inline std::string summary(const FundingsTableRecord& row) {
    char buffer[64];
    std::string text =
        std::to_string(row.no) + " " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(row.date_begin.time_since_epoch()).count()) +
        ".." +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(row.date_end.time_since_epoch()).count());
    std::snprintf(buffer, sizeof buffer, " p=%g", row.profit.value);
    text += buffer;
    for (const auto& [id, e] : row.units) {
        std::snprintf(buffer, sizeof buffer, " | %d:%d,%d,%d %.3f %s usd=%g fr=%g", id, e.fundings_a, e.fundings_b,
                      e.fundings_c, e.progress, e.completed ? "C" : "P", e.profit_usd.value, e.profit_fr.value);
        text += buffer;
    }
    return text;
}

inline std::vector<std::string> table_summary() {
    const registry_view view;
    std::vector<std::string> rows;
    for (const auto& row : view->fundings_table) rows.push_back(summary(row));
    return rows;
}

}  // namespace zelto::testing::fundings
