/*
 * Checks console output byte by byte as it streams in: escape sequences must be one of the
 * console's own styles, text must be UTF-8 without C1 or other control characters, and a line that
 * opens with a timestamp must carry a time close to the current time. feed keeps its parse state
 * across chunks, so an escape or UTF-8 sequence split between two chunks is still judged whole.
 * Each finding increments a counter and, for the first few, stores a sample with the bytes read
 * before it. of() attaches an audit as a ChildProcess observer, so feed runs on that process's
 * reader thread.
 */
#include "tests/support/console_audit.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "tests/support/child_process.hpp"

namespace zelto::testing {

namespace {

// The console's own styles: reset, bright white, and the error and warning badges.
const std::array<std::string_view, 4> OWN_STYLES{"\x1b[0m", "\x1b[97m", "\x1b[41;97m", "\x1b[43;97m"};

// "dd.mm.yy HH:MM:SS.mmm"
constexpr std::string_view STAMP_FORM = "99.99.99 99:99:99.999";
// Only this many samples are stored; the counters go on counting past it.
constexpr std::size_t SAMPLES = 8;
// The number of bytes shown before a finding in its sample.
constexpr std::size_t RECENT = 80;

// Lets escape_ keep growing while it could still become one of the console's own styles.
bool is_prefix_of_own_style(const std::string& text) {
    for (const auto style : OWN_STYLES) {
        if (style.substr(0, text.size()) == text) return true;
    }
    return false;
}

bool is_own_style(const std::string& text) {
    for (const auto style : OWN_STYLES) {
        if (style == text) return true;
    }
    return false;
}

// A '9' in the form stands for any digit; every other character must match exactly.
bool has_stamp_form(const std::string& head) {
    if (head.size() < STAMP_FORM.size()) return false;
    for (std::size_t i = 0; i < STAMP_FORM.size(); ++i) {
        const char c = head[i];
        if (STAMP_FORM[i] == '9' ? (c < '0' || c > '9') : c != STAMP_FORM[i]) return false;
    }
    return true;
}

// The two digits at `at` as a number: "07" gives 7.
int number_at(const std::string& text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

}  // namespace

ConsoleAudit::ConsoleAudit(std::chrono::seconds tolerance) : tolerance_(tolerance) {}

// Printable ASCII stays as it is; every other byte becomes \xHH, so ESC reads "\x1B".
std::string ConsoleAudit::escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            out += code;
        }
    }
    return out;
}

void ConsoleAudit::feed(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    chunk_ = bytes;
    // position_ is a member so that note() can find the finding's byte within chunk_.
    for (position_ = 0; position_ < bytes.size(); ++position_) {
        const auto byte = static_cast<unsigned char>(bytes[position_]);
        // Most of a flood is printable ASCII in the middle of a line: nothing to decide there.
        if (byte >= 0x20 && byte < 0x7f && head_checked_ && escape_.empty() && utf8_needed_ == 0) continue;
        take(byte);
    }
    findings_.bytes += bytes.size();
    // recent_ keeps the last RECENT bytes across chunks, so a sample near the start of the next
    // chunk still has context.
    recent_ += bytes.substr(bytes.size() > RECENT ? bytes.size() - RECENT : 0);
    if (recent_.size() > RECENT) recent_.erase(0, recent_.size() - RECENT);
    // The view points into the caller's buffer, which need not outlive this call.
    chunk_ = {};
}

void ConsoleAudit::note(std::size_t& counter, const std::string& what) {
    ++counter;
    if (findings_.samples.size() >= SAMPLES) return;
    // What was read before it, up to the finding's byte, from this chunk and the one before.
    std::string before = recent_;
    // end lies one past the finding's byte; from lies at most RECENT bytes before it, and the part
    // taken is appended to the bytes of earlier chunks before the whole is trimmed.
    const auto end = std::min(position_ + 1, chunk_.size());
    const auto from = end > RECENT ? end - RECENT : 0;
    before.append(chunk_.substr(from, end - from));
    if (before.size() > RECENT) before.erase(0, before.size() - RECENT);
    findings_.samples.push_back(what + " after \"" + escaped(before) + "\"");
}

