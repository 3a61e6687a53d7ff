/*
 * Checks how the registry's funding task and fundings table become the JSON text of
 * dashboard/fundings.json, how that text is saved through the shared file writer, and how it is
 * read back. Golden texts pin the exact output. Load cases separate input that is tolerated, where
 * a bad section becomes null or a bad unit value a default, from input that makes the whole file
 * get moved aside as "fundings.json.bad-..." with an error on the console. Further tests cover
 * leftover temporary files, a save whose rename fails and is retried, and SIGKILL during rewrites
 * in a child run of this same binary. The last two run the dashboard binary against a bad file and
 * a good file at start. Table-driven cases reset the registry between cases so no rows carry over.
 */
#include "dashboard/fundings_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>

#include "dashboard/kept_files.hpp"
#include "framework/common/clock.hpp"
#include "tests/dashboard/fundings_fixture.hpp"
#include "tests/support/browser_stand_in.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing::fundings;  // with the dashboard's and the test support's names

// Keys come out in sorted order. An empty task or table is written as null, not [], and so is a
// row without units. Dates are whole milliseconds, and a NaN profit is written as null. Doubles
// keep a fraction, as 50.0 and 0.0.
TEST_F(FundingsTest, GoldenFileTexts) {
    struct Case {
        const char* name;
        // A null fill leaves the registry empty, which gives the "empty" text.
        void (*fill)(registry_view&);
        std::string file;
    };
    const std::vector<Case> cases{
        {"empty", nullptr, R"({"data":null,"task":null})"},
        {"one row", fill_one_row,
         R"({"data":[{"date_begin":1700000000123,"date_end":1700000000456,"id":12345,"no":1,"profit":1.5,)"
         R"("units":[{"completed":0,"fundings_a":1,"fundings_b":0,"fundings_c":0,"id":7,"profit_fr":0.25,)"
         R"("profit_usd":1.5,"progress":50.0}]}],"task":[{"fundings_a":2,"fundings_b":0,"fundings_c":1,"unit_id":7}]})"},
        {"several units, letters, a completed unit and a row without units", fill_several_units,
         R"({"data":[{"date_begin":1000,"date_end":2000,"id":62,"no":1,"profit":null,"units":[)"
         R"({"completed":1,"fundings_a":1,"fundings_b":0,"fundings_c":0,"id":7,"profit_fr":0.0,"profit_usd":-0.5,"progress":100.0},)"
         R"({"completed":0,"fundings_a":0,"fundings_b":0,"fundings_c":0,"id":12,"profit_fr":0.0,"profit_usd":0.0,"progress":0.0}]},)"
         R"({"date_begin":0,"date_end":0,"id":0,"no":2,"profit":0.0,"units":null}],)"
         R"("task":[{"fundings_a":1,"fundings_b":0,"fundings_c":0,"unit_id":7},)"
         R"({"fundings_a":0,"fundings_b":3,"fundings_c":0,"unit_id":12}]})"},
    };
    for (const auto& c : cases) {
        // Without the reset, rows and tasks filled by the previous case would appear in this
        // case's text.
        reset_registry_state();
        registry_view view;
        if (c.fill) c.fill(view);
        EXPECT_EQ(fundings_file_text(view), c.file) << c.name;
    }
}

