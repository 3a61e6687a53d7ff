// The journal: queue and worker, storing, echo and broadcast, queries, and housekeeping on its
// schedule. Journals are built per test in a temporary folder; one test uses the process's.
#include "framework/journal/journal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "framework/common/console.hpp"
#include "framework/common/paths.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/journal/db.hpp"
#include "framework/journal/statement.hpp"
#include "tests/journal/time_zone_fixture.hpp"
#include "tests/support/browser_stand_in.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::journal;
using zelto::JournalRecord;
using zelto::JournalRecordTopic;
using zelto::JournalRecordType;
using zelto::database::db;
using zelto::testing::ConsoleRecorder;
using zelto::testing::TempDeployment;
using time_point = std::chrono::system_clock::time_point;

// Every record type; a query given this set filters nothing by type.
const std::set<JournalRecordType> ALL_TYPES{JournalRecordType::MESSAGE, JournalRecordType::WARNING,
                                            JournalRecordType::ERROR, JournalRecordType::VERBOSE};
const JournalRecordTopic TOPIC_0 = JournalRecordTopic::GENERAL;
// Topics other than GENERAL are made by casting plain numbers, so the tests need no further
// enumerator names.
const JournalRecordTopic TOPIC_1 = static_cast<JournalRecordTopic>(1);
const JournalRecordTopic TOPIC_7 = static_cast<JournalRecordTopic>(7);
const std::set<JournalRecordTopic> ALL_TOPICS{TOPIC_0, TOPIC_1, TOPIC_7};

time_point ms(long long n) { return time_point{std::chrono::milliseconds{n}}; }
const time_point EVER_FROM = ms(0);
// Together with EVER_FROM, this range covers every time used in these tests.
const time_point EVER_TILL = ms(4102444800000);  // 2100

JournalRecord record(long long at_ms, const std::string& message, JournalRecordType type = JournalRecordType::MESSAGE,
                     JournalRecordTopic topic = TOPIC_0, const std::string& routine = "0",
                     const std::string& context = "", const std::string& instance_id = "") {
    JournalRecord r;
    r.timestamp = ms(at_ms);
    r.message = message;
    r.type = type;
    r.topic = topic;
    r.routine_id = zelto::uid(routine);
    r.context = context;
    r.instance_id = instance_id;
    return r;
}

// Waits until `condition` holds; false at the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    // A steady clock measures the wait, so changes to the system time cannot shorten or stretch
    // it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs `action` on another thread; true when it has returned within the deadline.
bool returns_in_time(std::function<void()> action, std::chrono::milliseconds timeout = 10s) {
    auto done = std::async(std::launch::async, std::move(action));
    return done.wait_for(timeout) == std::future_status::ready;
}

std::vector<std::string> messages_of(const std::vector<JournalRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

// The console's text with each time stamp replaced by "<TS>".
std::string masked(const std::string& output) {
    // Matches the console's time stamp form, dd.dd.dd dd:dd:dd.ddd, so that the expected output
    // does not depend on when the test runs.
    static const std::regex ts(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d)");
    return std::regex_replace(output, ts, "<TS>");
}

// A journal of its own in a temporary folder, with a connection the test can also use.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Output is captured unless ZT_SHOW_OUTPUT is set, which keeps the test log quiet by
        // default.
        if (std::getenv("ZT_SHOW_OUTPUT") == nullptr) capture.emplace();
    }

    journal& open_journal(journal::clock_source clock = {}) {
        // The journal writes through the fixture's own connection, so a test can read and change
        // the same database directly. A default-constructed clock source is passed when the test
        // gives none.
        j = std::make_unique<journal>(folder.log_dir(), std::move(clock), &connection);
        // The program and name given here decide which dated log files housekeeping treats as this
        // journal's; the housekeeping tests expect files carrying "zt-ada" and "main" to count as
        // its own.
        EXPECT_TRUE(j->open(database_file(), zelto::application::ADAPTER, "main"));
        return *j;
    }
    std::filesystem::path database_file() const { return folder.folder() / "journal.db"; }

    int stored_count() {
        std::string error_text;
        // Counts rows in the journal's table directly, with no filters. -1 stands for a count that
        // could not be read and never equals an expected count.
        const auto s = connection.make_statement("SELECT COUNT(*) FROM \"journal_v5\"", error_text);
        if (!s || s->step() != SQLITE_ROW) return -1;
        return static_cast<int>(s->column_int64(0));
    }

    // Destroying the journal here stops its worker while the connection and the temporary folder
    // still exist.
    void TearDown() override { j.reset(); }

    std::optional<ConsoleRecorder> capture;
    TempDeployment folder{TempDeployment::Options::bare()};
    db connection;  // outlives the journal
    std::unique_ptr<journal> j;
};

// ---- Markup and echo ----

