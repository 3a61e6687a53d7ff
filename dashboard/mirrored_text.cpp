#include "dashboard/mirrored_text.hpp"

#include "framework/common/utf8.hpp"

namespace zelto::dashboard {

namespace {

// Bytes of the character that starts at `i` of valid UTF-8.
std::size_t character_length(const std::string& text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

// Bytes that the character at `i` of valid UTF-8 takes in a JSON text (as the snapshots write it:
// control characters escaped, everything else above them as it is).
std::size_t json_length(const std::string& text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return character_length(text, i);
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t': return 2;
        default: return c < 0x20 ? 6 : 1;  // \u00XX
    }
}

// The longest start of `text` (valid UTF-8) whose JSON form takes at most `budget` bytes, in bytes.
std::size_t fitting_length(const std::string& text, std::size_t budget) {
    std::size_t cost = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto c = json_length(text, end);
        if (cost + c > budget) break;
        cost += c;
        end += character_length(text, end);
    }
    return end;
}

}  // namespace

std::string cut_mark(std::size_t bytes) { return "... (" + std::to_string(bytes) + " bytes)"; }

std::string mirrored_text(const std::string& text) {
    if (text.size() <= MIRRORED_TEXT_LIMIT) {
        auto whole = commons::repair_utf8(text);
        if (fitting_length(whole, MIRRORED_TEXT_LIMIT) == whole.size()) return whole;
    }
    // Cut. Every byte received takes at least one byte in the JSON form, so what fits before the mark
    // ends well before the first MIRRORED_TEXT_LIMIT bytes do: a character split at that end (repaired
    // as U+FFFD) is never shown.
    const std::string mark = cut_mark(text.size());
    auto shown = commons::repair_utf8(text.substr(0, MIRRORED_TEXT_LIMIT));
    shown.resize(fitting_length(shown, MIRRORED_TEXT_LIMIT - mark.size()));
    return shown + mark;
}

}  // namespace zelto::dashboard
