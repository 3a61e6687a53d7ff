// Dated log files: reading their stems and removing a program's old files, with a fixed time zone.
#include "framework/journal/log_housekeeping.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "tests/journal/time_zone_fixture.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace std::chrono;
using zelto::LogFileStem;
using zelto::LogHousekeeping;
using zelto::testing::FixedTimeZone;
using zelto::testing::local_time;
using zelto::testing::TempDeployment;

// Creates the file, or empties an existing one, and writes one line so that it exists as a regular
// file.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "log\n"; }

// A stem is dated only when its first ten characters are all digits in the form YYYY-MM-DD, they
// name a real calendar day, and an underscore follows them.
TEST(LogFileStem, ReadsTheDateOnlyWhereItBelongs) {
    // When date is empty, the stem must be rejected.
    struct Case {
        std::string stem;
        std::optional<year_month_day> date;
    };
    const std::vector<Case> cases{
        {"2026-04-19_zt-ada_main", 2026y / April / 19},
        {"2026-04-19_", 2026y / April / 19},
        {"2028-02-29_x", 2028y / February / 29},
        {"0000-01-01_x", year{0} / January / 1},
        {"2026-04-19", std::nullopt},   // too short: no "_" after the date
        {"2026-04-19-", std::nullopt},  // "_" missing
        {"2026-4-19_zt-ada_main", std::nullopt},
        {"2026_04_19_x", std::nullopt},
        {"20a6-04-19_x", std::nullopt},
        {"+026-04-19_x", std::nullopt},  // a sign is not a digit
        {" 026-04-19_x", std::nullopt},
        {"2026-+4-19_x", std::nullopt},
        {"2026-13-01_x", std::nullopt},
        {"2026-00-10_x", std::nullopt},
        {"2026-04-00_x", std::nullopt},
        {"2026-04-31_x", std::nullopt},
        {"2026-02-29_x", std::nullopt},  // 2026 is no leap year
        {"", std::nullopt},
        {"notes", std::nullopt},
        {std::string("2026-04-19\0x", 12), std::nullopt},
    };
    // The message prints the stem, but the embedded NUL in the last case makes that output stop
    // early.
    for (const auto& c : cases) EXPECT_EQ(LogFileStem::date(c.stem), c.date) << "stem \"" << c.stem << "\"";
}

// A stem is its own only if it has a valid date and the text after "date_" begins with short_name,
// then "_", then name. Anything may follow, as "main_2" shows. Empty names still need both
// underscores.
TEST(LogFileStem, OwnFilesNameTheProgramAndTheInstanceAfterTheDate) {
    struct Case {
        std::string stem;
        std::string short_name;
        std::string name;
        bool own;
    };
    const std::vector<Case> cases{
        {"2026-04-19_zt-ada_main", "zt-ada", "main", true},
        {"2026-04-19_zt-ada_main_2", "zt-ada", "main", true},  // the names begin the rest
        {"2026-04-19_zt-ada_mai", "zt-ada", "main", false},
        {"2026-04-19_zt-cor_main", "zt-ada", "main", false},
        {"2026-04-19_zt-adamain", "zt-ada", "main", false},
        {"2026-04-19_zt-ada", "zt-ada", "", false},
        {"2026-04-19_zt-ada_", "zt-ada", "", true},
        {"2026-04-19__", "", "", true},  // no program and no name: the dashboard's
        {"2026-04-19__x", "", "", true},
        {"2026-04-19_zt-ada_main", "", "", false},
        {"2026-4-19_zt-ada_main", "zt-ada", "main", false},  // no date
        {"x2026-04-19_zt-ada_main", "zt-ada", "main", false},
    };
    for (const auto& c : cases) {
        // The empty-name case "2026-04-19_zt-ada_main" fails because the text after the date must
        // begin with "_" when short_name is empty.
        EXPECT_EQ(LogFileStem::is_own(c.stem, c.short_name, c.name), c.own)
            << c.stem << " / " << c.short_name << " / " << c.name;
    }
}

