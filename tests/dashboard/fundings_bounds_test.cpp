// The fundings table under what a core or a browser may send: a report costs the same whatever the
// table's length (its rows are found through an index, which must count exactly as a walk over every row
// would), the table stops growing where its list to browsers would outgrow its budget, and a task list
// names at most as many units as the dashboard keeps.
#include <gtest/gtest.h>

#include <random>

#include "dashboard/fundings_view.hpp"
#include "dashboard/kept_files.hpp"
#include "dashboard/units.hpp"
#include "framework/common/exception.hpp"
#include "tests/dashboard/fundings_fixture.hpp"

namespace {

using namespace zelto::testing::fundings;
using usd = zelto::currency::Currency<zelto::currency::USD>;
using percent = zelto::currency::Currency<zelto::currency::PERCENT>;

// The table as a walk over every row counts it, without an index: what each row's unit has counted.
struct walked_table {
    struct counts {
        int a = 0, b = 0, c = 0;
        bool completed = false;
        bool operator==(const counts&) const = default;
    };
    std::map<int, FundingsTableRecordTask> task;
    std::vector<std::map<int, counts>> rows;

    void count(int unit_id, Letter letter) {
        const auto tasked = task.find(unit_id);
        if (tasked == task.end()) return;
        const auto& t = tasked->second;
        const auto required = letter == Letter::A ? t.fundings_a : letter == Letter::B ? t.fundings_b : t.fundings_c;
        if (required == 0) return;
        const auto take = [&](counts& entry) {
            (letter == Letter::A ? entry.a : letter == Letter::B ? entry.b : entry.c) += 1;
            entry.completed = entry.a == t.fundings_a && entry.b == t.fundings_b && entry.c == t.fundings_c;
        };
        for (auto& row : rows) {
            auto& entry = row[unit_id];
            const auto counted = letter == Letter::A ? entry.a : letter == Letter::B ? entry.b : entry.c;
            if (entry.completed || counted == required) continue;
            take(entry);
            return;
        }
        std::map<int, counts> row;
        for (const auto& [unit, unused] : task) row[unit] = {};
        take(row[unit_id]);
        rows.push_back(row);
    }
};

TEST_F(FundingsTest, TheIndexCountsEveryFundingWhereAWalkOverEveryRowWould) {
    std::mt19937 random(20261217);
    for (int round = 0; round < 20; ++round) {
        walked_table walked;
        walked.task = {{3, {2, 0, 1}}, {5, {1, 3, 0}}, {8, {0, 0, 2}}};
        {
            registry_view view;
            view->funding_task = walked.task;
            view->fundings_table.clear();
        }
        const int units[] = {3, 5, 8, 9};
        const Letter letters[] = {Letter::A, Letter::B, Letter::C};
        for (int i = 0; i < 300; ++i) {
            const int unit_id = units[random() % 4];
            const Letter letter = letters[random() % 3];
            walked.count(unit_id, letter);
            registry_view view;
            register_funding(view, unit_id, letter, at(1000 + i), usd(1.0), percent(0.0));
        }
        const registry_view view;
        ASSERT_EQ(view->fundings_table.size(), walked.rows.size()) << "round " << round;
        for (std::size_t r = 0; r < walked.rows.size(); ++r) {
            EXPECT_EQ(view->fundings_table[r].no, static_cast<int>(r) + 1);
            for (const auto& [unit_id, expected] : walked.rows[r]) {
                const auto& entry = view->fundings_table[r].units.at(unit_id);
                const walked_table::counts got{entry.fundings_a, entry.fundings_b, entry.fundings_c, entry.completed};
                EXPECT_EQ(got, expected) << "round " << round << ", row " << r + 1 << ", unit " << unit_id;
            }
        }
    }
}

TEST_F(FundingsTest, ADumpThatWouldOutgrowTheListStopsAtTheBudgetAndSaysSo) {
    add_core("c1", 7);
    {
        registry_view view;
        view->funding_task = {{7, {1, 0, 0}}};  // each funding of A opens a row
    }
    // Far more rows than the content list takes: one per entry.
    std::string dump = "[";
    constexpr int entries = 20'000;
    for (int i = 0; i < entries; ++i) dump += (i ? ",[" : "[") + std::to_string(1700000000000LL + i) + ",1,1.5,0.01]";
    dump += "]";
    ConsoleRecorder console;
    const auto start = std::chrono::steady_clock::now();
    on_broadcast_stats_fundings_dump(record(572, dump, "c1"));
    const auto handled = std::chrono::steady_clock::now();
    wait_files_written();
    const auto written = std::chrono::steady_clock::now();

    std::size_t rows = 0;
    std::size_t content = 0;
    {
        const registry_view view;
        rows = view->fundings_table.size();
        content = fundings_content_text(view).size();
    }
    std::printf(
        "%d entries: %zu rows, a content list of %zu bytes; handled in %lld ms, written %lld ms later\n", entries, rows,
        content, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(handled - start).count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(written - handled).count()));
    EXPECT_GT(rows, 1000u);
    EXPECT_LT(rows, static_cast<std::size_t>(entries));
    EXPECT_LE(content, FUNDINGS_LIST_BUDGET);
    EXPECT_GE(console.count("is not counted: it would need a new row"), 1u) << console.text();
    // Throttled: a few warnings, then a summary, not one per funding left out.
    EXPECT_LT(console.count("is not counted"), 20u);
    // The rows there are keep counting: a task of A 2 would, but A 1 rows are complete; the file holds
    // what the table holds.
    EXPECT_EQ(json::parse(saved())["data"].size(), rows);
}