TEST(JournalMarkup, WrapsTextsInTheirMarks) {
    struct Case {
        std::string got;
        std::string expected;
    };
    // Empty texts still get their marks, and marks nest by plain wrapping, with nothing escaped.
    const std::vector<Case> cases{
        {journal::decorate_entity("Order", "42"), "[=Order|42=]"},
        {journal::decorate_entity("", ""), "[=|=]"},
        {journal::decorate_symbol("BTC-USDT"), "[%BTC-USDT%]"},
        {journal::decorate_positive("12.5"), "{+12.5+}"},
        {journal::decorate_negative("5"), "{-5-}"},
        {journal::decorate_negative(journal::decorate_symbol("x")), "{-[%x%]-}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// echo_line adds "[[id]] " only when the instance id is not empty; an empty message still keeps
// the prefix with its trailing space.
TEST(JournalEcho, LinesNameTheInstanceWhenThereIsOne) {
    EXPECT_EQ(journal::echo_line(record(0, "started", JournalRecordType::MESSAGE, TOPIC_0, "0", "", "A")),
              "[[A]] started");
    EXPECT_EQ(journal::echo_line(record(0, "started")), "started");
    EXPECT_EQ(journal::echo_line(record(0, "", JournalRecordType::MESSAGE, TOPIC_0, "0", "", "A")), "[[A]] ");
}

// The expected text shows that the echo carries a time stamp, the instance prefix and the message,
// but neither the context nor the type. flush returns only after both lines have been printed.
TEST_F(JournalTest, WorkerEchoesEachRecordAsOneLogLine) {
    ConsoleRecorder out;
    auto& journal = open_journal();
    journal.add(record(1, "started", JournalRecordType::MESSAGE, TOPIC_0, "0", "ctx", "A"));
    journal.add(record(2, "stopped", JournalRecordType::ERROR));
    journal.flush();
    EXPECT_EQ(masked(out.text()), "<TS> [[A]] started\n<TS> stopped\n");
}

// ---- The process's journal ----

TEST(ProcessJournal, DropsRecordsUntilInitialisedThenStoresThem) {
    TempDeployment folder(TempDeployment::Options::bare());
    std::optional<ConsoleRecorder> capture;
    if (std::getenv("ZT_SHOW_OUTPUT") == nullptr) capture.emplace();
    const auto logs = folder.folder() / "process-logs";
    ::setenv("ZELTO_LOG_DIR", logs.c_str(), 1);
    // The log folder comes from the environment, so it has to be set and loaded before the process
    // journal is first touched.
    ASSERT_EQ(zelto::paths::load_environment_overrides(), "");

    // Before initialisation.
    try {
        // Until the journal initialises it, the process connection refuses with the same text that
        // the handle tests check.
        db::exec("SELECT 1");
        ADD_FAILURE() << "exec ran before initialisation";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "You can't perform queries to database before initialisation");
    }
    EXPECT_FALSE(journal::is_initialized());
    EXPECT_TRUE(std::filesystem::is_directory(logs)) << "the first journal call makes the log folder";
    // Before initialisation records are dropped rather than queued, so queue_size stays 0 and
    // flush_queue must return at once instead of waiting for a worker.
    journal::message("dropped", TOPIC_0, zelto::uid(0UL), "A");
    journal::write(record(1, "dropped too"));
    EXPECT_EQ(journal::instance().queue_size(), 0u);
    EXPECT_TRUE(returns_in_time([] { journal::flush_queue(); }));
    EXPECT_EQ(journal::get_record_count(EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, ""), 0);
    EXPECT_TRUE(journal::get_journal_page(0, 50, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "").empty());
    // Before initialisation, reads answer 0 and empty while remove refuses with SQLITE_MISUSE.
    EXPECT_EQ(journal::remove(EVER_FROM, EVER_TILL), SQLITE_MISUSE);

    // After.
    ASSERT_TRUE(journal::initialize(folder.folder() / "process.db", zelto::application::ADAPTER, "main"));
    EXPECT_TRUE(journal::is_initialized());
    EXPECT_EQ(db::exec("SELECT 1"), SQLITE_OK);
    const zelto::uid routine(std::string("R1"));
    journal::message("m", TOPIC_0, routine, "A");
    // The _exp variants store the same type as their plain forms; the exp flag itself is read back
    // as false.
    journal::message_exp("m-exp", TOPIC_0, routine, "A");
    journal::warning("w", TOPIC_0, routine, "A");
    journal::warning_exp("w-exp", TOPIC_0, routine, "A");
    journal::error("e", TOPIC_0, routine, "A");
    journal::verbose("v", TOPIC_0, routine, "A");
    journal::flush_queue();

    EXPECT_EQ(journal::get_record_count(EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, ""), 6);
    // The page returns records in the order the helpers were called.
    const auto page = journal::get_journal_page(0, 50, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "");
    ASSERT_EQ(page.size(), 6u);
    const std::vector<std::pair<std::string, JournalRecordType>> expected{
        {"m", JournalRecordType::MESSAGE},     {"m-exp", JournalRecordType::MESSAGE}, {"w", JournalRecordType::WARNING},
        {"w-exp", JournalRecordType::WARNING}, {"e", JournalRecordType::ERROR},       {"v", JournalRecordType::VERBOSE},
    };
    for (std::size_t i = 0; i < page.size(); ++i) {
        EXPECT_EQ(page[i].message, expected[i].first);
        EXPECT_EQ(page[i].type, expected[i].second) << page[i].message;
        EXPECT_FALSE(page[i].exp) << page[i].message << ": exp is not stored";
        EXPECT_EQ(page[i].routine_id, routine);
        EXPECT_EQ(page[i].instance_id, "A");
        EXPECT_EQ(page[i].context, "");
        EXPECT_GT(page[i].id, 0u);
    }

    // retag changes every record of that routine, all six here.
    journal::retag_records(TOPIC_7, routine);
    EXPECT_EQ(journal::get_record_count(EVER_FROM, EVER_TILL, ALL_TYPES, {TOPIC_7}, ""), 6);
    // A delete that succeeds returns SQLITE_DONE.
    EXPECT_EQ(journal::remove(EVER_FROM, EVER_TILL), SQLITE_DONE);
    EXPECT_EQ(journal::get_record_count(EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, ""), 0);

    // A second initialisation changes nothing.
    EXPECT_FALSE(journal::initialize(folder.folder() / "other.db", zelto::application::CORE, "x"));
    EXPECT_FALSE(std::filesystem::exists(folder.folder() / "other.db"));
    if (capture) {
        EXPECT_EQ(capture->count("The journal is initialised already"), 1u);
    }
}

// ---- Queue and worker ----

TEST_F(JournalTest, RecordsOfManyWritersAreAllStoredInOrderPerWriter) {
    auto& journal = open_journal();
    constexpr int writers = 8;
    constexpr int per_writer = 250;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&journal, w] {
            for (int i = 0; i < per_writer; ++i) {
                // One time for all, so the page's order is the order of storing.
                journal.add(record(1000, std::to_string(i), JournalRecordType::MESSAGE, TOPIC_0, "0", "",
                                   "w" + std::to_string(w)));
            }
        });
    }
    for (auto& t : threads) t.join();
    journal.flush();
    EXPECT_EQ(journal.queue_size(), 0u);

    // The page asks for 10 rows more than were written, so any duplicate would show up in the size
    // check.
    const auto page = journal.read_page(0, writers * per_writer + 10, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "");
    ASSERT_EQ(page.size(), static_cast<std::size_t>(writers * per_writer));
    std::map<std::string, int> next;
    std::uint64_t last_id = 0;
    for (const auto& r : page) {
        // A map entry starts at 0 for an instance seen for the first time, so each writer's
        // messages must run 0, 1, 2 and so on.
        EXPECT_EQ(r.message, std::to_string(next[r.instance_id]++)) << r.instance_id;
        EXPECT_GT(r.id, last_id);
        last_id = r.id;
    }
    for (int w = 0; w < writers; ++w) EXPECT_EQ(next["w" + std::to_string(w)], per_writer);
}