// Round-trips a table through the file, including negative unit ids, NaN values and times finer
// than a millisecond.
TEST_F(FundingsTest, SaveAndLoadKeepEveryField) {
    {
        registry_view view;
        view->funding_task[3] = {1, 2, 3};
        view->funding_task[-4] = {0, 0, 5};
        FundingsTableRecord a(1, at(1700000000123) + std::chrono::microseconds(999));
        a.date_end = at(1700000009999) + std::chrono::nanoseconds(1);
        a.profit = 12.345678;
        a.units[3] = {true, 100.0, 1.25, 0.000123, 1, 2, 3};
        // A NaN profit_fr is written as null and must come back as NaN, checked with isnan because
        // NaN never compares equal.
        a.units[-4] = {false, 33.33333333333333, -7.5, std::numeric_limits<double>::quiet_NaN(), 0, 0, 1};
        FundingsTableRecord b(7, at(5));
        b.profit = std::numeric_limits<double>::quiet_NaN();
        view->fundings_table = {a, b};
        // The view's scope ends before the test waits for the writer and reads the registry again.
        save_fundings(view);
    }
    // The file is written by the shared file writer, so the test waits for it before reading the
    // file.
    wait_files_written();
    const auto text = saved();
    EXPECT_EQ(text, file_text());
    // The row ids are not set here, so they are captured before the reset to compare with what the
    // file restores.
    const auto ids = [] {
        const registry_view view;
        return std::vector<std::string>{view->fundings_table[0].id.as_string(), view->fundings_table[1].id.as_string()};
    }();
    // Emptying the registry first means every value asserted below came from the file.
    reset_registry_state();
    load_fundings();
    registry_view view;
    auto& funding_task = view->funding_task;
    const auto& fundings_table = view->fundings_table;
    ASSERT_EQ(funding_task.size(), 2u);
    EXPECT_EQ(funding_task[3], FundingsTableRecordTask(1, 2, 3));
    EXPECT_EQ(funding_task[-4], FundingsTableRecordTask(0, 0, 5));
    ASSERT_EQ(fundings_table.size(), 2u);
    const auto& a = fundings_table[0];
    EXPECT_EQ(a.id.as_string(), ids[0]);
    EXPECT_EQ(a.no, 1);
    EXPECT_EQ(a.date_begin, at(1700000000123));  // to the millisecond
    EXPECT_EQ(a.date_end, at(1700000009999));
    // Exact equality holds because the written text parses back to the same double.
    EXPECT_EQ(a.profit.value, 12.345678);
    ASSERT_EQ(a.units.size(), 2u);
    const auto& u3 = a.units.at(3);
    EXPECT_TRUE(u3.completed);
    EXPECT_EQ(u3.progress, 100.0);
    EXPECT_EQ(u3.profit_usd.value, 1.25);
    EXPECT_EQ(u3.profit_fr.value, 0.000123);
    EXPECT_EQ(std::tie(u3.fundings_a, u3.fundings_b, u3.fundings_c), std::make_tuple(1, 2, 3));
    const auto& u4 = a.units.at(-4);
    EXPECT_FALSE(u4.completed);
    EXPECT_EQ(u4.progress, 33.33333333333333);
    EXPECT_EQ(u4.profit_usd.value, -7.5);
    EXPECT_TRUE(std::isnan(u4.profit_fr.value));
    EXPECT_EQ(u4.fundings_c, 1);
    const auto& b = fundings_table[1];
    EXPECT_EQ(b.id.as_string(), ids[1]);
    EXPECT_EQ(b.no, 7);
    EXPECT_TRUE(std::isnan(b.profit.value));
    EXPECT_TRUE(b.units.empty());
    // The reloaded registry must produce byte for byte the text that was saved.
    EXPECT_EQ(fundings_file_text(view), text);
}

