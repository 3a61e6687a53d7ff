#include "framework/common/console.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>

#include "framework/common/commons.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::console {

const std::string FG_BLACK = "30", FG_RED = "31", FG_GREEN = "32", FG_YELLOW = "33", FG_BLUE = "34", FG_MAGENTA = "35",
                  FG_CYAN = "36", FG_WHITE = "37";
const std::string FG_BRIGHT_BLACK = "90", FG_BRIGHT_RED = "91", FG_BRIGHT_GREEN = "92", FG_BRIGHT_YELLOW = "93",
                  FG_BRIGHT_BLUE = "94", FG_BRIGHT_MAGENTA = "95", FG_BRIGHT_CYAN = "96", FG_BRIGHT_WHITE = "97";
const std::string BG_BLACK = "40", BG_RED = "41", BG_GREEN = "42", BG_YELLOW = "43", BG_BLUE = "44", BG_MAGENTA = "45",
                  BG_CYAN = "46", BG_WHITE = "47";
const std::string BG_BRIGHT_BLACK = "100", BG_BRIGHT_RED = "101", BG_BRIGHT_GREEN = "102", BG_BRIGHT_YELLOW = "103",
                  BG_BRIGHT_BLUE = "104", BG_BRIGHT_MAGENTA = "105", BG_BRIGHT_CYAN = "106", BG_BRIGHT_WHITE = "107";

std::mutex stdout_mtx;