// Members start in the order they are declared. The zone is fixed first, and logs must follow
// folder because it is read from folder.
class LogHousekeepingTest : public ::testing::Test {
protected:
    FixedTimeZone zone{"Europe/Berlin"};
    TempDeployment folder{TempDeployment::Options::bare()};
    std::filesystem::path logs = folder.log_dir();
};

// With now at noon on 21 April and a retention of one day, the cutoff is local midnight of 20
// April. Files of 20 and 21 April stay, and this program's files of 19 April and earlier are
// removed.
TEST_F(LogHousekeepingTest, RemovesOnlyThisProgramsFilesOlderThanYesterdayAndSkipsEverythingElse) {
    struct Entry {
        std::string name;
        bool kept;
        const char* why;
    };
    // The entries in the names "x.log.gz" and "..._main" show that the stem is the name with only
    // its last extension dropped. So "2026-04-19_zt-ada_main.log" still begins with the program
    // and instance.
    const std::vector<Entry> entries{
        {"2026-04-21_zt-ada_main.log", true, "today"},
        {"2026-04-20_zt-ada_main.log", true, "yesterday"},
        {"2026-04-19_zt-ada_main.log", false, "the day before yesterday"},
        {"2026-04-19_zt-ada_main_2.log", false, "a second file of the day"},
        {"2026-04-19_zt-ada_main.log.gz", false, "only the last extension is dropped"},
        {"2026-04-18_zt-ada_main", false, "no extension"},
        {"2025-12-31_zt-ada_main.log", false, "last year"},
        {"2026-04-19_zt-cor_main.log", true, "another program"},
        {"2026-04-19_zt-ada_other.log", true, "another instance"},
        {"2026-04-19__.log", true, "no program name"},
        {"!foreign.txt", true, "a foreign file that sorts first"},
        {"0000-foreign.txt", true, "a foreign name that begins with digits"},
        {"2026-4-17_zt-ada_main.log", true, "no date where it belongs"},
        {"2026-04-31_zt-ada_main.log", true, "a day that does not exist"},
        {"zzz-foreign.txt", true, "a foreign file that sorts last"},
    };
    for (const auto& e : entries) touch(logs / e.name);
    // This directory has a dated, own-looking name, so it shows that only regular files are
    // candidates.
    std::filesystem::create_directory(logs / "2026-04-17_zt-ada_main.d");

    const auto removed = LogHousekeeping::run(logs, local_time(2026, 4, 21, 12, 0), "zt-ada", "main", days{1});

    std::size_t expected_removed = 0;
    for (const auto& e : entries) {
        EXPECT_EQ(std::filesystem::exists(logs / e.name), e.kept) << e.name << ": " << e.why;
        if (!e.kept) ++expected_removed;
    }
    EXPECT_TRUE(std::filesystem::is_directory(logs / "2026-04-17_zt-ada_main.d")) << "a folder is never removed";
    // The return value counts only removed files, here six.
    EXPECT_EQ(removed, expected_removed);
}