TEST_F(FundingsTest, RowsAsManyAsTheBoundAllowsStayWithinTheBudgetWithEveryValueAtItsWidest) {
    for (const int tasked : {1, 1000}) {
        {
            registry_view view;
            view->funding_task.clear();
            for (int unit = 1; unit <= tasked; ++unit) view->funding_task[unit] = {1, 1, 1};
            view->fundings_table.clear();
            view->fundings_index = FundingsTableIndex{};
        }
        // Each A of unit 1 fills its row's A and opens a new row, until the bound refuses one.
        std::size_t rows = 0;
        for (int i = 0;; ++i) {
            registry_view view;
            register_funding(view, 1, Letter::A, at(1000 + i), usd(1.0), percent(0.0));
            if (view->fundings_table.size() == rows) break;
            rows = view->fundings_table.size();
        }
        registry_view view;
        for (auto& row : view->fundings_table) {
            row.no = std::numeric_limits<std::int32_t>::min();
            row.date_begin = row.date_end = at(9'000'000'000'000);  // the year 2255
            row.profit = -std::numeric_limits<double>::max();
            for (auto& [unit, entry] : row.units) {
                entry.completed = true;
                entry.progress = entry.profit_usd.value = entry.profit_fr.value = -std::numeric_limits<double>::max();
                entry.fundings_a = entry.fundings_b = entry.fundings_c = std::numeric_limits<std::int32_t>::min();
            }
        }
        const auto content = fundings_content_text(view).size();
        std::printf("%d tasked units: %zu rows, at their widest a content list of %zu bytes\n", tasked, rows, content);
        EXPECT_GE(rows, 1u);
        EXPECT_LE(content, FUNDINGS_LIST_BUDGET) << tasked << " tasked units";
        // The bound is not far from the budget: a row more would not fit.
        EXPECT_GT(content + content / rows, FUNDINGS_LIST_BUDGET - FUNDINGS_LIST_BUDGET / 8) << tasked;
    }
}

TEST_F(FundingsTest, ATaskListOfMoreUnitsThanTheDashboardKeepsChangesNothing) {
    {
        registry_view view;
        view->funding_task = {{7, {1, 0, 0}}};
    }
    json list = json::array();
    for (std::size_t unit = 1; unit <= UNIT_LIMIT + 1; ++unit)
        list.push_back({{"id", unit}, {"a", 1}, {"b", 0}, {"c", 0}});
    EXPECT_THROW(on_dbd_rebuild_fundings_table(record(570, list.dump(), "browser")), zelto::exception);
    list.erase(list.size() - 1);
    on_dbd_rebuild_fundings_table(record(570, list.dump(), "browser"));
    const registry_view view;
    EXPECT_EQ(view->funding_task.size(), UNIT_LIMIT);
}

}  // namespace
