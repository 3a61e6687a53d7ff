#include "framework/common/console.hpp"

#include <chrono>
#include <ctime>
#include <iostream>

#include "framework/common/commons.hpp"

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

const styles_t error_badge{BG_RED, FG_BRIGHT_WHITE};
const styles_t warning_badge{BG_YELLOW, FG_BRIGHT_WHITE};

void block_head(const std::string& where, const styles_t& badge) {
    std::cout << std::endl;
    print(" " + where + " ", badge, 1, false);
    std::cout << " " << timestamp() << ":" << std::endl;
}

void message_block(const std::string& message, const std::string& where, const styles_t& badge) {
    std::lock_guard lock(stdout_mtx);
    block_head(where, badge);
    println(message, 2);
    std::cout << std::endl;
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
    if (!where.empty()) std::cout << " in " << where;
    std::cout << " on " << timestamp() << ":" << std::endl;
    println(message, {FG_BRIGHT_WHITE}, 2);
}

}  // namespace

void style(const styles_t& styles) {
    std::cout << "\033[";
    if (styles.empty()) {
        std::cout << "0";
    } else {
        for (std::size_t i = 0; i < styles.size(); ++i) {
            if (i) std::cout << ';';
            std::cout << styles[i];
        }
    }
    std::cout << 'm';
}

void bounded_print(const std::string& text, std::uint8_t indent, std::uint8_t width, const styles_t& styles,
                   bool continue_line, bool whole_text) {
    const std::string indent_text(indent, ' ');
    std::string working = whole_text ? text : text.substr(0, width);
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
    print(timestamp(), {}, 0, false);
    println(message, {FG_BRIGHT_WHITE}, 1);
}

void error(const std::string& message, const std::string& where) { message_block(message, where, error_badge); }

void warning(const std::string& message, const std::string& where) { message_block(message, where, warning_badge); }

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