// The tolerant cases show several rules. A task or data section that is not an array becomes null.
// A later task entry for the same unit wins. Unit fields that are text turn into null or 0, so
// fundings_b "1" becomes 0. Fractions are cut, so 2.9 becomes 2 and 1700000001000.9 becomes
// 1700000001000. A completed of 2 reads as 1. The strict cases move the file aside: a task count
// that is text, a missing unit id, no or completed, a negative or boolean date, or a row that is
// not an object.
TEST_F(FundingsTest, LoadingTable) {
    struct Case {
        const char* name;
        std::string file;      // "<none>": no file
        std::string expected;  // the file text of what was loaded, or "aside" for a file moved aside
    };
    const std::vector<Case> cases{
        {"no file", "<none>", R"({"data":null,"task":null})"},
        {"not an object", "[1,2]", R"({"data":null,"task":null})"},
        {"task not an array, rows loaded",
         R"({"task":{"a":1},"data":[{"no":2,"id":1,"date_begin":5,"date_end":6,"profit":1}]})",
         R"({"data":[{"date_begin":5,"date_end":6,"id":1,"no":2,"profit":1.0,"units":null}],"task":null})"},
        {"data not an array, task loaded",
         R"({"task":[{"unit_id":4,"fundings_a":1,"fundings_b":0,"fundings_c":2}],"data":"x"})",
         R"({"data":null,"task":[{"fundings_a":1,"fundings_b":0,"fundings_c":2,"unit_id":4}]})"},
        {"a later task of a unit replaces the earlier",
         R"({"task":[{"unit_id":4,"fundings_a":1,"fundings_b":0,"fundings_c":2},{"unit_id":4,"fundings_a":3,"fundings_b":3,"fundings_c":3}]})",
         R"({"data":null,"task":[{"fundings_a":3,"fundings_b":3,"fundings_c":3,"unit_id":4}]})"},
        {"missing or odd numbers in a unit",
         R"({"data":[{"no":1,"id":2,"date_begin":0,"date_end":0,"profit":"x","units":[{"id":9,"completed":2,"progress":"p","fundings_a":2.9,"fundings_b":"1"}]}]})",
         R"({"data":[{"date_begin":0,"date_end":0,"id":2,"no":1,"profit":null,"units":[{"completed":1,"fundings_a":2,"fundings_b":0,"fundings_c":0,"id":9,"profit_fr":null,"profit_usd":null,"progress":null}]}],"task":null})"},
        {"units not an array", R"({"data":[{"no":1,"id":2,"date_begin":0,"date_end":0,"profit":0,"units":{}}]})",
         R"({"data":[{"date_begin":0,"date_end":0,"id":2,"no":1,"profit":0.0,"units":null}],"task":null})"},
        {"whole times written with a fraction",
         R"({"data":[{"no":1.0,"id":2,"date_begin":1700000000000.0,"date_end":1700000001000.9,"profit":0}]})",
         R"({"data":[{"date_begin":1700000000000,"date_end":1700000001000,"id":2,"no":1,"profit":0.0,"units":null}],"task":null})"},
        {"empty file", "", "aside"},
        {"syntax error", "{\"task\":", "aside"},
        {"comments are not JSON", "/* x */ {}", "aside"},
        {"a task count that is text", R"({"task":[{"unit_id":4,"fundings_a":"1","fundings_b":0,"fundings_c":2}]})",
         "aside"},
        {"a task without a unit id", R"({"task":[{"fundings_a":1,"fundings_b":0,"fundings_c":2}]})", "aside"},
        {"a row without a number", R"({"data":[{"id":2,"date_begin":0,"date_end":0}]})", "aside"},
        {"a negative date", R"({"data":[{"no":1,"id":2,"date_begin":-1,"date_end":0}]})", "aside"},
        {"a date past the clock's range", R"({"data":[{"no":1,"id":2,"date_begin":0,"date_end":9223372036855}]})",
         "aside"},
        {"a date that is a boolean", R"({"data":[{"no":1,"id":2,"date_begin":true,"date_end":0}]})", "aside"},
        {"a unit without completed", R"({"data":[{"no":1,"id":2,"date_begin":0,"date_end":0,"units":[{"id":1}]}]})",
         "aside"},
        {"a row that is not an object", R"({"data":[5]})", "aside"},
    };
    for (const auto& c : cases) {
        reset_registry_state();
        // Each case gets a fresh folder, so aside files from earlier cases are not counted in this
        // one.
        std::filesystem::remove_all(deployment_.root() / "dashboard");
        std::filesystem::create_directories(deployment_.root() / "dashboard");
        if (c.file != "<none>") deployment_.write("dashboard/fundings.json", c.file);
        ConsoleRecorder console;
        load_fundings();
        const auto output = console_words(console.raw());
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(deployment_.root() / "dashboard")) {
            // rfind with position 0 is a starts-with test on the file name.
            if (entry.path().filename().string().rfind("fundings.json.bad-", 0) == 0) aside.push_back(entry.path());
        }
        // After a file is moved aside, the registry stays empty and exactly one aside file holds
        // the original bytes. The console names both the original path and the new one.
        if (c.expected == "aside") {
            EXPECT_EQ(file_text(), R"({"data":null,"task":null})") << c.name;
            ASSERT_EQ(aside.size(), 1u) << c.name;
            EXPECT_EQ(read_file(aside[0]), c.file) << c.name;
            EXPECT_FALSE(deployment_.exists("dashboard/fundings.json")) << c.name;
            const auto path = deployment_.root().string() + "/dashboard/fundings.json";
            EXPECT_NE(output.find("Error while parsing the file \"" + path + "\""), std::string::npos) << output;
            EXPECT_NE(output.find("It was moved aside to \"" + aside[0].string() + "\""), std::string::npos) << output;
        } else {
            EXPECT_EQ(file_text(), c.expected) << c.name;
            EXPECT_TRUE(aside.empty()) << c.name;
            // A tolerated file, even with odd values, prints nothing at all.
            EXPECT_EQ(output, "") << c.name;
        }
    }
}