TEST_F(JournalTest, AWriterNeverWaitsForTheWorker) {
    auto& journal = open_journal();
    std::atomic<bool> written{false};
    std::thread writer;
    {
        // The worker stores the first record, then waits for the console, which this test holds.
        std::unique_lock console(zelto::console::stdout_mtx);
        journal.add(record(1, "first"));
        // Waiting until the first record is in the table shows that the worker has finished
        // storing it and is now blocked on the console lock.
        ASSERT_TRUE(eventually([&] { return stored_count() == 1; }));
        writer = std::thread([&] {
            for (int i = 0; i < 200; ++i) journal.add(record(2, "queued"));
            written = true;
        });
        EXPECT_TRUE(eventually([&] { return written.load(); }));
        // All 200 adds have returned while the worker is stuck, and only one row is stored, so add
        // only queues records.
        EXPECT_EQ(stored_count(), 1);
    }
    // The lock was released at the end of the scope, so the worker can go on; after join and flush
    // all 201 rows are there.
    writer.join();
    journal.flush();
    EXPECT_EQ(stored_count(), 201);
}

// stop handles every queued record, all 100 here, before it returns. After stop, add drops
// records, and both flush and a second stop return at once.
TEST_F(JournalTest, StopHandlesWhatIsQueuedThenDropsLaterRecords) {
    auto& journal = open_journal();
    for (int i = 0; i < 100; ++i) journal.add(record(i, "r"));
    EXPECT_TRUE(returns_in_time([&] { journal.stop(); }));
    EXPECT_EQ(stored_count(), 100);
    journal.add(record(200, "after the stop"));
    EXPECT_EQ(journal.queue_size(), 0u);
    EXPECT_TRUE(returns_in_time([&] { journal.flush(); }));
    EXPECT_TRUE(returns_in_time([&] { journal.stop(); }));
}

