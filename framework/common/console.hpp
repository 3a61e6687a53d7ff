#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "framework/common/exception.hpp"

namespace zelto::console {

// ANSI SGR attribute codes (the text between ESC "[" and "m").
extern const std::string FG_BLACK, FG_RED, FG_GREEN, FG_YELLOW, FG_BLUE, FG_MAGENTA, FG_CYAN, FG_WHITE;
extern const std::string FG_BRIGHT_BLACK, FG_BRIGHT_RED, FG_BRIGHT_GREEN, FG_BRIGHT_YELLOW, FG_BRIGHT_BLUE,
    FG_BRIGHT_MAGENTA, FG_BRIGHT_CYAN, FG_BRIGHT_WHITE;
extern const std::string BG_BLACK, BG_RED, BG_GREEN, BG_YELLOW, BG_BLUE, BG_MAGENTA, BG_CYAN, BG_WHITE;
extern const std::string BG_BRIGHT_BLACK, BG_BRIGHT_RED, BG_BRIGHT_GREEN, BG_BRIGHT_YELLOW, BG_BRIGHT_BLUE,
    BG_BRIGHT_MAGENTA, BG_BRIGHT_CYAN, BG_BRIGHT_WHITE;

using styles_t = std::vector<std::string>;

// Serialises whole log lines and blocks across threads.
extern std::mutex stdout_mtx;

// Text engine: writes to standard output, takes no lock. Whatever a caller passes, the engine writes a
// text as a gate makes it: at most 4 KiB of it (then "... (N bytes)"), invalid UTF-8 replaced, every
// control character shown as "?" but CR, LF and CR LF, each of which continues the text on a new line
// (at most 64 of them; further ones show as "?"). Every line it writes starts with its indent, one space
// at least, so that no text can open a line that looks like one the console wrote itself.
void style(const styles_t& styles);
void bounded_print(const std::string& text, std::uint8_t indent, std::uint8_t width, const styles_t& styles,
                   bool continue_line, bool whole_text);
void print(const std::string& text, const styles_t& styles, std::uint8_t indent, bool continue_line);
void println(const std::string& text, const styles_t& styles, std::uint8_t indent);
void println(const std::string& text, std::uint8_t indent);
std::string timestamp();

// Locking writers: each holds stdout_mtx for its whole output.
void log(const std::string& message);
void error(const std::string& message, const std::string& where);
// A part of a message that the console writes in styles of its own, such as a command to type in bright
// blue. Only the program's own messages carry styles: the text of every part passes the gate like any
// other, and the console adds the styles, then a reset, around it.
struct styled_part {
    std::string text;
    styles_t styles;
};
void error(const std::vector<styled_part>& message, const std::string& where);
void error(zelto::error e, const std::string& where);
void warning(const std::string& message, const std::string& where);
void exception(const zelto::exception& e, const std::string& where);
void exception(const std::exception& e, const std::string& where);
// Reports the exception being handled, whatever its type; call it only inside a catch block.
// An object that is not an exception is reported as `unknown` says.
void current_exception(const std::string& where, const std::string& unknown = "Unknown exception");

}  // namespace zelto::console
