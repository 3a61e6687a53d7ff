#pragma once

#include <string>

namespace zelto::commons {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(const std::string& text);

// `text` with every ill-formed sequence replaced by U+FFFD, so that it always serialises as JSON.
std::string repair_utf8(const std::string& text);

// `text` with control characters (and DEL) shown as "?", for printing a peer's text on the console.
std::string printable(std::string text);

}  // namespace zelto::commons