// Four threads interleave their adds and flushes, so each flush may also wait for other threads'
// records. Once the threads are joined, all 4 × 20 = 80 must be stored.
TEST_F(JournalTest, FlushWaitsForRecordsQueuedByOtherThreads) {
    auto& journal = open_journal();
    std::vector<std::thread> flushers;
    for (int k = 0; k < 4; ++k) {
        flushers.emplace_back([&journal, k] {
            for (int i = 0; i < 20; ++i) {
                journal.add(record(k * 100 + i, "f"));
                journal.flush();
            }
        });
    }
    for (auto& t : flushers) t.join();
    EXPECT_EQ(stored_count(), 80);
}

// ---- Failures ----

TEST_F(JournalTest, ALogFolderThatCannotBeMadeIsOneWarningAndNoException) {
    ConsoleRecorder out;
    const auto blocker = folder.folder() / "blocker";
    // A file in the place of the log folder makes creating the folder fail.
    std::ofstream(blocker) << "a file where a folder should be";
    std::unique_ptr<journal> broken;
    // The constructor must not throw; it prints a single warning block that names the constructor.
    ASSERT_NO_THROW(broken = std::make_unique<journal>(blocker / "logs", journal::clock_source{}, &connection));
    EXPECT_EQ(out.count("cannot be created"), 1u);
    EXPECT_EQ(out.count("zelto::journal::journal()"), 1u) << "one warning block";

    // The journal still works; housekeeping finds no folder and the worker goes on.
    ASSERT_TRUE(broken->open(database_file(), zelto::application::ADAPTER, "main"));
    ASSERT_NO_THROW(broken->add(record(1, "still stored")));
    broken->flush();
    EXPECT_EQ(broken->count_records(EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, ""), 1);
    broken.reset();
    // Destroying the journal adds no second warning.
    EXPECT_EQ(out.count("cannot be created"), 1u);
}

TEST_F(JournalTest, ADatabaseThatCannotBeOpenedIsOneWarningAndRecordsAreDropped) {
    ConsoleRecorder out;
    // Built with only a log folder, so it uses the default clock and connection. Opening a
    // directory fails: one warning, and the journal stays uninitialised. Like the process journal
    // before initialisation, it drops records and refuses remove with SQLITE_MISUSE.
    journal own(folder.log_dir());
    EXPECT_FALSE(own.open(folder.folder(), zelto::application::ADAPTER, "main"));  // a folder, not a file
    EXPECT_EQ(out.count("cannot be opened"), 1u);
    EXPECT_FALSE(own.initialized());
    own.add(record(1, "dropped"));
    EXPECT_EQ(own.queue_size(), 0u);
    EXPECT_EQ(own.count_records(EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, ""), 0);
    EXPECT_EQ(own.remove_records(EVER_FROM, EVER_TILL), SQLITE_MISUSE);
}

TEST_F(JournalTest, WithoutAnInsertStatementRecordsAreStillEchoed) {
    ConsoleRecorder out;
    // A table of that name but other columns: the insert cannot be prepared.
    std::string error_text;
    // The fixture connection is opened and initialised before the journal, which then uses the
    // table already in place.
    ASSERT_EQ(connection.open(database_file(), error_text), SQLITE_OK);
    connection.mark_initialized();
    ASSERT_EQ(connection.execute("CREATE TABLE \"journal_v5\" (\"other\" TEXT)", error_text), SQLITE_OK);
    // open_journal still expects open to succeed: a missing insert statement only costs storing.
    auto& journal = open_journal();
    EXPECT_EQ(out.count("The journal cannot prepare its insert statement"), 1u);
    journal.add(record(1, "echoed anyway", JournalRecordType::MESSAGE, TOPIC_0, "0", "", "A"));
    journal.add(record(2, "and this one"));
    journal.flush();
    EXPECT_EQ(out.count("[[A]] echoed anyway"), 1u);
    EXPECT_EQ(out.count("and this one"), 1u);
    // The warning comes once at open and is not repeated for each record.
    EXPECT_EQ(out.count("The journal cannot prepare its insert statement"), 1u);
    EXPECT_EQ(journal.read_page(0, 10, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "").size(), 0u);
}

