/*
 * Checks, repairs and sanitises UTF-8 from peers. sequence_length is the one decoder that both
 * is_valid_utf8 and repair_utf8 walk with. The quoting functions cut at a character boundary, pass
 * the kept part through printable, and add the full length when text was cut.
 */
#include "framework/common/utf8.hpp"

#include <utility>

namespace zelto::commons {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed.
std::size_t sequence_length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    // ASCII is one byte on its own.
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 would start overlong two-byte forms. Bytes 80-BF are continuations and F5-FF start
    // nothing, so all of these fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is ill-formed.
    if (i + length > s.size()) return 0;
    // Only the second byte has a narrowed range; for example E0 9F 80 fails because 9F is below
    // A0.
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repair_utf8(const std::string& text) {
    // Well-formed text is returned as it is, without rebuilding.
    if (is_valid_utf8(text)) return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const auto n = sequence_length(text, i);
        if (n == 0) {
            // One U+FFFD per bad byte, then decoding resumes at the next byte. A trailing E2 82
            // thus becomes two replacements, because E2 lacks its third byte and 82 starts
            // nothing.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string printable(std::string text) {
    // Compacts in place: a C1 pair becomes a single '?', so the result can be shorter than the
    // input.
    std::string::size_type kept = 0;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // Works byte by byte without validating, so lead and continuation bytes of other
        // characters pass through unchanged.
        if (u == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F: a terminal may take U+009B as the start of a control sequence.
            text[kept++] = '?';
            ++i;
        } else {
            text[kept++] = (u < 0x20 || u == 0x7F) ? '?' : text[i];
        }
    }
    text.resize(kept);
    return text;
}

std::size_t character_boundary(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    // Back over continuation bytes, at most the three a sequence can have.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
    return cut;
}

namespace {

std::string with_length(std::string quoted, const std::string& text, std::size_t cut) {
    // Example: a 300-byte text cut at 256 gets "... (300 bytes)".
    if (cut < text.size()) quoted += "... (" + std::to_string(text.size()) + " bytes)";
    return quoted;
}

}  // namespace

std::string bounded_quote(const std::string& text, std::size_t limit) {
    const auto cut = character_boundary(text, limit);
    return with_length(printable(text.substr(0, cut)), text, cut);
}

std::string bounded_quote_lines(const std::string& text, std::size_t limit, std::size_t line_breaks) {
    const auto cut = character_boundary(text, limit);
    std::string quoted;
    std::string::size_type start = 0;
    while (true) {
        const auto cr = text.find('\r', start);
        // Once `line_breaks` reaches 0, any further carriage returns go through printable and show
        // as "?".
        if (cr == std::string::npos || cr >= cut || line_breaks == 0) {
            quoted += printable(text.substr(start, cut - start));
            break;
        }
        // The carriage return is appended raw, after its line has been made printable.
        quoted += printable(text.substr(start, cr - start)) + '\r';
        start = cr + 1;
        --line_breaks;
    }
    return with_length(std::move(quoted), text, cut);
}

}  // namespace zelto::commons
