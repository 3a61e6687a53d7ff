/*
 * Tests register_funding and the three handlers that feed the fundings table. One is a task list
 * from a browser, which replaces the task and empties the table. The others are a dump of fundings
 * from a core and a single funding report from a core. Each case changes the shared registry under
 * registry_view, then checks the table through table_summary, the file through saved() and the bus
 * through settled(). There, one publication is a "layout" text followed by a "content" text.
 * Malformed input throws and leaves the table, the file and the publications as they were. Input
 * from an unknown sender, for a unit without a task, or with a letter the task does not need is
 * dropped without a throw.
 */
#include "dashboard/fundings_table.hpp"

#include <gtest/gtest.h>

#include "framework/common/exception.hpp"
#include "tests/dashboard/fundings_fixture.hpp"

namespace {

using namespace zelto::testing::fundings;  // with the dashboard's and the test support's names

// The arguments of one register_funding call; profits left out count as 0.
struct funding {
    int unit_id;
    Letter letter;
    std::int64_t ms;
    double usd = 0.0;
    double fr = 0.0;
};

// Worked example from the first case, with task {2,0,1}. A at 1000, A at 2000 and C at 3000 fill
// row 1: 3 of 3 gives 100% and completed, profit 6, dates 1000..3000. The next A finds no row
// needing it, opens row 2 at 1 of 3, and shows 33.333.
TEST_F(FundingsTest, RegisterFundingScenarios) {
    struct Case {
        const char* name;
        std::map<int, FundingsTableRecordTask> task;
        std::vector<FundingsTableRecord> initial;
        std::vector<funding> fundings;
        std::vector<std::string> expected;
    };
    // A completed row whose unit 7 counts nothing, so a new funding cannot join it.
    auto full_row = [](int no) {
        FundingsTableRecord row(no, at(100));
        row.units[7].completed = true;
        return row;
    };
    // In "a row full for A", task {1,0,2} puts the second A in row 2. The C then goes back to row
    // 1, raising it to 2 of 3 and moving its end to 3000. The next row number is the highest plus
    // one, so 6 after rows 1, 2 and 5, not 4.
    const std::vector<Case> cases{
        {"A, A, C fill row 1; the next A opens row 2",
         {{7, {2, 0, 1}}},
         {},
         {{7, Letter::A, 1000, 1.0, 0.1},
          {7, Letter::A, 2000, 2.0, 0.2},
          {7, Letter::C, 3000, 3.0, 0.3},
          {7, Letter::A, 4000, 4.0, 0.4}},
         {"1 1000..3000 p=6 | 7:2,0,1 100.000 C usd=6 fr=0.6", "2 4000..4000 p=4 | 7:1,0,0 33.333 P usd=4 fr=0.4"}},
        {"a letter the task does not require is ignored", {{7, {2, 0, 1}}}, {}, {{7, Letter::B, 1000, 1.0}}, {}},
        {"letters other than A, B and C count nowhere",
         {{7, {1, 1, 1}}},
         {},
         {{7, Letter::D, 1000, 1.0}, {7, Letter::NONE, 1000, 1.0}},
         {}},
        {"a unit without a task is ignored", {{7, {1, 0, 0}}}, {}, {{9, Letter::A, 1000, 1.0}}, {}},
        {"task A 1: each A opens a completed row",
         {{7, {1, 0, 0}}},
         {},
         {{7, Letter::A, 1000, 1.0}, {7, Letter::A, 2000, 1.0}},
         {"1 1000..1000 p=1 | 7:1,0,0 100.000 C usd=1 fr=0", "2 2000..2000 p=1 | 7:1,0,0 100.000 C usd=1 fr=0"}},
        {"a row full for A still takes a C",
         {{7, {1, 0, 2}}},
         {},
         {{7, Letter::A, 1000}, {7, Letter::A, 2000}, {7, Letter::C, 3000}},
         {"1 1000..3000 p=0 | 7:1,0,1 66.667 P usd=0 fr=0", "2 2000..2000 p=0 | 7:1,0,0 33.333 P usd=0 fr=0"}},
        {"earlier and later fundings move the dates",
         {{7, {3, 0, 0}}},
         {},
         {{7, Letter::A, 5000}, {7, Letter::A, 3000}, {7, Letter::A, 9000}},
         {"1 3000..9000 p=0 | 7:3,0,0 100.000 C usd=0 fr=0"}},
        {"rows numbered 1, 2 and 5: the next is 6",
         {{7, {1, 0, 0}}},
         {full_row(1), full_row(2), full_row(5)},
         {{7, Letter::A, 1000}},
         {"1 100..100 p=0 | 7:0,0,0 0.000 C usd=0 fr=0", "2 100..100 p=0 | 7:0,0,0 0.000 C usd=0 fr=0",
          "5 100..100 p=0 | 7:0,0,0 0.000 C usd=0 fr=0", "6 1000..1000 p=0 | 7:1,0,0 100.000 C usd=0 fr=0"}},
        {"a new row holds every tasked unit; another unit's funding joins it",
         {{7, {1, 0, 0}}, {12, {0, 2, 0}}},
         {},
         {{7, Letter::A, 1000, 1.5, 0.01}, {12, Letter::B, 500, 2.5, 0.02}},
         {"1 500..1000 p=4 | 7:1,0,0 100.000 C usd=1.5 fr=0.01 | 12:0,1,0 50.000 P usd=2.5 fr=0.02"}},
        {"a walked row without the unit gets an entry and takes the funding",
         {{5, {1, 0, 0}}},
         {FundingsTableRecord(3, at(100))},
         {{5, Letter::A, 1000, 2.0}},
         {"3 100..1000 p=2 | 5:1,0,0 100.000 C usd=2 fr=0"}},
    };
    // The case's view closes before table_summary opens its own.
    for (const auto& c : cases) {
        {
            registry_view view;
            view->funding_task = c.task;
            view->fundings_table = c.initial;
            for (const auto& f : c.fundings) {
                register_funding(view, f.unit_id, f.letter, at(f.ms), f.usd, f.fr);
            }
        }
        EXPECT_EQ(table_summary(), c.expected) << c.name;
    }
}

// The list replaces the old task {9}. Its all-zero entry for unit 9 is dropped, so unit 9 loses
// its task. Only cores on the tasked units 7 and 12 are asked: c1, c2 and c4, but not c3 on unit 9
// or c5 on unit 0.
TEST_F(FundingsTest, ATaskListReplacesTheTaskEmptiesTheTableAndAsksEachTaskedCore) {
    add_core("c1", 7);
    add_core("c2", 7);  // shares unit 7: asked too
    add_core("c3", 9);  // no task
    add_core("c4", 12);
    add_core("c5", 0);
    {
        registry_view view;
        view->funding_task[9] = {1, 0, 0};
        view->fundings_table.push_back(FundingsTableRecord(1, at(5)));
    }
    ConsoleRecorder console;
    on_dbd_rebuild_fundings_table(record(
        570, R"([{"id":7,"a":2,"b":0,"c":1},{"id":12,"a":0,"b":0,"c":1},{"id":9,"a":0,"b":0,"c":0}])", "browser"));
    wait_files_written();
    {
        const registry_view view;
        EXPECT_EQ(view->funding_task, (std::map<int, FundingsTableRecordTask>{{7, {2, 0, 1}}, {12, {0, 0, 1}}}));
        EXPECT_TRUE(view->fundings_table.empty());
    }
    EXPECT_EQ(saved(), R"({"data":null,"task":[{"fundings_a":2,"fundings_b":0,"fundings_c":1,"unit_id":7},)"
                       R"({"fundings_a":0,"fundings_b":0,"fundings_c":1,"unit_id":12}]})");
    // Exactly one publication: the tasked unit ids, then the emptied table.
    EXPECT_EQ(settled(), (std::vector<std::string>{"layout [7,12]", "content []"}));
    // No core is connected here, so each request shows as the warning of its record, in registry order.
    const auto output = console_words(console.raw());
    // One warning for each asked core, three in all, and in the order they were added.
    EXPECT_EQ(count_of(output, "is not connected"), 3u) << output;
    const auto c1 = output.find("Instance \"c1\"");
    const auto c2 = output.find("Instance \"c2\"");
    const auto c4 = output.find("Instance \"c4\"");
    EXPECT_TRUE(c1 < c2 && c2 < c4 && c4 != std::string::npos) << output;
}

// No reset between cases: each list replaces the whole task. A later non-zero entry for a unit
// replaces the earlier one, while an all-zero entry is skipped and leaves it. Negative counts are
// kept as given.
TEST_F(FundingsTest, TaskListEntriesForTheSameUnit) {
    struct Case {
        std::string list;
        std::map<int, FundingsTableRecordTask> expected;
    };
    const std::vector<Case> cases{
        {R"([{"id":5,"a":1,"b":0,"c":0},{"id":5,"a":0,"b":2,"c":0}])", {{5, {0, 2, 0}}}},
        {R"([{"id":5,"a":1,"b":0,"c":0},{"id":5,"a":0,"b":0,"c":0}])", {{5, {1, 0, 0}}}},
        {R"([{"id":5,"a":0,"b":0,"c":0}])", {}},
        {R"([{"id":5,"a":-1,"b":0,"c":3}])", {{5, {-1, 0, 3}}}},
        {R"([{"a":0,"b":0,"c":0}])", {}},  // no task wanted: the id is not read
        {R"([])", {}},
    };
    for (const auto& c : cases) {
        on_dbd_rebuild_fundings_table(record(570, c.list, "browser"));
        const registry_view view;
        EXPECT_EQ(view->funding_task, c.expected) << c.list;
    }
}

TEST_F(FundingsTest, ABadTaskListChangesNothing) {
    // Each bad list has a valid first entry, yet nothing changes: the whole list is checked before
    // anything is replaced.
    const std::vector<std::string> lists{
        "not json",
        R"({"id":5,"a":1,"b":0,"c":0})",
        R"([{"id":5,"a":1,"b":0,"c":0},{"id":6,"a":1,"b":0}])",
        R"([{"id":5,"a":1,"b":0,"c":0},{"id":"6","a":1,"b":0,"c":0}])",
        R"([{"id":5,"a":1,"b":0,"c":0},{"id":6,"a":true,"b":0,"c":0}])",
        R"([{"id":5,"a":1,"b":0,"c":0},7])",
        R"([{"b":1}])",
    };
    {
        registry_view view;
        view->funding_task[1] = {1, 1, 1};
        view->fundings_table.push_back(FundingsTableRecord(1, at(5)));
    }
    const auto before = file_text();
    for (const auto& list : lists) {
        EXPECT_THROW(on_dbd_rebuild_fundings_table(record(570, list, "browser")), zelto::exception) << list;
        EXPECT_EQ(file_text(), before) << list;
    }
    // Nothing is saved or published for a rejected list.
    EXPECT_EQ(saved(), "<none>");
    EXPECT_TRUE(settled().empty());
}

// The dump's entries are counted one by one for unit 7, with task {2,0,1}. Order does not matter:
// the 1000 entry comes second yet sets the row's begin. The entries at 2000 and 5000 count
// nowhere, so their profits 5 and 9 do not show. A text or null profit counts as 0, giving p=1.5.
// The end is 4000, the last counted entry.
TEST_F(FundingsTest, AFundingsDumpIsCountedThenSavedAndPublishedOnce) {
    add_core("c1", 7);
    {
        registry_view view;
        view->funding_task[7] = {2, 0, 1};
    }
    on_broadcast_stats_fundings_dump(
        record(572, R"([[3000,1,1.5,0.1],[1000,3],[2000,2,5,5],[4000,1,"x",null],[5000,4,9,9]])", "c1"));
    EXPECT_EQ(table_summary(), (std::vector<std::string>{"1 1000..4000 p=1.5 | 7:2,0,1 100.000 C usd=1.5 fr=0.1"}));
    wait_files_written();
    EXPECT_EQ(saved(), file_text());
    const auto seen = settled();
    // The whole dump leads to a single publication of two texts.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "layout [7]");
    EXPECT_EQ(seen[1].rfind("content [{\"date_begin\":1000,\"date_end\":4000,", 0), 0u) << seen[1];
}

TEST_F(FundingsTest, ADumpFromNoKnownCoreIsDroppedAndABadDumpChangesNothing) {
    add_core("c1", 7);
    add_core("c0", 0);
    {
        registry_view view;
        view->funding_task[7] = {5, 5, 5};
    }
    // A sender with no registry record is dropped, and so is a core with unit 0. Neither throws,
    // and nothing is saved.
    on_broadcast_stats_fundings_dump(record(572, "[[1000,1]]", "stranger"));
    on_broadcast_stats_fundings_dump(record(572, "[[1000,1]]", "c0"));
    EXPECT_EQ(saved(), "<none>");
    // Every bad dump starts with a valid entry but must still throw with the table left empty.
    // 2147483648 is one past the largest 32-bit signed value.
    const std::vector<std::string> dumps{
        "not json",
        R"({"a":[1000,1]})",
        R"([[1000,1],5])",
        R"([[1000,1],[1000]])",
        R"([[1000,1],["1000",1]])",
        R"([[1000,1],[1000,"A"]])",
        R"([[1000,1],[-1,1]])",
        R"([[1000,1],[true,1]])",
        R"([[1000,1],[1000,true]])",
        R"([[1000,1],[-0.5e3,1]])",
        R"([[1000,1],[1000,2147483648]])",
        R"([[1000,1],[99999999999999999,1]])",
    };
    for (const auto& dump : dumps) {
        EXPECT_THROW(on_broadcast_stats_fundings_dump(record(572, dump, "c1")), zelto::exception) << dump;
    }
    EXPECT_TRUE(table_summary().empty());
    EXPECT_EQ(saved(), "<none>");
    EXPECT_TRUE(settled().empty());
}

TEST_F(FundingsTest, ADumpTimeWrittenWithAFractionIsReadAsItsWholeNumber) {
    add_core("c1", 7);
    {
        registry_view view;
        view->funding_task[7] = {2, 0, 0};
    }
    // 1700000002000.7 is cut to 1700000002000, and the letter 1.9 counts like 1. Both entries are
    // counted against the task {2,0,0}, so p=1.5+1=2.5.
    on_broadcast_stats_fundings_dump(record(572, R"([[1700000001000.0,1,1.5,0.1],[1700000002000.7,1.9,1,1]])", "c1"));
    const auto rows = table_summary();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind("1 1700000001000..1700000002000 p=2.5 | 7:2,0,0 ", 0), 0u) << rows[0];
    wait_files_written();
    EXPECT_EQ(saved(), file_text());
}