// Only temporary files with the fundings file's own ".fundings.json.tmp-" prefix are removed.
// Their half-written content is never read in place of the real file.
TEST_F(FundingsTest, LoadRemovesTheTemporaryFilesOfAnInterruptedRewrite) {
    deployment_.write("dashboard/fundings.json", R"({"data":null,"task":[{"fundings_a":1,"fundings_b":0,)"
                                                 R"("fundings_c":0,"unit_id":4}]})");
    deployment_.write("dashboard/.fundings.json.tmp-Zz0099", R"({"data":)");
    deployment_.write("dashboard/.registry.json.tmp-Zz0099", "[");
    ConsoleRecorder console;
    load_fundings();
    EXPECT_FALSE(deployment_.exists("dashboard/.fundings.json.tmp-Zz0099"));
    EXPECT_TRUE(deployment_.exists("dashboard/.registry.json.tmp-Zz0099"));  // not this file's
    EXPECT_EQ(file_text(), deployment_.read("dashboard/fundings.json"));     // the file itself is read as it is
    const auto output = console.text();
    // The message names the removed file and says why it was there.
    EXPECT_NE(output.find(".fundings.json.tmp-Zz0099\", left by an interrupted rewrite of the fundings file"),
              std::string::npos)
        << output;
}

TEST_F(FundingsTest, TwoBadFilesInOneSecondAreBothKept) {
    // The clock source is pinned to one instant, so both bad files get the same time. Both survive
    // only if their aside names still differ.
    zelto::clock::set_source([] { return at(1700000000000); });
    ConsoleRecorder console;
    deployment_.write("dashboard/fundings.json", "first");
    load_fundings();
    deployment_.write("dashboard/fundings.json", "second");
    load_fundings();
    // A null source restores the real clock for later tests.
    zelto::clock::set_source(nullptr);
    std::vector<std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(deployment_.root() / "dashboard")) {
        if (entry.path().filename().string().rfind("fundings.json.bad-", 0) == 0)
            contents.push_back(read_file(entry.path()));
    }
    // Directory iteration order is unspecified, hence the sort before comparing.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

TEST_F(FundingsTest, ASaveThatCannotReplaceTheFileReportsAndLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename over it fails.
    std::filesystem::create_directories(deployment_.root() / "dashboard" / "fundings.json" / "inside");
    ConsoleRecorder console;
    {
        registry_view view;
        view->funding_task[1] = {1, 0, 0};
        save_fundings(view);
    }
    wait_files_written();
    {
        const registry_view view;
        EXPECT_EQ(view->funding_task.size(), 1u);  // memory keeps the table
    }
    EXPECT_TRUE(std::filesystem::is_directory(deployment_.root() / "dashboard" / "fundings.json" / "inside"));
    const auto output = console_words(console.raw());
    EXPECT_NE(output.find("Can't write the fundings file \"" + deployment_.root().string() +
                          "/dashboard/fundings.json\""),
              std::string::npos)
        << output;
    // Only two entries remain: configuration.json and the blocking folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(deployment_.root() / "dashboard")) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // configuration.json and the folder: no temporary file left behind

    // Once the file can be replaced, the write is tried again and succeeds, with no further change.
    const auto kept_fundings = static_cast<std::size_t>(kept::fundings);
    // The writer counts changes noted and changes written separately. Here written stays below
    // noted because the rename failed.
    EXPECT_LT(shared_file_writer().written(kept_fundings), shared_file_writer().noted(kept_fundings));
    std::filesystem::remove_all(deployment_.root() / "dashboard" / "fundings.json");
    // No new save is made. The writer retries the noted change by itself once the folder is gone,
    // within 20 s.
    EXPECT_TRUE(zelto::testing::wait_until(
        [&] { return shared_file_writer().written(kept_fundings) == shared_file_writer().noted(kept_fundings); }, 20s));
    EXPECT_NE(deployment_.read("dashboard/fundings.json").find(R"("unit_id":1)"), std::string::npos);
}

