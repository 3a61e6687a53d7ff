#include "dashboard/file_writer.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "framework/common/atomic_file.hpp"
#include "framework/common/console.hpp"

namespace zelto::dashboard {

namespace {

const char* const location = "zelto::dashboard::file_writer";

// Reports an exception caught earlier; called outside the registry lock.
void report(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        console::current_exception(location);
    }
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
        if (after) st.waiting.push_back(std::move(after));
    }
    wake_.notify_one();
    return number;
}

std::uint64_t file_writer::written(std::size_t file) const {
    std::lock_guard lock(mutex_);
    return state_.at(file).written;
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

void file_writer::work() {
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    while (true) {
        const auto now = clock::now();
        std::optional<clock::time_point> next;
        const auto consider = [&](clock::time_point due) {
            if (stopping_ || hurry_ > 0 || due <= now) return true;
            next = next ? std::min(*next, due) : due;
            return false;
        };
        bool acted = false;
        // Writes first, in the files' order; then the told steps that are due.
        for (std::size_t f = 0; f < files_.size() && !acted; ++f) {
            auto& st = state_[f];
            if (st.noted == st.taken) continue;
            if (consider(st.last_write + files_[f].write_spacing)) {
                write_one(f, lock);
                acted = true;
            }
        }
        for (std::size_t f = 0; f < files_.size() && !acted; ++f) {
            auto& st = state_[f];
            if (!st.told_due) continue;
            if (consider(st.last_told + files_[f].told_spacing)) {
                st.told_due = false;
                st.last_told = clock::now();
                busy_ = true;
                lock.unlock();
                tell(f);
                lock.lock();
                busy_ = false;
                acted = true;
            }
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

    std::vector<std::function<void()>> afters;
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
                afters.swap(st.waiting);
            }
            path = kept.path();
            make_text = kept.copy(view);
        }
        text = make_text();  // without the lock
    } catch (...) {
        failure = std::current_exception();
    }
    report(failure);

    // Only this thread reads or writes `on_disk`, `on_disk_path` and `has_written`.
    bool wrote = false;
    if (text && !(st.has_written && st.on_disk_path == path && st.on_disk == *text)) {
        wrote = true;
        st.last_write = std::chrono::steady_clock::now();  // only this thread reads or writes it
        if (const auto problem = store_(path, *text); !problem.empty()) {
            console::error("Can't write the " + kept.name + " file \"" + path + "\"\r" + problem, "ERROR");
        } else {
            st.on_disk = std::move(*text);
            st.on_disk_path = path;
            st.has_written = true;
        }
    }

    lock.lock();
    st.written = taken;
    if (wrote) {
        ++st.writes;
        if (kept.told) st.told_due = true;
    }
    lock.unlock();

    for (auto& after : afters) {
        try {
            after();
        } catch (...) {
            console::current_exception(location);
        }
    }
    afters.clear();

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