TEST_F(JournalTest, AnExistingTableIsKeptAndUsed) {
    {
        auto& first = open_journal();
        first.add(record(1, "from before"));
        first.flush();
    }
    // The first journal is closed before a second journal on another connection opens the same
    // file.
    j.reset();
    db second_connection;
    journal second(folder.log_dir(), {}, &second_connection);
    ASSERT_TRUE(second.open(database_file(), zelto::application::ADAPTER, "main"));
    second.add(record(2, "from now"));
    second.flush();
    // The row stored by the first journal is still there, so an existing table is reused and not
    // recreated.
    EXPECT_EQ(messages_of(second.read_page(0, 10, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "")),
              (std::vector<std::string>{"from before", "from now"}));
}

// ---- Queries ----

class JournalQueries : public JournalTest {
protected:
    // Six records from 1000 to 5000 ms, two of them sharing 5000, so order at equal times follows
    // storing. The messages test LIKE wildcards and quoting, and one record has a context and
    // another a routine id for the search to find.
    void SetUp() override {
        JournalTest::SetUp();
        auto& journal = open_journal();
        journal.add(record(1000, "order 50% filled", JournalRecordType::MESSAGE, TOPIC_0, "Ab12"));
        journal.add(record(2000, "order 500 filled", JournalRecordType::WARNING));
        journal.add(record(3000, "abc", JournalRecordType::ERROR, TOPIC_1, "0", "ctx_1"));
        journal.add(record(4000, "a_c", JournalRecordType::VERBOSE));
        journal.add(record(5000, "'; DROP TABLE journal_v5; --"));
        journal.add(record(5000, "last"));
        journal.flush();
    }
};

// from is inclusive and till exclusive. An empty type or topic set matches nothing. The search is
// a LIKE substring over message, context and routine id. For example, "50%" becomes the pattern
// "%50%%", which matches both order messages because both contain "50". read_page and
// count_records must agree in every case.
TEST_F(JournalQueries, FiltersByTimeTypeTopicAndSearch) {
    struct Case {
        const char* name;
        long long from, till;
        std::set<JournalRecordType> types;
        std::set<JournalRecordTopic> topics;
        std::string search;
        std::vector<std::string> expected;
    };
    const std::string hostile = "'; DROP TABLE journal_v5; --";
    const std::vector<Case> cases{
        {"everything",
         0,
         10000,
         ALL_TYPES,
         ALL_TOPICS,
         "",
         {"order 50% filled", "order 500 filled", "abc", "a_c", hostile, "last"}},
        {"from is included",
         2000,
         10000,
         ALL_TYPES,
         ALL_TOPICS,
         "",
         {"order 500 filled", "abc", "a_c", hostile, "last"}},
        {"till is excluded", 0, 3000, ALL_TYPES, ALL_TOPICS, "", {"order 50% filled", "order 500 filled"}},
        {"from equal to till matches nothing", 2000, 2000, ALL_TYPES, ALL_TOPICS, "", {}},
        {"till before from matches nothing", 3000, 2000, ALL_TYPES, ALL_TOPICS, "", {}},
        {"no types match nothing", 0, 10000, {}, ALL_TOPICS, "", {}},
        {"no topics match nothing", 0, 10000, ALL_TYPES, {}, "", {}},
        {"some types",
         0,
         10000,
         {JournalRecordType::WARNING, JournalRecordType::ERROR},
         ALL_TOPICS,
         "",
         {"order 500 filled", "abc"}},
        {"one topic", 0, 10000, ALL_TYPES, {TOPIC_1}, "", {"abc"}},
        {"search is a substring", 0, 10000, ALL_TYPES, ALL_TOPICS, "filled", {"order 50% filled", "order 500 filled"}},
        {"% keeps its LIKE meaning", 0, 10000, ALL_TYPES, ALL_TOPICS, "50%", {"order 50% filled", "order 500 filled"}},
        {"_ keeps its LIKE meaning", 0, 10000, ALL_TYPES, ALL_TOPICS, "a_c", {"abc", "a_c"}},
        {"search looks at the context", 0, 10000, ALL_TYPES, ALL_TOPICS, "ctx", {"abc"}},
        {"search looks at the routine id", 0, 10000, ALL_TYPES, ALL_TOPICS, "Ab12", {"order 50% filled"}},
        {"a quote is a value, not SQL", 0, 10000, ALL_TYPES, ALL_TOPICS, hostile, {hostile}},
        {"an always-true text is a value", 0, 10000, ALL_TYPES, ALL_TOPICS, "x' OR '1'='1", {}},
        {"filters combine",
         1000,
         5000,
         {JournalRecordType::MESSAGE, JournalRecordType::VERBOSE},
         {TOPIC_0},
         "c",
         {"a_c"}},
    };
    for (const auto& c : cases) {
        // The last case keeps 1000 to 5000, excluding both records at 5000. Of MESSAGE and VERBOSE
        // in topic 0, only "a_c" contains "c".
        EXPECT_EQ(messages_of(j->read_page(0, 100, ms(c.from), ms(c.till), c.types, c.topics, c.search)), c.expected)
            << c.name;
        EXPECT_EQ(j->count_records(ms(c.from), ms(c.till), c.types, c.topics, c.search),
                  static_cast<int>(c.expected.size()))
            << c.name;
    }
    // After all the hostile searches the table still holds its six rows.
    EXPECT_EQ(stored_count(), 6) << "the table is still there";
}