// Rewrites the fundings file in a loop for the kill test below; only that test's child process runs
// it (disabled tests are not run otherwise). Each round changes the table under a view of its own and
// waits until the file writer has written it.
TEST(FundingsFileWriter, DISABLED_RewriteInALoop) {
    // The kill test sets this variable to the deployment root with a trailing "/". Without it, the
    // test skips.
    const char* root = std::getenv("ZELTO_TEST_FUNDINGS_WRITER");
    if (root == nullptr) GTEST_SKIP() << "runs only as the kill test's child";
    zelto::commons::PATH = root;
    // The loop never ends; the parent test ends it with SIGKILL.
    for (std::int32_t round = 1;; ++round) {
        {
            registry_view view;
            // Each round writes 2000 rows whose unit 1 has fundings_a equal to the row index, so a
            // complete file ends with 1999. Row numbers and profit_usd follow the round, so each
            // rewrite changes the file text.
            view->funding_task[1] = {1000, 1000, 1000};
            auto& fundings_table = view->fundings_table;
            fundings_table.clear();
            for (int i = 0; i < 2000; ++i) {
                FundingsTableRecord row(round, at(1700000000000 + i));
                row.units[1].fundings_a = i;
                row.units[1].profit_usd = round * 0.5;
                fundings_table.push_back(row);
            }
            save_fundings(view);
        }
        wait_files_written();
    }
}

// Whether a rewrite of `file` is under way: its temporary file is there.
bool rewrite_under_way(const std::filesystem::path& file) {
    // The error_code overloads keep a missing folder or a failed step from throwing; it then
    // reports no rewrite.
    std::error_code ec;
    const auto prefix = "." + file.filename().string() + ".tmp-";
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// For each of 8 attempts, a child rewrites the file in a loop and is killed at a moment that moves
// later each time. Whatever the moment, the file must still parse to all 2000 rows.
TEST(FundingsFileKill, SigkillDuringRewritesNeverLeavesAnUnreadableFile) {
    TempDeployment deployment(without_certificates());
    const auto file = deployment.root() / "dashboard" / "fundings.json";
    auto env = deployment.environment();
    // The trailing "/" is kept in what the child assigns to PATH.
    env["ZELTO_TEST_FUNDINGS_WRITER"] = deployment.root().string() + "/";
    int killed_mid_write = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The text from before this child starts is compared below, to see when the child has
        // finished a rewrite of its own.
        const auto before = std::filesystem::exists(file) ? read_file(file) : std::string();
        // /proc/self/exe runs this same test binary again, filtered to the disabled writer loop
        // above.
        ChildProcess writer(
            "/proc/self/exe",
            {"--gtest_also_run_disabled_tests", "--gtest_filter=FundingsFileWriter.DISABLED_RewriteInALoop"}, env);
        // Let it finish at least one rewrite of its own, then kill it once its next rewrite has begun (the
        // writer spaces them), a little later into it each time.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // If the file never changes within 20 s, the test goes on and kills the child anyway.
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(file) && read_file(file) != before) break;
            std::this_thread::sleep_for(1ms);
        }
        const auto next_deadline = std::chrono::steady_clock::now() + 5s;
        while (!rewrite_under_way(file) && std::chrono::steady_clock::now() < next_deadline) {
            std::this_thread::sleep_for(100us);
        }
        // The kill is delayed by attempt × 250 µs, so from 0 to 1750 µs over the 8 attempts.
        std::this_thread::sleep_for(std::chrono::microseconds(attempt * 250));
        // A temporary file is sampled just before the signal, so the count reflects a rewrite
        // under way at that moment.
        const bool mid_write = rewrite_under_way(file);
        writer.send_signal(SIGKILL);
        // wait_exit gives no value if the child has not exited within 10 s.
        ASSERT_TRUE(writer.wait_exit(10s).has_value());
        if (mid_write) ++killed_mid_write;
        const auto text = read_file(file);
        std::map<int, FundingsTableRecordTask> task;
        std::vector<FundingsTableRecord> table;
        // read_fundings_document must accept the text. A table of fewer than 2000 rows, or a last
        // row other than 1999, would mean a partial file.
        ASSERT_NO_THROW(read_fundings_document(json::parse(text), task, table)) << "attempt " << attempt;
        ASSERT_EQ(table.size(), 2000u);
        EXPECT_EQ(table.back().units.at(1).fundings_a, 1999);
    }
    // The rewrites are spaced: the kills above are aimed at the rewrite under way.
    EXPECT_GT(killed_mid_write, 0) << "no kill found a rewrite under way";
}

