/*
 * Holds the journal's SQLite connection: one process-wide instance built on first use, whose
 * static operations forward to the member ones, plus open, execute and prepare on any instance.
 * open installs its handle with a compare-and-swap, so when two opens race only one handle is kept
 * and the other is closed again. execute and prepare_statement reach the library only through
 * usable_handle, which throws NOT_INITIALISED until the instance is both marked initialised and
 * open.
 */
#include "framework/journal/db.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "framework/journal/statement.hpp"

namespace zelto::database {

const std::string db::NOT_INITIALISED = "You can't perform queries to database before initialisation";

db::~db() {
    // Statements still alive keep the connection until they are finalised.
    if (auto* handle = handle_.exchange(nullptr)) sqlite3_close_v2(handle);
}

db& db::instance() {
    // A function-local static: built once, on the first call from any thread, and destroyed at
    // process exit, which closes its handle.
    static db process_connection;
    return process_connection;
}

sqlite3* db::ptr() { return instance().connection(); }

void db::init() { instance().mark_initialized(); }

int db::exec(const std::string& sql, std::string& error_text) { return instance().execute(sql, error_text); }

int db::exec(const std::string& sql) {
    std::string ignored;
    return instance().execute(sql, ignored);
}

int db::prepare(const std::string& sql, sqlite3_stmt** prepared) { return instance().prepare_statement(sql, prepared); }

int db::open(const std::filesystem::path& file, std::string& error_text) {
    // Checked before touching the file, so a second open does not create or lock it.
    if (handle_.load() != nullptr) {
        error_text = "the database connection is open already";
        return SQLITE_MISUSE;
    }
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle that carries the message; without one, the
        // result code alone is turned into text.
        error_text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close_v2(handle);
        return rc;
    }
    sqlite3* expected = nullptr;
    // Another thread may have opened between the load above and here; the loser closes its own
    // handle and keeps the winner's.
    if (!handle_.compare_exchange_strong(expected, handle)) {
        sqlite3_close_v2(handle);
        error_text = "the database connection is open already";
        return SQLITE_MISUSE;
    }
    return SQLITE_OK;
}

sqlite3* db::usable_handle() const {
    auto* handle = handle_.load();
    if (!initialized_.load() || handle == nullptr) throw std::runtime_error(NOT_INITIALISED);
    return handle;
}

int db::execute(const std::string& sql, std::string& error_text) {
    auto* handle = usable_handle();
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
    // error_text is left as it was when the call succeeds or the library gave no text.
    if (rc != SQLITE_OK && message != nullptr) error_text = message;
    sqlite3_free(message);
    return rc;
}

int db::prepare_statement(const std::string& sql, sqlite3_stmt** prepared) {
    if (!initialized_.load()) mark_initialized();
    auto* handle = usable_handle();
    *prepared = nullptr;
    // The length includes the terminating NUL, so the library reads the whole string in one pass.
    return sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size() + 1), prepared, nullptr);
}

std::unique_ptr<statement> db::make_statement(const std::string& sql, std::string& error_text) {
    sqlite3_stmt* prepared = nullptr;
    const int rc = prepare_statement(sql, &prepared);
    if (rc != SQLITE_OK || prepared == nullptr) {
        // Taken from the connection, so it describes the failed prepare; a NOT_INITIALISED throw
        // from prepare_statement passes through to the caller instead.
        error_text = sqlite3_errmsg(connection());
        if (prepared != nullptr) sqlite3_finalize(prepared);
        return nullptr;
    }
    return std::make_unique<statement>(prepared);
}

}  // namespace zelto::database
