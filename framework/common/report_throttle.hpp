#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelto::commons {

// Throttles reports that outside input causes (failed TLS handshakes, malformed texts, failed
// logins, refused requests), so that a hostile or broken peer cannot flood the console.
//
// Reports are counted per kind (a short text such as "malformed text"). Within one second of a
// kind, counted from its first report, the first `allowance` reports are printed as they are; the
// others are held back and counted, and once that second has ended one summary line says how many
// were held back. Time is read through zelto::clock::now().
//
// Usage, at the place of the report:
//     if (commons::report_throttle::instance().allow("malformed text")) console::exception(e, where);
class report_throttle {
public:
    using time_point = std::chrono::system_clock::time_point;
    // Writes the summary line of one kind; runs on the thread of the call that found it due.
    using summary_writer = std::function<void(const std::string& kind, std::size_t held_back)>;

    static constexpr std::size_t default_per_second = 5;

    explicit report_throttle(std::size_t allowance = default_per_second, summary_writer summary = write_summary);
    // Only for throttles made by their user: the process-wide one is never destroyed.
    ~report_throttle();
    report_throttle(const report_throttle&) = delete;
    report_throttle& operator=(const report_throttle&) = delete;

    // Whether a report of `kind` may be printed now; a report that may not is counted for the
    // kind's summary. When the kind's previous second has ended with reports held back, its
    // summary is written first, so it comes before the report that the caller prints next.
    bool allow(const std::string& kind);

    // Writes the summary of every kind whose second has ended with reports held back.
    void flush();

    // Ends every kind's second now: the summaries of what was held back are written, and every kind is
    // printed afresh, as if nothing had been reported yet. For tests, which count lines that earlier
    // tests in their process must not have used up.
    void start_afresh();

    // When the next summary falls due; none while no report is held back.
    std::optional<time_point> next_summary() const;

    // The process-wide throttle. A thread of its own, started when the first report is held back,
    // writes each summary when its second has ended; it sleeps while nothing is held back.
    static report_throttle& instance();
    // Starts that thread now rather than with the first report held back.
    static void start();

    // The summary line on the console: "[<kind>] <n> more reports in the last second were not shown".
    static void write_summary(const std::string& kind, std::size_t held_back);

private:
    struct window {
        time_point start;
        std::size_t printed = 0;
        std::size_t held_back = 0;
    };

    // The summaries due at `now`, taken out of `windows`; under `mutex`.
    std::map<std::string, std::size_t> take_due_locked(time_point now);
    void write(const std::map<std::string, std::size_t>& due) const;
    void summarise();

    const std::size_t per_second;
    const summary_writer writer;

    mutable std::mutex mutex;  // guards everything below
    std::map<std::string, window> windows;
    bool has_summariser = false;  // only the process-wide throttle writes summaries on a thread of its own
    bool ending = false;
    std::condition_variable held_back_cv;  // a report was held back, or the throttle ends
    std::thread summariser;
};

}  // namespace zelto::commons