// The cutoff comes from the local calendar date minus the retention. It is not now minus 24 hours.
TEST_F(LogHousekeepingTest, YesterdayStaysByTheLocalCalendarAlsoAcrossDaylightSavingChanges) {
    struct Case {
        const char* name;
        system_clock::time_point now;
        std::string file_date;
        bool kept;
    };
    // On 30 March at 00:30, a naive now minus 24 hours lands on 28 March at 23:30 local time and
    // would keep 28 March. Subtracting the calendar day gives 29 March and removes it. In the
    // 00:30 case on 21 April, the UTC date is 20 April, which would keep 19 April. The local date
    // is 21 April, which removes it.
    const std::vector<Case> cases{
        {"21 April, noon: 20 April stays", local_time(2026, 4, 21, 12), "2026-04-20", true},
        {"21 April, noon: 19 April goes", local_time(2026, 4, 21, 12), "2026-04-19", false},
        {"at local midnight the day has turned", local_time(2026, 4, 21, 0, 0, 0), "2026-04-19", false},
        {"a second before midnight it has not", local_time(2026, 4, 20, 23, 59, 59), "2026-04-19", true},
        {"local date, not UTC (00:30 in Berlin is 22:30 UTC the day before)", local_time(2026, 4, 21, 0, 30),
         "2026-04-19", false},
        {"after the 23-hour day of 29 March, 29 March stays", local_time(2026, 3, 30, 0, 30), "2026-03-29", true},
        {"after the 23-hour day of 29 March, 28 March goes", local_time(2026, 3, 30, 0, 30), "2026-03-28", false},
        {"after the 25-hour day of 25 October, 25 October stays", local_time(2026, 10, 26, 0, 30), "2026-10-25", true},
        {"after the 25-hour day of 25 October, 24 October goes", local_time(2026, 10, 26, 0, 30), "2026-10-24", false},
        {"on the 25-hour day itself", local_time(2026, 10, 25, 23, 30), "2026-10-24", true},
        {"over the new year", local_time(2027, 1, 1, 9), "2026-12-31", true},
        {"over the new year, two days back", local_time(2027, 1, 1, 9), "2026-12-30", false},
    };
    // Every case shares one folder, so each file is removed afterwards to keep the cases
    // independent.
    for (const auto& c : cases) {
        const auto file = logs / (c.file_date + "_zt-ada_main.log");
        touch(file);
        LogHousekeeping::run(logs, c.now, "zt-ada", "main", days{1});
        EXPECT_EQ(std::filesystem::exists(file), c.kept) << c.name;
        std::filesystem::remove(file);
    }
}

// With a retention of three days, 21 April minus three gives 18 April. That file stays and 17
// April goes, so the count is 1.
TEST_F(LogHousekeepingTest, ALongerRetentionKeepsMoreDays) {
    touch(logs / "2026-04-18_zt-ada_main.log");
    touch(logs / "2026-04-17_zt-ada_main.log");
    EXPECT_EQ(LogHousekeeping::run(logs, local_time(2026, 4, 21, 12), "zt-ada", "main", days{3}), 1u);
    EXPECT_TRUE(std::filesystem::exists(logs / "2026-04-18_zt-ada_main.log"));
    EXPECT_FALSE(std::filesystem::exists(logs / "2026-04-17_zt-ada_main.log"));
}

// Neither a missing path nor a path that is a plain file throws. Each returns 0, and the plain
// file itself is left in place.
TEST_F(LogHousekeepingTest, AMissingFolderOrAFileInPlaceOfItEndsThePassQuietly) {
    EXPECT_EQ(LogHousekeeping::run(logs / "missing", local_time(2026, 4, 21, 12), "zt-ada", "main", days{1}), 0u);
    touch(logs / "plain-file");
    EXPECT_EQ(LogHousekeeping::run(logs / "plain-file", local_time(2026, 4, 21, 12), "zt-ada", "main", days{1}), 0u);
    EXPECT_TRUE(std::filesystem::exists(logs / "plain-file"));
}

TEST_F(LogHousekeepingTest, LocalMidnightFollowsTheZonesRules) {
    // Berlin is UTC+1 in winter and UTC+2 in summer.
    EXPECT_EQ(LogHousekeeping::local_midnight(2026y / January / 15), sys_days{2026y / January / 14} + hours{23});
    EXPECT_EQ(LogHousekeeping::local_midnight(2026y / July / 15), sys_days{2026y / July / 14} + hours{22});
    // A date that does not exist has no midnight and gives an empty result.
    EXPECT_EQ(LogHousekeeping::local_midnight(2026y / February / 30), std::nullopt);
    // At 00:30 on 26 October, one day back is 25 October. Summer time still applies at its
    // midnight, so the result is 22:00 UTC on 24 October.
    EXPECT_EQ(LogHousekeeping::cutoff(local_time(2026, 10, 26, 0, 30), days{1}),
              sys_days{2026y / October / 24} + hours{22});
}

}  // namespace
