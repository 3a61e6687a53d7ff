#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace zelto::database {

class statement;

// An SQLite connection for the journal. The process has one (instance()), reached through the
// static operations; tests may build their own. The connection is opened in the library's
// serialized threading mode, so any thread may use it.
//
// exec and prepare refuse to work before initialisation and while no connection is open: they
// throw std::runtime_error with NOT_INITIALISED, never calling the library on a null handle.
class db {
public:
    static const std::string NOT_INITIALISED;  // "You can't perform queries to database before initialisation"

    db() = default;
    ~db();  // closes the connection
    db(const db&) = delete;
    db& operator=(const db&) = delete;

    // The process-wide connection, built on first use; nothing is opened until the journal's
    // initialisation opens it.
    static db& instance();
    static sqlite3* ptr();
    // Marks the process-wide connection initialised; opens nothing.
    static void init();
    // Runs `sql` (one or more statements). Returns the library's result code; when that is not
    // SQLITE_OK and the library gave an error text, the text is copied into `error_text`.
    static int exec(const std::string& sql, std::string& error_text);
    static int exec(const std::string& sql);
    // Initialises the connection when it is not yet, then prepares `sql` into `*prepared`.
    // Returns the library's result code; *prepared is null when it is not SQLITE_OK.
    static int prepare(const std::string& sql, sqlite3_stmt** prepared);

    // The same operations on this connection.
    // Opens (creating when missing) the database file. Returns the library's result code and, on
    // failure, its error text; the connection then stays closed. A second open is refused.
    int open(const std::filesystem::path& file, std::string& error_text);
    sqlite3* connection() const { return handle_.load(); }
    void mark_initialized() { initialized_.store(true); }
    bool is_initialized() const { return initialized_.load(); }
    int execute(const std::string& sql, std::string& error_text);
    int prepare_statement(const std::string& sql, sqlite3_stmt** prepared);
    // A prepared statement owned by the caller, or null; `error_text` gets the reason.
    std::unique_ptr<statement> make_statement(const std::string& sql, std::string& error_text);

private:
    // The handle, or throws NOT_INITIALISED.
    sqlite3* usable_handle() const;

    std::atomic<sqlite3*> handle_{nullptr};
    std::atomic<bool> initialized_{false};
};

}  // namespace zelto::database