namespace {

// The console's gate. Whoever calls, each field of a line or block (a message, a badge, an input
// text, a trace entry) is written as gated() makes it, so nothing a peer sent can move the cursor,
// change colours, set a window title, or start a line that looks like one the console wrote itself:
// - at most FIELD_LIMIT bytes of it, cut at a character boundary and followed by "... (N bytes)";
// - invalid UTF-8 replaced (U+FFFD), and every control character (C0, DEL, C1) shown as "?", but the
//   line breaks: CR, LF and CR LF each become one break, which the text engine continues on a new line
//   at the field's indent (at least one space), and beyond LINE_BREAK_LIMIT breaks they show as "?".
// The console's own style sequences and line ends are added after the gate.
constexpr std::size_t FIELD_LIMIT = 4096;
constexpr std::size_t LINE_BREAK_LIMIT = 64;

enum class breaks { kept, shown };

std::string gated(const std::string& text, breaks line_breaks = breaks::kept) {
    const auto kept = commons::character_boundary(text, FIELD_LIMIT);
    const std::string field = commons::repair_utf8(kept < text.size() ? text.substr(0, kept) : text);
    std::string out;
    std::size_t breaks_left = line_breaks == breaks::kept ? LINE_BREAK_LIMIT : 0;
    for (std::size_t start = 0;;) {
        const auto at = field.find_first_of("\r\n", start);
        if (at == std::string::npos || breaks_left == 0) {
            out += commons::printable(field.substr(start));
            break;
        }
        out += commons::printable(field.substr(start, at - start)) + '\r';
        --breaks_left;
        start = at + (field.compare(at, 2, "\r\n") == 0 ? 2 : 1);
    }
    if (kept < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// The text engine proper, for a text that has passed the gate.
void write_gated(std::string working, std::uint8_t indent, std::uint8_t width, const styles_t& styles,
                 bool continue_line) {
    // Every line the text engine writes starts with one space at least: only the console itself writes
    // at the start of a line (a log line's time stamp, a block's head).
    const std::string indent_text(std::max<std::uint8_t>(indent, 1), ' ');
    std::size_t column = 0;

    if (!continue_line) std::cout << indent_text;
    style(styles);

    while (!working.empty()) {
        std::string line;
        const auto cr = working.find('\r');
        if (cr == std::string::npos) {
            line = std::move(working);
            working.clear();
        } else {
            line = working.substr(0, cr);
            working.erase(0, cr + 1);
        }

        std::size_t pos = 0;
        while (pos < line.size()) {
            const auto space = line.find(' ', pos);
            const auto end = space == std::string::npos ? line.size() : space + 1;
            const std::string word = line.substr(pos, end - pos);
            pos = end;
            const auto visible = commons::rtrims(word).size();
            if (column + visible > width) {
                std::cout << std::endl << indent_text;
                column = 0;
            }
            std::cout << word;
            column += word.size();
        }

        if (!working.empty()) {
            style({});
            std::cout << std::endl << indent_text;
            style(styles);
            column = 0;
        }
    }
    style({});
}

const styles_t error_badge{BG_RED, FG_BRIGHT_WHITE};
const styles_t warning_badge{BG_YELLOW, FG_BRIGHT_WHITE};

void block_head(const std::string& where, const styles_t& badge) {
    std::cout << std::endl;
    write_gated(" " + gated(where, breaks::shown) + " ", 1, 96, badge, false);
    std::cout << " " << timestamp() << ":" << std::endl;
}

// A block of `message`, which has passed the gate.
void message_block(const std::string& message, const std::string& where, const styles_t& badge) {
    std::lock_guard lock(stdout_mtx);
    block_head(where, badge);
    write_gated(message, 2, 96, {}, false);
    std::cout << std::endl << std::endl;
}

std::string style_text(const styles_t& styles) {
    std::string text = "\033[";
    if (styles.empty()) {
        text += "0";
    } else {
        for (std::size_t i = 0; i < styles.size(); ++i) {
            if (i) text += ';';
            text += styles[i];
        }
    }
    return text + 'm';
}

void print_trace(const std::vector<std::string>& trace) {
    println("STACKTRACE:", 1);
    for (const auto& entry : trace) println(entry, 2);
    std::cout << std::endl;
}

// Head and message of the unhandled-exception block, shared by both overloads.
void exception_head(const std::string& message, const std::string& where) {
    std::cout << std::endl;
    print(" UNHANDLED EXCEPTION ", error_badge, 1, false);
    if (!where.empty()) std::cout << " in " << gated(where, breaks::shown);
    std::cout << " on " << timestamp() << ":" << std::endl;
    println(message, {FG_BRIGHT_WHITE}, 2);
}

}  // namespace

void style(const styles_t& styles) { std::cout << style_text(styles); }

void bounded_print(const std::string& text, std::uint8_t indent, std::uint8_t width, const styles_t& styles,
                   bool continue_line, bool whole_text) {
    write_gated(gated(whole_text ? text : text.substr(0, width)), indent, width, styles, continue_line);
}

void print(const std::string& text, const styles_t& styles, std::uint8_t indent, bool continue_line) {
    bounded_print(text, indent, 96, styles, continue_line, true);
}

void println(const std::string& text, const styles_t& styles, std::uint8_t indent) {
    bounded_print(text, indent, 96, styles, false, true);
    std::cout << std::endl;
}

void println(const std::string& text, std::uint8_t indent) { println(text, styles_t{}, indent); }

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = seconds.count();
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    const auto n = std::strftime(buffer, sizeof buffer, "%d.%m.%y %T", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
    return std::string(buffer, n) + ms;
}

void log(const std::string& message) {
    std::lock_guard lock(stdout_mtx);
    // The time stamp opens the line, so it is written here and not through the text engine.
    style({});
    std::cout << timestamp();
    style({});
    println(message, {FG_BRIGHT_WHITE}, 1);
}

void error(const std::string& message, const std::string& where) { message_block(gated(message), where, error_badge); }

void error(const std::vector<styled_part>& message, const std::string& where) {
    std::string text;
    for (const auto& part : message) {
        text += part.styles.empty() ? gated(part.text) : style_text(part.styles) + gated(part.text) + style_text({});
    }
    message_block(text, where, error_badge);
}

void warning(const std::string& message, const std::string& where) {
    message_block(gated(message), where, warning_badge);
}

void error(zelto::error e, const std::string& where) {
    std::lock_guard lock(stdout_mtx);
    block_head(where, error_badge);
    println(e.what(), {FG_BRIGHT_WHITE}, 2);
    std::cout << std::endl;
    if (!e.trace.empty()) print_trace(e.trace);
}

void exception(const zelto::exception& e, const std::string& where) {
    std::lock_guard lock(stdout_mtx);
    exception_head(e.what(), where);
    if (!e.input_text.empty()) {
        std::cout << std::endl;
        println("ORIGINAL MESSAGE:", 1);
        println(e.input_text, 2);
    }
    std::cout << std::endl;
    print_trace(e.trace);
}

void exception(const std::exception& e, const std::string& where) {
    std::lock_guard lock(stdout_mtx);
    exception_head(e.what(), where);
    std::cout << std::endl;
}

void current_exception(const std::string& where, const std::string& unknown) {
    try {
        throw;
    } catch (const zelto::exception& e) {
        exception(e, where);
    } catch (const std::exception& e) {
        exception(e, where);
    } catch (...) {
        exception(zelto::exception(unknown, ""), where);
    }
}

}  // namespace zelto::console
