#pragma once

#include <cstddef>
#include <string>

namespace zelto::commons {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(const std::string& text);

// `text` with every ill-formed sequence replaced by U+FFFD, so that it always serialises as JSON.
std::string repair_utf8(const std::string& text);

// `text` with control characters (C0, DEL, and C1 written in UTF-8) shown as "?", for printing a
// peer's text on the console: nothing of it can move the cursor, change colours or start a line.
std::string printable(std::string text);

// The length of the longest first part of `text` that holds at most `limit` bytes and ends at a character
// boundary (never inside a UTF-8 sequence).
std::size_t character_boundary(const std::string& text, std::size_t limit);

// How much of a peer's text a report quotes.
inline constexpr std::size_t quote_limit = 256;

// A peer's text as a report quotes it: its first `limit` bytes (cut back to a character boundary)
// made printable, followed by "... (N bytes)" with the whole text's length when it is longer. Every
// report of a peer's input quotes it through this, so none prints more of it than that.
std::string bounded_quote(const std::string& text, std::size_t limit = quote_limit);

// bounded_quote for a report's message, whose carriage returns break it into lines on the console:
// the first `line_breaks` of them stay, each line made printable; any further one shows as "?".
std::string bounded_quote_lines(const std::string& text, std::size_t limit = quote_limit, std::size_t line_breaks = 8);

}  // namespace zelto::commons