// Builds a report payload of four fields separated by the unit separator '\x1f'.
std::string report(const std::string& letter, const std::string& ms, const std::string& usd, const std::string& fr) {
    return letter + '\x1f' + ms + '\x1f' + usd + '\x1f' + fr;
}

// c1 is added twice. The later record gives unit 4, so its A counts for unit 4 at 1 of 2, or 50%.
// Unit 3 still gets an empty entry, since a new row holds every tasked unit. NaN and infinite
// profits are stored as 0.
TEST_F(FundingsTest, FundingReports) {
    struct Case {
        const char* name;
        std::string sender;
        std::string payload;
        std::vector<std::string> rows;  // the table afterwards; a report that counts nowhere changes nothing
    };
    const std::vector<Case> cases{
        {"counted for the unit of the core",
         "c1",
         report("A", "1000", "2.5", "0.01"),
         {"1 1000..1000 p=2.5 | 3:0,0,0 0.000 P usd=0 fr=0 | 4:1,0,0 50.000 P usd=2.5 fr=0.01"}},
        {"NaN and infinite profits count as 0",
         "c1",
         report("A", "1000", "nan", "inf"),
         {"1 1000..1000 p=0 | 3:0,0,0 0.000 P usd=0 fr=0 | 4:1,0,0 50.000 P usd=0 fr=0"}},
        {"a letter the task does not require", "c1", report("B", "1000", "1", "1"), {}},
        {"letter D", "c1", report("D", "1000", "1", "1"), {}},
        {"another letter text", "c1", report("x", "1000", "1", "1"), {}},
        {"a core whose unit has no task", "c9", report("A", "1000", "1", "1"), {}},
        {"a sender that is no core", "nobody", report("A", "1000", "1", "1"), {}},
        {"a core without a unit id", "c0", report("A", "1000", "1", "1"), {}},
    };
    for (const auto& c : cases) {
        reset_registry_state();
        add_core("c1", 3);
        add_core("c1", 4);  // the later record of an id gives the unit
        add_core("c9", 9);
        add_core("c0", 0);
        {
            registry_view view;
            view->funding_task[3] = {1, 0, 0};
            view->funding_task[4] = {2, 0, 0};
            save_fundings(view);  // the task, without rows, is on disk before the report
        }
        wait_files_written();
        const auto task_only = saved();
        EXPECT_EQ(task_only, file_text()) << c.name;
        // Counting what was already published lets the check below see only what the report added.
        const auto before = settled().size();
        on_broadcast_stats_funding_to_dashboard(record(575, c.payload, c.sender));
        EXPECT_EQ(table_summary(), c.rows) << c.name;
        wait_files_written();
        const auto seen = settled();
        // A counted report saves the file and publishes once. A dropped one leaves the task-only
        // file and publishes nothing.
        if (!c.rows.empty()) {
            EXPECT_EQ(saved(), file_text()) << c.name;
            ASSERT_EQ(seen.size(), before + 2) << c.name;
            EXPECT_EQ(seen[before], "layout [3,4]") << c.name;
            EXPECT_EQ(seen[before + 1].rfind("content [{\"date_begin\":1000,\"date_end\":1000,", 0), 0u)
                << seen[before + 1];
        } else {
            EXPECT_EQ(saved(), task_only) << c.name;
            EXPECT_EQ(seen.size(), before) << c.name;
        }
    }
}

TEST_F(FundingsTest, AMalformedReportOfAKnownCoreThrowsAndChangesNothing) {
    add_core("c1", 4);
    {
        registry_view view;
        view->funding_task[4] = {2, 0, 0};
    }
    // Three fields instead of four, a time or profit that is not a number, a negative time, and an
    // empty payload. Each must throw for a known core with a task.
    const std::vector<std::string> payloads{
        "A\x1f"
        "1000\x1f"
        "1",
        report("A", "x", "1", "1"), report("A", "1000", "x", "1"), report("A", "-5", "1", "1"), ""};
    for (const auto& p : payloads) {
        EXPECT_ANY_THROW(on_broadcast_stats_funding_to_dashboard(record(575, p, "c1"))) << p;
    }
    // Nothing is counted, saved or published after any of them.
    EXPECT_TRUE(table_summary().empty());
    EXPECT_EQ(saved(), "<none>");
    EXPECT_TRUE(settled().empty());
}

}  // namespace
