#include "dashboard/file_writer.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "framework/common/atomic_file.hpp"
#include "framework/common/console.hpp"
#include "framework/common/report_throttle.hpp"

namespace zelto::dashboard {

namespace {

const char* const location = "zelto::dashboard::file_writer";

// A disk that fails fails every write it is asked for, and each change tries one: its reports are a
// few a second at most.
const char* const FAILED_WRITE = "failed file write";

// Reports an exception caught earlier; called outside the registry lock.
void report(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        console::current_exception(location);
    }
}

void run_all(std::vector<std::function<void()>>& steps) {
    for (auto& step : steps) {
        try {
            step();
        } catch (...) {
            console::current_exception(location);
        }
    }
    steps.clear();
}

}  // namespace

file_writer::file_writer(std::vector<kept_file> files, store_function store)
    : files_(std::move(files)),
      store_(store ? std::move(store) : store_function(commons::write_file_atomically)),
      state_(files_.size()),
      thread_([this] { work(); }) {}

file_writer::~file_writer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::uint64_t file_writer::changed(std::size_t file, std::function<void()> after) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        auto& st = state_.at(file);
        number = ++st.noted;
        if (after) st.waiting.emplace_back(number, std::move(after));
    }
    wake_.notify_one();
    return number;
}

bool file_writer::when_settled(std::size_t file, std::uint64_t change, std::function<void()> after) {
    std::lock_guard lock(mutex_);
    auto& st = state_.at(file);
    if (change <= st.settled) return false;
    // Not settled: noted, and either waiting for its write or held by the one under way, which runs
    // the `after`s of its changes once it is settled.
    st.waiting.emplace_back(change, std::move(after));
    return true;
}

std::uint64_t file_writer::written(std::size_t file) const {
    std::lock_guard lock(mutex_);
    return state_.at(file).written;
}

std::uint64_t file_writer::settled(std::size_t file) const {
    std::lock_guard lock(mutex_);
    return state_.at(file).settled;
}

std::uint64_t file_writer::noted(std::size_t file) const {
    std::lock_guard lock(mutex_);
    return state_.at(file).noted;
}

std::size_t file_writer::writes(std::size_t file) const {
    std::lock_guard lock(mutex_);
    return state_.at(file).writes;
}

void file_writer::wait_idle() {
    std::unique_lock lock(mutex_);
    std::vector<std::uint64_t> targets;
    for (const auto& st : state_) targets.push_back(st.noted);
    // Someone waits: what is still to come is due now, whatever the spacing.
    ++hurry_;
    wake_.notify_all();
    idle_.wait(lock, [&] {
        for (std::size_t f = 0; f < state_.size(); ++f) {
            if (state_[f].done < targets[f] || state_[f].told_due) return false;
        }
        return !busy_;
    });
    --hurry_;
}

std::vector<std::string> file_writer::write_pending(clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    std::vector<std::uint64_t> targets;
    for (const auto& st : state_) targets.push_back(st.noted);
    const auto all_written = [&] {
        for (std::size_t f = 0; f < state_.size(); ++f) {
            if (state_[f].written < targets[f]) return false;
        }
        return true;
    };
    ++hurry_;
    wake_.notify_all();
    idle_.wait_until(lock, deadline, all_written);
    --hurry_;
    std::vector<std::size_t> missing;
    for (std::size_t f = 0; f < state_.size(); ++f) {
        if (state_[f].written < targets[f]) missing.push_back(f);
    }
    lock.unlock();
    std::vector<std::string> paths;
    for (const auto f : missing) paths.push_back(files_[f].path());
    return paths;
}

bool file_writer::write_wanted(const file_state& st) const {
    // A file that failed is tried again until it succeeds, unless the writer ends.
    return st.noted != st.taken || (st.failing && !stopping_);
}

file_writer::clock::time_point file_writer::write_due(std::size_t file) const {
    const auto& st = state_[file];
    const bool hurry = stopping_ || hurry_ > 0;
    const auto spaced = hurry ? clock::time_point{} : st.last_write + files_[file].write_spacing;
    // A new change is tried at once, so that its caller is told soon whatever the disk does; a failed
    // write without one waits for its pause.
    if (!st.failing || st.noted != st.taken) return spaced;
    const auto retry = hurry ? std::min(st.retry_at, st.last_write + files_[file].first_retry) : st.retry_at;
    return std::max(spaced, retry);
}