TEST_F(JournalQueries, TheConditionHoldsPlaceholdersAndTheValuesApart) {
    const auto query = journal::construct_retriever_query(ms(1000), ms(2000), {JournalRecordType::WARNING},
                                                          {TOPIC_0, TOPIC_1}, "it's 50%");
    // The condition holds only placeholders; the values follow in the same order. Types and topics
    // appear as their numbers, WARNING as 1 and the topics as 0 and 1. The search is wrapped in %
    // and its quote is left as it is, since it is bound and not pasted into the SQL.
    EXPECT_EQ(query.condition,
              "\"timestamp\" >= ? AND \"timestamp\" < ? AND \"type\" IN (?) AND \"topic\" IN (?, ?)"
              " AND (\"message\" LIKE ? OR \"context\" LIKE ? OR \"routine_id\" LIKE ?)");
    using value = std::variant<std::int64_t, std::string>;
    const std::vector<value> expected{value{std::int64_t{1000}}, value{std::int64_t{2000}}, value{std::int64_t{1}},
                                      value{std::int64_t{0}},    value{std::int64_t{1}},    value{"%it's 50%%"},
                                      value{"%it's 50%%"},       value{"%it's 50%%"}};
    EXPECT_EQ(query.values, expected);
    // With empty sets the condition uses a literal 0, which is false, instead of an empty IN list;
    // an empty search adds no LIKE clause.
    EXPECT_EQ(journal::construct_retriever_query(ms(0), ms(1), {}, {}, "").condition,
              "\"timestamp\" >= ? AND \"timestamp\" < ? AND 0 AND 0");
}

