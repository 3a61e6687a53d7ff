// The database handle: refusals without a connection, error texts, prepared statements.
#include "framework/journal/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "framework/journal/statement.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using zelto::database::db;
using zelto::testing::TempDeployment;

// The exact text of the runtime_error the handle throws when asked to query before initialisation
// or without an open connection; the last test checks that db::NOT_INITIALISED holds the same
// text, so the two must change together.
const std::string REFUSAL = "You can't perform queries to database before initialisation";

// The text of the runtime error that `action` throws, or "" when it throws none.
template <typename F>
std::string refusal_of(F&& action) {
    // Only std::runtime_error is caught; any other exception escapes the helper and fails the
    // test. An empty result therefore means the action returned normally.
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A default-constructed handle is neither initialised nor open, and the test expects a refusal in
// both states. A refused call must also leave its out-parameters as they were: the statement
// pointer stays nullptr and the error text stays empty.
TEST(DatabaseHandle, RefusesExecAndPrepareWithoutAConnection) {
    db connection;
    sqlite3_stmt* prepared = nullptr;
    std::string error_text;
    EXPECT_EQ(refusal_of([&] { connection.execute("SELECT 1", error_text); }), REFUSAL);
    EXPECT_FALSE(connection.is_initialized());

    // Initialised but never opened: still no call on a null handle.
    connection.mark_initialized();
    EXPECT_EQ(refusal_of([&] { connection.execute("SELECT 1", error_text); }), REFUSAL);
    EXPECT_EQ(refusal_of([&] { connection.prepare_statement("SELECT 1", &prepared); }), REFUSAL);
    EXPECT_EQ(refusal_of([&] { connection.make_statement("SELECT 1", error_text); }), REFUSAL);
    EXPECT_EQ(prepared, nullptr);
    EXPECT_EQ(connection.connection(), nullptr);
    EXPECT_TRUE(error_text.empty());
}

// Unlike execute, prepare_statement leaves the handle marked initialised even though it still
// refuses, because no connection was opened. So is_initialized() being true does not by itself
// mean that queries can run.
TEST(DatabaseHandle, PrepareInitialisesButStillNeedsAConnection) {
    db connection;
    sqlite3_stmt* prepared = nullptr;
    EXPECT_EQ(refusal_of([&] { connection.prepare_statement("SELECT 1", &prepared); }), REFUSAL);
    EXPECT_TRUE(connection.is_initialized());
}

// Opening and initialising are separate steps: a successful open is not enough for execute, which
// also needs mark_initialized.
TEST(DatabaseHandle, ExecBeforeInitialisationRefusesEvenWhenOpen) {
    TempDeployment folder(TempDeployment::Options::bare());
    db connection;
    std::string error_text;
    ASSERT_EQ(connection.open(folder.folder() / "a.db", error_text), SQLITE_OK) << error_text;
    EXPECT_EQ(refusal_of([&] { connection.execute("SELECT 1", error_text); }), REFUSAL);
    connection.mark_initialized();
    EXPECT_EQ(connection.execute("SELECT 1", error_text), SQLITE_OK);
}

// All cases run in order on one connection, so the "table exists" case depends on the first case
// having created t. The error text is written only on failure; on success it keeps whatever it
// held before.
TEST(DatabaseHandle, ExecReportsTheLibrarysErrorText) {
    TempDeployment folder(TempDeployment::Options::bare());
    db connection;
    std::string error_text;
    ASSERT_EQ(connection.open(folder.folder() / "a.db", error_text), SQLITE_OK);
    connection.mark_initialized();

    struct Case {
        const char* name;
        std::string sql;
        int code;
        std::string error_text;
    };
    const std::vector<Case> cases{
        {"success leaves the text alone", "CREATE TABLE t (x INTEGER)", SQLITE_OK, "untouched"},
        {"syntax error", "SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error"},
        {"table exists", "CREATE TABLE t (x INTEGER)", SQLITE_ERROR, "table t already exists"},
        {"missing table", "DELETE FROM nowhere", SQLITE_ERROR, "no such table: nowhere"},
    };
    for (const auto& c : cases) {
        // The text is reset before each case so that a message from an earlier case cannot pass a
        // later comparison.
        std::string text = "untouched";
        EXPECT_EQ(connection.execute(c.sql, text), c.code) << c.name;
        EXPECT_EQ(text, c.error_text) << c.name;
    }
}

// The inner scope destroys the failed handle before the second one is made. Opening a directory
// returns a failure code with the library's generic open message and leaves connection() null. A
// second open on an already open handle returns SQLITE_MISUSE with its own text and must not
// create the second file.
TEST(DatabaseHandle, OpenFailsOnAFolderAndASecondOpenIsRefused) {
    TempDeployment folder(TempDeployment::Options::bare());
    {
        db connection;
        std::string error_text;
        EXPECT_NE(connection.open(folder.folder(), error_text), SQLITE_OK);
        EXPECT_EQ(error_text, "unable to open database file");
        EXPECT_EQ(connection.connection(), nullptr);
    }
    db connection;
    std::string error_text;
    ASSERT_EQ(connection.open(folder.folder() / "a.db", error_text), SQLITE_OK);
    EXPECT_EQ(connection.open(folder.folder() / "b.db", error_text), SQLITE_MISUSE);
    EXPECT_EQ(error_text, "the database connection is open already");
    EXPECT_FALSE(std::filesystem::exists(folder.folder() / "b.db"));
}

TEST(DatabaseHandle, OpensInSerializedModeAndBindsValuesNotText) {
    TempDeployment folder(TempDeployment::Options::bare());
    db connection;
    std::string error_text;
    ASSERT_EQ(connection.open(folder.folder() / "a.db", error_text), SQLITE_OK);
    connection.mark_initialized();
    ASSERT_EQ(connection.execute("CREATE TABLE t (n INTEGER, s TEXT)", error_text), SQLITE_OK);
    EXPECT_NE(sqlite3_db_mutex(connection.connection()), nullptr);  // only serialized mode has one

    const auto insert = connection.make_statement("INSERT INTO t (n, s) VALUES (:n, :s)", error_text);
    ASSERT_TRUE(insert) << error_text;
    // The text looks like SQL, but it is bound as a value, so it must come back byte for byte and
    // the table must survive the insert.
    const std::string hostile = "x'); DROP TABLE t; --";
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly; reading it back unchanged
    // shows that the value travels as a 64-bit integer the whole way.
    EXPECT_EQ(insert->bind(":n", std::int64_t{9007199254740993}), SQLITE_OK);
    EXPECT_EQ(insert->bind(":s", hostile), SQLITE_OK);
    // An unknown parameter name yields SQLITE_RANGE, and the statement still runs with the two
    // values that were bound.
    EXPECT_EQ(insert->bind(":missing", std::int64_t{1}), SQLITE_RANGE);
    EXPECT_EQ(insert->step(), SQLITE_DONE);

    const auto select = connection.make_statement("SELECT n, s, NULL FROM t", error_text);
    ASSERT_TRUE(select);
    ASSERT_EQ(select->step(), SQLITE_ROW);
    EXPECT_EQ(select->column_int64(0), 9007199254740993);
    EXPECT_EQ(select->column_text(1), hostile);
    EXPECT_EQ(select->column_text(2), "");  // NULL reads as ""
    EXPECT_EQ(select->step(), SQLITE_DONE);

    // make_statement returns an empty result when preparing fails and puts the library's message
    // into error_text.
    EXPECT_FALSE(connection.make_statement("SELECT * FROM nowhere", error_text));
    EXPECT_EQ(error_text, "no such table: nowhere");
}

// instance() returns the same object on every call, and the static ptr() forwards to that
// instance's connection.
TEST(DatabaseHandle, ProcessConnectionStaticsForwardToTheInstance) {
    EXPECT_EQ(&db::instance(), &db::instance());
    EXPECT_EQ(db::ptr(), db::instance().connection());
    EXPECT_EQ(db::NOT_INITIALISED, REFUSAL);
}

}  // namespace
