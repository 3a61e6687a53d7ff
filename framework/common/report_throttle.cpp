/*
 * Counts reports per kind in a one-second window that starts at the kind's first report. allow()
 * lets the first per_second reports through and counts the rest as held back. A window that ended
 * with reports held back becomes a summary for the writer. All window state lives in `windows`
 * under `mutex`. Summaries are collected under the lock and handed to write() only after it is
 * released. Ended windows are summarised by allow() for its own kind, by flush() for every kind,
 * and by start_afresh() for every window ended or not. The process-wide instance also has a
 * summariser thread that sleeps on held_back_cv until the earliest due time and then calls
 * flush().
 */
#include "framework/common/report_throttle.hpp"

#include <algorithm>

#include "framework/common/clock.hpp"
#include "framework/common/console.hpp"

namespace zelto::commons {

namespace {

using namespace std::chrono_literals;

// The length of each kind's window, and the longest single wait of the summariser thread.
constexpr auto WINDOW = 1s;

}  // namespace

// With an allowance of 0 every report is held back and only summaries reach the writer.
report_throttle::report_throttle(std::size_t allowance, summary_writer summary)
    : per_second(allowance), writer(std::move(summary)) {}

report_throttle::~report_throttle() {
    {
        std::lock_guard lock(mutex);
        // Set under the same lock the summariser checks it under, so the notify below cannot slip
        // in between its check and its wait.
        ending = true;
    }
    held_back_cv.notify_all();
    // The thread runs summarise() on this object, so it must end before the members it reads are
    // destroyed.
    if (summariser.joinable()) summariser.join();
}

bool report_throttle::allow(const std::string& kind) {
    const auto now = clock::now();
    std::map<std::string, std::size_t> due;
    bool allowed = false;
    {
        std::lock_guard lock(mutex);
        // A kind seen for the first time starts its window at `now`; a known kind keeps its own
        // start.
        auto [at, added] = windows.try_emplace(kind, window{now});
        window& w = at->second;
        // A second that has ended starts a new one; so does a clock set back, which would otherwise
        // hold this kind back until it caught up again.
        if (!added && (now >= w.start + WINDOW || now < w.start)) {
            // Example with allowance 5: eight reports within the second print five and hold back
            // 3. A report 1.2 s after the start queues the summary "3", opens a new window, and is
            // itself printed as its first.
            if (w.held_back > 0) due.emplace(kind, w.held_back);
            w = window{now};
        }
        if (w.printed < per_second) {
            ++w.printed;
            allowed = true;
        } else {
            ++w.held_back;
            // Only the first held-back report of a window starts or wakes the summariser; later
            // ones in the same window leave its due time unchanged.
            if (w.held_back == 1 && has_summariser) {
                if (!summariser.joinable()) summariser = std::thread([this] { summarise(); });
                held_back_cv.notify_all();
            }
        }
    }
    // Runs after the lock is released, so a writer that reports again cannot deadlock on `mutex`.
    write(due);
    return allowed;
}

void report_throttle::flush() {
    std::map<std::string, std::size_t> due;
    {
        std::lock_guard lock(mutex);
        due = take_due_locked(clock::now());
    }
    write(due);
}

void report_throttle::start_afresh() {
    std::map<std::string, std::size_t> due;
    {
        std::lock_guard lock(mutex);
        for (const auto& [kind, w] : windows) {
            if (w.held_back > 0) due.emplace(kind, w.held_back);
        }
        windows.clear();
    }
    write(due);
}

std::optional<report_throttle::time_point> report_throttle::next_summary() const {
    std::lock_guard lock(mutex);
    std::optional<time_point> next;
    for (const auto& [kind, w] : windows) {
        if (w.held_back == 0) continue;
        const auto due = w.start + WINDOW;
        if (!next || due < *next) next = due;
    }
    return next;
}

// Every ended window is erased, with or without reports held back, so the kind's next report opens
// a fresh one through try_emplace.
std::map<std::string, std::size_t> report_throttle::take_due_locked(time_point now) {
    std::map<std::string, std::size_t> due;
    for (auto at = windows.begin(); at != windows.end();) {
        const window& w = at->second;
        if (now >= w.start + WINDOW || now < w.start) {
            if (w.held_back > 0) due.emplace(at->first, w.held_back);
            at = windows.erase(at);
        } else {
            ++at;
        }
    }
    return due;
}

void report_throttle::write(const std::map<std::string, std::size_t>& due) const {
    for (const auto& [kind, held_back] : due) {
        // With an empty writer, due summaries are taken out of `windows` and dropped.
        if (writer) writer(kind, held_back);
    }
}

void report_throttle::summarise() {
    while (true) {
        {
            std::unique_lock lock(mutex);
            if (ending) return;
            std::optional<time_point> next;
            for (const auto& [kind, w] : windows) {
                // The earliest end among the windows that hold reports back; windows with nothing
                // held back never wake the thread.
                if (w.held_back > 0 && (!next || w.start + WINDOW < *next)) next = w.start + WINDOW;
            }
            if (!next) {
                // Nothing held back: sleep until something is.
                held_back_cv.wait(lock);
                continue;
            }
            // The clock may be another than the one the wait runs on: never wait less than a little
            // nor more than one window, so a summary is neither missed nor spun for.
            const auto wait = std::clamp<std::chrono::system_clock::duration>(*next - clock::now(), 10ms, WINDOW);
            held_back_cv.wait_for(lock, wait, [this] { return ending; });
            if (ending) return;
        }
        // Called with the lock released: flush() takes `mutex` itself, and std::mutex is not
        // recursive.
        flush();
    }
}

report_throttle& report_throttle::instance() {
    // Never destroyed: reports may come from threads that run while the process ends.
    static report_throttle* const f_instance = [] {
        auto* throttle = new report_throttle();
        // Set inside the initialiser, before any caller can reach the instance, so allow() reads
        // it consistently.
        throttle->has_summariser = true;
        return throttle;
    }();
    return *f_instance;
}

void report_throttle::start() {
    auto& throttle = instance();
    std::lock_guard lock(throttle.mutex);
    // Uses the same `summariser` slot, under the same lock, as allow(), so at most one thread is
    // started either way.
    if (!throttle.summariser.joinable()) throttle.summariser = std::thread([&throttle] { throttle.summarise(); });
}

void report_throttle::write_summary(const std::string& kind, std::size_t held_back) {
    console::log("[" + kind + "] " + std::to_string(held_back) + " more report" + (held_back == 1 ? "" : "s") +
                 " in the last second " + (held_back == 1 ? "was" : "were") + " not shown");
}

}  // namespace zelto::commons
