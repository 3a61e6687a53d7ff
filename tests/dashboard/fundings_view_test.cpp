/*
 * Checks the fundings view of the dashboard: the layout and content texts built from a registry
 * view, the progress hint of a unit, and the order in which a broadcast publishes the layout and
 * the content. Each text is compared whole against an expected string, except the published
 * content, whose beginning only is checked.
 */
#include "dashboard/fundings_view.hpp"

#include <gtest/gtest.h>

#include "tests/dashboard/fundings_fixture.hpp"

namespace {

using namespace zelto::testing::fundings;  // with the dashboard's and the test support's names

TEST_F(FundingsTest, GoldenLayoutAndContentTexts) {
    struct Case {
        const char* name;
        void (*fill)(registry_view&);
        std::string layout;
        std::string content;
    };
    const std::vector<Case> cases{
        {"empty", nullptr, "[]", "[]"},
        {"one row", fill_one_row, "[7]",
         R"([{"date_begin":1700000000123,"date_end":1700000000456,"id":"3D7","no":1,"profit":1.5,)"
         R"("profit_fr_7":0.25,"profit_usd_7":1.5,"progress_7":50.0,"progress_hint_7":"A: 1/2\r\nC: 0/1",)"
         R"("state_7":"Pending"}])"},
        // In byte order the keys of unit 12 come before those of unit 7.
        {"several units, letters, a completed unit and a row without units", fill_several_units, "[7,12]",
         R"([{"date_begin":1000,"date_end":2000,"id":"10","no":1,"profit":null,)"
         R"("profit_fr_12":0.0,"profit_fr_7":0.0,"profit_usd_12":0.0,"profit_usd_7":-0.5,)"
         R"("progress_12":0.0,"progress_7":100.0,"progress_hint_12":"B: 0/3\r\n","progress_hint_7":"A: 1/1\r\n",)"
         R"("state_12":"Pending","state_7":"Completed"},)"
         R"({"date_begin":0,"date_end":0,"id":"0","no":2,"profit":0.0}])"},
    };
    for (const auto& c : cases) {
        // Resets the registry state before each case, so that a case's texts come only from its
        // own fill.
        reset_registry_state();
        registry_view view;
        // A null fill leaves the view empty, which gives "[]" for both the layout and the content.
        if (c.fill) c.fill(view);
        EXPECT_EQ(fundings_layout_text(view), c.layout) << c.name;
        EXPECT_EQ(fundings_content_text(view), c.content) << c.name;
    }
}

TEST_F(FundingsTest, ProgressHints) {
    struct Case {
        FundingsTableRecordTask task;
        FundingsTableRecordUnit entry;
        std::string expected;
    };
    // Builds a unit whose A, B and C counts are set; its other fields keep their defaults.
    auto counts = [](int a, int b, int c) {
        FundingsTableRecordUnit e;
        e.fundings_a = a;
        e.fundings_b = b;
        e.fundings_c = c;
        return e;
    };
    // Each hint line reads as the unit's count over the task's, as in "A: 1/2" for a task of 2 A
    // and a count of 1; a letter whose task count is 0 gets no line.
    const std::vector<Case> cases{
        {{2, 0, 1}, counts(1, 0, 1), "A: 1/2\r\nC: 1/1"},
        {{0, 3, 0}, counts(0, 0, 0), "B: 0/3\r\n"},
        {{1, 1, 0}, counts(1, 1, 0), "A: 1/1\r\nB: 1/1\r\n"},
        {{0, 0, 0}, counts(0, 0, 0), ""},
    };
    registry_view view;
    for (const auto& c : cases) {
        // Every case writes over the same task slot 4 of the one view.
        view->funding_task[4] = c.task;
        EXPECT_EQ(progress_hint(view, 4, c.entry), c.expected);
    }
    EXPECT_EQ(progress_hint(view, 99, counts(1, 1, 1)), "");  // no task
}

TEST_F(FundingsTest, ABroadcastPublishesTheLayoutThenTheContent) {
    {
        // The view lives in its own block, so it has ended before the publications are read.
        registry_view view;
        fill_one_row(view);
        broadcast_fundings(view);
    }
    const auto seen = publications(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "layout [7]");
    // Only the start of the content is checked: its first key and the row's begin date.
    EXPECT_EQ(seen[1].rfind("content [{\"date_begin\":1700000000123,", 0), 0u) << seen[1];
}

}  // namespace
