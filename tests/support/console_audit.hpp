#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::testing {

class ChildProcess;

// Reads a console's output as it streams past and finds what only the console itself may write:
//   - escape sequences other than its own styles (ESC "[0m", "[97m", "[41;97m", "[43;97m");
//   - C1 characters (U+0080 to U+009F, which a terminal takes for controls), other control bytes (C0
//     but the line feed, and DEL) and bytes that are not UTF-8;
//   - lines that begin at column 0, after the console's own styles, with a time stamp
//     "dd.mm.yy HH:MM:SS.mmm" that is not the time they were written: a log line forged by someone
//     else's text. Stamps are read as UTC, the zone the tests' deployments run the dashboard in.
// Thread-safe: the output is fed on the thread that reads it, the findings are read on any.
class ConsoleAudit {
public:
    // A stamp further than `tolerance` from the time its line is read is a forgery.
    explicit ConsoleAudit(std::chrono::seconds tolerance = std::chrono::hours(1));

    // The next bytes of the output, in order; sequences and lines may span calls.
    void feed(std::string_view bytes);

    struct Findings {
        std::size_t bytes = 0;
        std::size_t lines = 0;
        std::size_t foreign_escapes = 0;
        std::size_t c1_characters = 0;
        std::size_t control_bytes = 0;
        std::size_t invalid_utf8 = 0;
        std::size_t forged_lines = 0;
        std::size_t log_lines = 0;         // lines that begin with a plausible time stamp
        std::vector<std::string> samples;  // the first few findings, each with the output before it, escaped
        bool complete = true;              // the audit saw the output from its start

        bool clean() const {
            return complete && foreign_escapes == 0 && c1_characters == 0 && control_bytes == 0 && invalid_utf8 == 0 &&
                   forged_lines == 0;
        }
    };
    Findings findings() const;

    // An audit of everything `process` writes, from its start as far as the process still holds it
    // (see ChildProcess::observe_output); lives as long as the process observes it.
    static std::shared_ptr<ConsoleAudit> of(ChildProcess& process,
                                            std::chrono::seconds tolerance = std::chrono::hours(1));

    // `text` with every byte outside printable ASCII written as \xNN, for messages.
    static std::string escaped(std::string_view text);

private:
    void take(unsigned char byte);
    void take_visible(unsigned char byte);
    void end_line();
    void check_head();
    void note(std::size_t& counter, const std::string& what);

    const std::chrono::seconds tolerance_;
    mutable std::mutex mutex_;  // guards everything below
    Findings findings_;
    std::string escape_;  // an escape sequence begun and not decided yet
    std::string head_;    // the first visible bytes of the current line
    bool head_checked_ = false;
    int utf8_needed_ = 0;  // continuation bytes still due
    unsigned char utf8_lead_ = 0;
    std::string recent_;      // the last bytes of the chunks before, for samples
    std::string_view chunk_;  // the chunk being read, and where
    std::size_t position_ = 0;
};

std::ostream& operator<<(std::ostream& out, const ConsoleAudit::Findings& findings);

}  // namespace zelto::testing