TEST_F(JournalQueries, PagesSkipAndLimitInTimeOrder) {
    struct Case {
        int offset, count;
        std::vector<std::string> expected;
    };
    // A count of 0 or -1 returns nothing, and a negative offset acts as 0, so -3 with count 1
    // gives the first record.
    const std::vector<Case> cases{
        {0, 2, {"order 50% filled", "order 500 filled"}},
        {1, 2, {"order 500 filled", "abc"}},
        {4, 50, {"'; DROP TABLE journal_v5; --", "last"}},
        {6, 50, {}},
        {0, 0, {}},
        {0, -1, {}},  // never "no limit"
        {-3, 1, {"order 50% filled"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messages_of(j->read_page(c.offset, c.count, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "")),
                  c.expected)
            << "offset " << c.offset << ", count " << c.count;
    }
}

TEST_F(JournalQueries, RemoveIncludesBothEnds) {
    // Unlike reading, removal includes both ends: the range from 2000 to 2000 removes the record
    // at 2000, and 3000 to 5000 removes four records, both of those at 5000 among them.
    EXPECT_EQ(j->remove_records(ms(2000), ms(2000)), SQLITE_DONE);
    EXPECT_EQ(messages_of(j->read_page(0, 50, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "")),
              (std::vector<std::string>{"order 50% filled", "abc", "a_c", "'; DROP TABLE journal_v5; --", "last"}));
    EXPECT_EQ(j->remove_records(ms(3000), ms(5000)), SQLITE_DONE);
    EXPECT_EQ(messages_of(j->read_page(0, 50, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "")),
              (std::vector<std::string>{"order 50% filled"}));
    // A delete that matches no rows still returns SQLITE_DONE.
    EXPECT_EQ(j->remove_records(ms(6000), ms(7000)), SQLITE_DONE) << "nothing to remove is no failure";
}

TEST_F(JournalQueries, RemoveFromManyThreadsAtOnce) {
    std::vector<std::thread> removers;
    for (int k = 1; k <= 5; ++k) {
        // Five threads each remove a single time point; together they remove all six rows, two of
        // them at 5000, and every call must succeed even though they run at once.
        removers.emplace_back([this, k] { EXPECT_EQ(j->remove_records(ms(k * 1000), ms(k * 1000)), SQLITE_DONE); });
    }
    for (auto& t : removers) t.join();
    EXPECT_EQ(stored_count(), 0);
}

TEST_F(JournalTest, RetagChangesTheTopicOfOneRoutinesRecordsQueuedOrStored) {
    auto& journal = open_journal();
    journal.add(record(1, "r1 stored", JournalRecordType::MESSAGE, TOPIC_0, "R1"));
    journal.add(record(2, "r2", JournalRecordType::MESSAGE, TOPIC_0, "R2"));
    journal.flush();
    // This record is added after the flush and before the retag, yet the next read shows it under
    // the new topic, so a record still in the queue is retagged too.
    journal.add(record(3, "r1 queued", JournalRecordType::MESSAGE, TOPIC_0, "R1"));
    journal.retag(TOPIC_7, zelto::uid(std::string("R1")));
    EXPECT_EQ(messages_of(journal.read_page(0, 10, EVER_FROM, EVER_TILL, ALL_TYPES, {TOPIC_7}, "")),
              (std::vector<std::string>{"r1 stored", "r1 queued"}));
    EXPECT_EQ(messages_of(journal.read_page(0, 10, EVER_FROM, EVER_TILL, ALL_TYPES, {TOPIC_0}, "")),
              (std::vector<std::string>{"r2"}));
    journal.retag(TOPIC_1, zelto::uid(std::string("R3")));  // no records: nothing changes
    EXPECT_EQ(journal.count_records(EVER_FROM, EVER_TILL, ALL_TYPES, {TOPIC_1}, ""), 0);
    EXPECT_EQ(journal.count_records(EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, ""), 3);
}

TEST_F(JournalTest, RowsWrittenByHandWithNullsAndOddValuesAreReadSafely) {
    auto& journal = open_journal();
    std::string error_text;
    // Rows written directly into the table skip the journal's own typing. A NULL text reads as "",
    // a routine id that cannot be read becomes "0", and a type stored as text matches no type
    // filter. The skipped row is id 3, which is why the last row shows id 4.
    ASSERT_EQ(connection.execute(
                  "INSERT INTO \"journal_v5\" (\"timestamp\", \"type\", \"topic\", \"instance_id\", \"routine_id\","
                  " \"context\", \"message\") VALUES"
                  " (100, 1, 0, NULL, NULL, NULL, NULL),"
                  " (200, 2, 0, 'A', 'not an id!', 'c', 'm'),"
                  " (300, 'abc', 0, 'B', 'Zz9', NULL, 'typed as text'),"
                  " (400, 3, 0, 'C', '', '', '')",
                  error_text),
              SQLITE_OK)
        << error_text;
    // The row whose type is a text matches no type, so no page holds it.
    const auto page = journal.read_page(0, 10, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "");
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].dumpJson(0), R"(["0","1","1","0","0","100","","","","0"])");
    EXPECT_EQ(page[1].dumpJson(1), R"(["1","2","2","0","0","200","A","c","m","0"])");
    EXPECT_EQ(page[2].dumpJson(2), R"(["2","4","3","0","0","400","C","","","0"])");
    // Row 2 is the only one whose message holds "m"; the row whose type is text holds none in its
    // message and is filtered out by type in any case.
    EXPECT_EQ(journal.count_records(EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "m"), 1)
        << "a NULL message, context or routine id does not match and does not fail";
}

// ---- Broadcast ----

TEST(JournalBroadcast, EachRecordReachesAuthenticatedBrowsersAsTopic44911) {
    std::optional<ConsoleRecorder> capture;
    if (std::getenv("ZT_SHOW_OUTPUT") == nullptr) capture.emplace();
    TempDeployment deployment;
    auto configuration = std::make_shared<zelto::InstanceConfiguration>();
    zelto::ipn::Server server(zelto::application::ADAPTER, static_cast<unsigned short>(deployment.port()),
                              configuration);
    server.bind_address = "127.0.0.1";
    server.certificate_chain_file = deployment.certificates().chain_file().string();
    server.private_key_file = deployment.certificates().key_file().string();
    server.run();

    zelto::testing::BrowserStandIn browser("127.0.0.1", deployment.port(), deployment.certificates().ca_file());
    const std::string FS = "\x1c", US = "\x1f";
    browser.send("@1" + FS + "4" + US + "BrowserA" + US + "1.0" + US + " " + US + " ");
    ASSERT_GE(browser.wait_for_text("@2" + FS), 0);

    db connection;
    journal own(deployment.log_dir(), {}, &connection);
    // Passing the server to open makes the journal broadcast every added record as topic 44911,
    // carrying its dumpJson array with index -1.
    ASSERT_TRUE(own.open(deployment.folder() / "journal.db", zelto::application::ADAPTER, "main", &server));
    auto r = record(1700000000000, "started", JournalRecordType::MESSAGE, TOPIC_0, "Ab12", "", "A");
    r.exp = true;
    own.add(r);
    own.add(record(1700000000001, "bad \xFF byte", JournalRecordType::ERROR));
    // The broadcast carries the exp flag as "1", and the invalid byte is replaced only in what is
    // sent.
    EXPECT_GE(
        browser.wait_for_text("@44911" + FS + R"(["-1","0","0","0","Ab12","1700000000000","A","","started","1"])"), 0);
    EXPECT_GE(browser.wait_for_text("@44911" + FS +
                                    "[\"-1\",\"0\",\"2\",\"0\",\"0\",\"1700000000001\",\"\",\"\","
                                    "\"bad \xEF\xBF\xBD byte\",\"0\"]"),
              0);
    own.flush();
    const auto stored = own.read_page(0, 10, EVER_FROM, EVER_TILL, ALL_TYPES, ALL_TOPICS, "");
    ASSERT_EQ(stored.size(), 2u);
    // exp goes out in the broadcast but is not stored, and the message is kept with its invalid
    // byte as written.
    EXPECT_FALSE(stored[0].exp);
    EXPECT_EQ(stored[1].message, "bad \xFF byte") << "stored as written";
    // The journal is stopped before the server it broadcasts through.
    own.stop();
    server.stop();
}