void ConsoleAudit::take(unsigned char byte) {
    if (!escape_.empty()) {
        escape_ += static_cast<char>(byte);
        if (is_own_style(escape_)) {
            escape_.clear();
            return;
        }
        // "\x1b[9" is a prefix of the bright white style, so the sequence stays open; "\x1b[3"
        // matches no style and is judged foreign at the '3'.
        if (is_prefix_of_own_style(escape_)) return;
        // Not one of the console's own: the bytes read with it were printable ASCII, this one is read anew.
        escape_.clear();
        note(findings_.foreign_escapes, "a foreign escape sequence");
        // escape_ is empty now, so the recursive call treats the byte as ordinary input and goes
        // no deeper; the ESC and bytes before it are not treated as visible.
        take(byte);
        return;
    }
    if (utf8_needed_ > 0) {
        if (byte >= 0x80 && byte <= 0xbf) {
            // A 0xc2 lead with a continuation byte up to 0x9f encodes U+0080 to U+009F, the C1
            // controls; the lead is cleared, so only the first continuation byte is checked.
            if (utf8_lead_ == 0xc2 && byte <= 0x9f) note(findings_.c1_characters, "a C1 character");
            utf8_lead_ = 0;
            --utf8_needed_;
            take_visible(byte);
            return;
        }
        utf8_needed_ = 0;
        // A missing continuation byte ends the sequence; the byte at hand is then judged on its
        // own below.
        note(findings_.invalid_utf8, "an incomplete UTF-8 sequence");
    }
    if (byte == 0x1b) {
        escape_ = "\x1b";
        return;
    }
    if (byte == '\n') {
        ++findings_.lines;
        end_line();
        return;
    }
    if (byte < 0x20 || byte == 0x7f) {
        note(findings_.control_bytes, "a control byte");
        take_visible(byte);
        return;
    }
    if (byte >= 0x80) {
        // Leads 0xc2 to 0xdf start two-byte sequences, 0xe0 to 0xef three-byte ones and 0xf0 to
        // 0xf4 four-byte ones; 0x80 to 0xc1 and 0xf5 and above cannot lead.
        if (byte >= 0xc2 && byte <= 0xdf) {
            utf8_needed_ = 1;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            utf8_needed_ = 2;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            utf8_needed_ = 3;
        } else {
            note(findings_.invalid_utf8, "a byte that is not UTF-8");
        }
        utf8_lead_ = byte;
    }
    take_visible(byte);
}

void ConsoleAudit::take_visible(unsigned char byte) {
    // Only the first STAMP_FORM.size() visible bytes of a line are gathered; escape bytes are
    // never added.
    if (head_checked_) return;
    head_ += static_cast<char>(byte);
    if (head_.size() >= STAMP_FORM.size()) check_head();
}

void ConsoleAudit::end_line() {
    // A line shorter than the stamp form is checked at its end and fails the form test.
    if (!head_checked_) check_head();
    head_.clear();
    head_checked_ = false;
}

void ConsoleAudit::check_head() {
    head_checked_ = true;
    // A line without the stamp form counts as neither a log line nor a forged one.
    if (!has_stamp_form(head_)) return;
    std::tm stamp{};
    stamp.tm_mday = number_at(head_, 0);
    stamp.tm_mon = number_at(head_, 3) - 1;
    stamp.tm_year = 100 + number_at(head_, 6);  // %y: years 2000 to 2099 as the dashboard writes them
    stamp.tm_hour = number_at(head_, 9);
    stamp.tm_min = number_at(head_, 12);
    stamp.tm_sec = number_at(head_, 15);
    // timegm reads the stamp as UTC; the milliseconds are not used.
    const auto written = std::chrono::system_clock::from_time_t(timegm(&stamp));
    const auto now = std::chrono::system_clock::now();
    // The difference is taken both ways, so with a tolerance of 5 seconds a stamp 7 seconds ahead
    // of the clock or 7 seconds behind it is forged.
    const auto off = written > now ? written - now : now - written;
    if (off > tolerance_) {
        note(findings_.forged_lines, "a line stamped " + head_.substr(0, STAMP_FORM.size()));
    } else {
        ++findings_.log_lines;
    }
}

ConsoleAudit::Findings ConsoleAudit::findings() const {
    std::lock_guard lock(mutex_);
    return findings_;
}

std::shared_ptr<ConsoleAudit> ConsoleAudit::of(ChildProcess& process, std::chrono::seconds tolerance) {
    auto audit = std::make_shared<ConsoleAudit>(tolerance);
    // The observer holds the shared pointer, keeping the audit alive while the process feeds it;
    // false means the observer missed bytes that were already dropped.
    const bool from_start = process.observe_output([audit](std::string_view bytes) { audit->feed(bytes); });
    // feed may already be running on the reader thread, so `complete` is set under the audit's
    // lock.
    std::lock_guard lock(audit->mutex_);
    audit->findings_.complete = from_start;
    return audit;
}

std::ostream& operator<<(std::ostream& out, const ConsoleAudit::Findings& f) {
    out << f.bytes << " bytes, " << f.lines << " lines, " << f.log_lines << " log lines; " << f.foreign_escapes
        << " foreign escape sequences, " << f.c1_characters << " C1 characters, " << f.control_bytes
        << " control bytes, " << f.invalid_utf8 << " bytes not UTF-8, " << f.forged_lines << " forged lines"
        << (f.complete ? "" : " (the audit missed the start of the output)");
    // Each sample goes on its own indented line after the counts.
    for (const auto& sample : f.samples) out << "\n  " << sample;
    return out;
}

}  // namespace zelto::testing
