/*
 * Wraps SQLite's prepared-statement calls: the destructor finalises the handle, reset readies it
 * for reuse, named binds look up the index and forward to indexed ones, and column readers copy
 * current-row values.
 */
#include "framework/journal/statement.hpp"

#include <sqlite3.h>

namespace zelto::database {

statement::~statement() {
    if (handle_ != nullptr) sqlite3_finalize(handle_);
}

void statement::reset() {
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
}

int statement::bind(const char* name, std::int64_t value) {
    return bind(sqlite3_bind_parameter_index(handle_, name), value);
}

int statement::bind(const char* name, const std::string& text) {
    return bind(sqlite3_bind_parameter_index(handle_, name), text);
}

int statement::bind(int index, std::int64_t value) {
    // Index 0 is what sqlite3_bind_parameter_index returns for an unknown name, so it maps to
    // SQLITE_RANGE.
    if (index <= 0) return SQLITE_RANGE;
    return sqlite3_bind_int64(handle_, index, static_cast<sqlite3_int64>(value));
}

int statement::bind(int index, const std::string& text) {
    if (index <= 0) return SQLITE_RANGE;
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away after binding.
    return sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int statement::step() { return sqlite3_step(handle_); }

std::int64_t statement::column_int64(int column) const { return sqlite3_column_int64(handle_, column); }

std::string statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(handle_, column);
    if (text == nullptr) return {};
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle_, column));
    return std::string(reinterpret_cast<const char*>(text), size);
}

}  // namespace zelto::database