TEST(JournalBroadcast, TheMessageClassCarriesTheArrayAsItsValue) {
    const journal::IPN_BroadcastJournalEvent event(std::string(R"(["-1"])"));
    EXPECT_EQ(event.get_topic(), 44911);
    EXPECT_EQ(event.get_topic(), 0xAF6F);
    // The raw event is "@", the topic number, the FS separator and then the array text exactly as
    // given.
    EXPECT_EQ(event.raw_event()->dump(), "@44911\x1c[\"-1\"]");
}

// ---- Housekeeping on the worker's schedule ----

class JournalHousekeeping : public JournalTest {
protected:
    // A fixed time zone keeps the local date of the injected clock, and with it the dates in file
    // names, stable on any machine.
    zelto::testing::FixedTimeZone zone{"Europe/Berlin"};
    // Atomic, since the worker reads it through the clock while the test moves it forward.
    std::atomic<long long> now_s{0};
    journal::clock_source clock() {
        now_s = std::chrono::system_clock::to_time_t(zelto::testing::local_time(2026, 4, 21, 12));
        return [this] { return std::chrono::system_clock::from_time_t(now_s.load()); };
    }
    std::filesystem::path old_file(const std::string& name) {
        const auto path = folder.log_dir() / name;
        std::ofstream(path) << "old\n";
        return path;
    }
    // Returns once the worker has finished the pass it was in, housekeeping included: a record
    // handled after a flush belongs to a later pass.
    void sync(journal& journal) {
        // Two rounds: the first record may be handled in the pass already running, but the second
        // can only be handled in a later pass, after that pass's housekeeping has finished.
        for (int i = 0; i < 2; ++i) {
            journal.add(record(1, "sync"));
            journal.flush();
        }
    }
};

// The first pass cleans up at once. It removes this program's file dated two days before the
// clock's day, keeps yesterday's file and keeps another program's file. After 599 seconds the next
// cleanup is not yet due; after exactly 600 seconds it is.
TEST_F(JournalHousekeeping, RunsAtTheEndOfAPassOnceEveryTenMinutes) {
    auto& journal = open_journal(clock());
    const auto first = old_file("2026-04-19_zt-ada_main.log");
    // "zt-cor" marks a file of another program, which housekeeping must leave alone.
    const auto foreign = old_file("2026-04-19_zt-cor_main.log");
    const auto yesterday = old_file("2026-04-20_zt-ada_main.log");
    sync(journal);
    EXPECT_FALSE(std::filesystem::exists(first)) << "due at once after the start";
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_TRUE(std::filesystem::exists(yesterday));

    const auto second = old_file("2026-04-18_zt-ada_main.log");
    sync(journal);
    EXPECT_TRUE(std::filesystem::exists(second)) << "not due again yet";
    now_s += 9 * 60 + 59;
    sync(journal);
    EXPECT_TRUE(std::filesystem::exists(second)) << "a second before the period";
    now_s += 1;
    sync(journal);
    EXPECT_FALSE(std::filesystem::exists(second)) << "the period has passed";
}

TEST_F(JournalHousekeeping, AnUninitialisedJournalCleansUpOnceWhenItStops) {
    // Never opened, so the journal has no program or name; its own files are the dated ones with
    // nothing between the underscores.
    auto uninitialised = std::make_unique<journal>(folder.log_dir(), clock(), &connection);
    // No program and no name: dated files whose date is followed by two underscores.
    const auto nameless = old_file("2026-04-19__.log");
    const auto named = old_file("2026-04-19_zt-ada_main.log");
    uninitialised->add(record(1, "dropped"));
    EXPECT_TRUE(std::filesystem::exists(nameless)) << "a dropped record wakes nothing";
    // Destroying the uninitialised journal runs housekeeping once: the nameless file goes and the
    // named one stays.
    uninitialised.reset();
    EXPECT_FALSE(std::filesystem::exists(nameless));
    EXPECT_TRUE(std::filesystem::exists(named));
}

}  // namespace