void file_writer::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        const auto now = clock::now();
        const bool hurry = stopping_ || hurry_ > 0;
        std::optional<clock::time_point> next;
        const auto later = [&](clock::time_point due) { next = next ? std::min(*next, due) : due; };
        bool acted = false;
        // Told steps that are due first: a file that is written without pause still has its lists
        // published within its told spacing.
        for (std::size_t f = 0; f < files_.size() && !acted; ++f) {
            auto& st = state_[f];
            if (!st.told_due) continue;
            const auto due = st.last_told + files_[f].told_spacing;
            if (!hurry && due > now) {
                later(due);
                continue;
            }
            st.told_due = false;
            st.last_told = clock::now();
            busy_ = true;
            lock.unlock();
            tell(f);
            lock.lock();
            busy_ = false;
            acted = true;
        }
        // Then the write that is due and was written longest ago: neither file waits behind the other.
        std::optional<std::size_t> chosen;
        for (std::size_t f = 0; f < files_.size() && !acted; ++f) {
            if (!write_wanted(state_[f])) continue;
            const auto due = write_due(f);
            if (due > now) {
                later(due);
            } else if (!chosen || state_[f].last_write < state_[*chosen].last_write) {
                chosen = f;
            }
        }
        if (chosen) {
            write_one(*chosen, lock);
            acted = true;
        }
        if (acted) {
            idle_.notify_all();
            continue;
        }
        if (stopping_) return;
        idle_.notify_all();
        if (next) {
            wake_.wait_until(lock, *next);
        } else {
            wake_.wait(lock);
        }
    }
}

void file_writer::write_one(std::size_t file, std::unique_lock<std::mutex>& lock) {
    auto& st = state_[file];
    const auto& kept = files_[file];
    busy_ = true;
    lock.unlock();

    std::uint64_t taken = 0;
    std::optional<std::string> text;
    std::string path;
    std::exception_ptr failure;
    try {
        std::function<std::string()> make_text;
        {
            registry_view view;
            {
                // Under the view: every change noted so far was made before it, and none can be noted
                // meanwhile.
                std::lock_guard guard(mutex_);
                taken = st.noted;
                st.taken = taken;
            }
            path = kept.path();
            make_text = kept.copy(view);
        }
        text = make_text();  // without the lock
    } catch (...) {
        failure = std::current_exception();
    }
    report(failure);

    // Only this thread reads or writes `on_disk`, `on_disk_path`, `has_written`, `last_write`,
    // `failing`, `retry_at` and `retry_pause` outside the lock; the others read them under it.
    bool tried = false;
    bool stored = false;
    std::string problem;
    const auto started = clock::now();
    if (text && st.has_written && st.on_disk_path == path && st.on_disk == *text) {
        stored = true;  // the disk holds it already
    } else if (text) {
        tried = true;
        problem = store_(path, *text);
        stored = problem.empty();
    }
    if (!problem.empty() && commons::report_throttle::instance().allow(FAILED_WRITE)) {
        console::error("Can't write the " + kept.name + " file \"" + path + "\"\r" + problem, "ERROR");
    }

    std::vector<std::function<void()>> afters;
    lock.lock();
    if (tried) {
        st.last_write = started;
        ++st.writes;
        if (kept.told) st.told_due = true;
    }
    if (stored) {
        if (tried) {
            st.on_disk = std::move(*text);
            st.on_disk_path = path;
            st.has_written = true;
        }
        st.written = taken;
        st.failing = false;
    } else {
        // Tried again after a pause that grows while the disk keeps failing.
        st.retry_pause = st.failing ? std::min(st.retry_pause * 2, kept.last_retry) : kept.first_retry;
        st.failing = true;
        st.retry_at = clock::now() + st.retry_pause;
    }
    st.settled = taken;
    // What waited for a change this write holds is told now, in the order it was given.
    auto waiting = std::move(st.waiting);
    st.waiting.clear();
    for (auto& [change, after] : waiting) {
        if (change <= taken) {
            afters.push_back(std::move(after));
        } else {
            st.waiting.emplace_back(change, std::move(after));
        }
    }
    lock.unlock();

    run_all(afters);

    lock.lock();
    st.done = taken;
    busy_ = false;
}

void file_writer::tell(std::size_t file) {
    try {
        files_[file].told();
    } catch (...) {
        console::current_exception(location);
    }
}

}  // namespace zelto::dashboard
