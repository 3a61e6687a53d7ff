#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct sqlite3_stmt;

namespace zelto::database {

// One prepared statement with the lock that its users hold from reset to the last step, so two
// threads never interleave their bindings and steps on it. Values are always bound, never pasted
// into the statement's text.
class statement {
public:
    statement() = default;
    explicit statement(sqlite3_stmt* handle) : handle_(handle) {}
    ~statement();  // finalises the statement
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    sqlite3_stmt* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    std::mutex& mutex() { return mutex_; }

    // Resets the statement and clears its bindings.
    void reset();
    // Bind by the parameter's name (":name") or its 1-based index; return the library's result
    // code (a name the statement lacks gives SQLITE_RANGE).
    int bind(const char* name, std::int64_t value);
    int bind(const char* name, const std::string& text);
    int bind(int index, std::int64_t value);
    int bind(int index, const std::string& text);
    int step();

    // Column readers of the current row. A NULL text reads as "".
    std::int64_t column_int64(int column) const;
    std::string column_text(int column) const;

private:
    sqlite3_stmt* handle_ = nullptr;
    std::mutex mutex_;
};

}  // namespace zelto::database