TEST(FundingsFileAtStart, AMalformedFileIsMovedAsideAndTheDashboardRunsOn) {
    TempDeployment deployment;
    // The task has a unit_id but none of its three counts, so loading must fail.
    deployment.write("dashboard/fundings.json", R"({"task":[{"unit_id":1}]})");
    ChildProcess child(dashboard_binary(), {}, deployment.environment());
    // This startup line is taken as the sign that the dashboard went on running after the failed
    // load.
    ASSERT_TRUE(child.wait_for("[ipn::Server::run()::socket_thread()] Starting IOC #2", 20s)) << child.output();
    child.send_signal(SIGTERM);
    // SIGTERM must give a clean exit with code 0.
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));

    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(deployment.root() / "dashboard")) {
        if (entry.path().filename().string().rfind("fundings.json.bad-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), R"({"task":[{"unit_id":1}]})");
    EXPECT_FALSE(deployment.exists("dashboard/fundings.json"));
    const auto output = console_words(child.output());
    const auto path = deployment.root().string() + "/dashboard/fundings.json";
    EXPECT_NE(output.find("ERROR"), std::string::npos) << output;
    EXPECT_NE(output.find("Error while parsing the file \"" + path + "\""), std::string::npos) << output;
    // The error names the task's index and one missing field.
    EXPECT_NE(output.find("task 0 has no \"fundings_c\""), std::string::npos) << output;
    EXPECT_NE(output.find("It was moved aside to \"" + aside[0].string() + "\"; the fundings table starts empty"),
              std::string::npos)
        << output;
}

TEST(FundingsFileAtStart, AGoodFileIsReadAndLeftAsItIs) {
    TempDeployment deployment;
    const std::string text = R"({"data":[{"date_begin":5,"date_end":6,"id":77,"no":1,"profit":1.0,"units":null}],)"
                             R"("task":[{"fundings_a":1,"fundings_b":0,"fundings_c":0,"unit_id":4}]})";
    deployment.write("dashboard/fundings.json", text);
    ChildProcess child(dashboard_binary(), {}, deployment.environment());
    ASSERT_TRUE(child.wait_for("[ipn::Server::run()::socket_thread()] Starting IOC #2", 20s)) << child.output();
    // A browser that becomes ready is shown the loaded table.
    const std::string FS = "\x1c", US = "\x1f";
    BrowserStandIn browser("127.0.0.1", deployment.port(), deployment.certificates().ca_file());
    browser.send("@1" + FS + "5" + US + "browser" + US + "1" + US + " " + US + " ");
    ASSERT_GE(browser.wait_for_text("@2" + FS), 0);
    browser.send("@2" + FS);
    // The layout text lists the tasked unit ids, here the single unit 4 from the file.
    EXPECT_GE(browser.wait_for_text("#573" + FS + FS + "[4]" + FS), 0);
    // The loaded row reaches the browser with no units key, and with its id in the form the
    // browser view shows.
    EXPECT_GE(browser.wait_for_text("#574" + FS + FS +
                                    R"([{"date_begin":5,"date_end":6,"id":"1F","no":1,"profit":1.0}])" + FS),
              0);
    child.send_signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));
    // Reading at start leaves the file exactly as written.
    EXPECT_EQ(deployment.read("dashboard/fundings.json"), text);
    EXPECT_EQ(console_words(child.output()).find("ERROR"), std::string::npos) << child.output();
}

}  // namespace
