#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/state.hpp"

namespace zelto::dashboard {

// The one thread that waits for the disk: it rewrites the files the dashboard keeps (registry.json,
// fundings.json), so that nobody holds the registry lock across a write and no bus handler, I/O thread
// or link thread waits for one.
//
// A handler changes the state in memory under its registry view and notes, under that same view, that
// a file is to hold the change (`changed`). The writer then takes a view of its own, briefly, to take
// the file's text, and writes it without the lock. Changes noted while a write is under way are folded
// into the next one, so a storm of changes costs a few rewrites, not one each; a text equal to the one
// on disk is not written again, so a change that changes nothing writes nothing. Files are written in
// the order of their changes: a file's next text is always taken after its last one was written.
//
// "On disk before anyone is told", per write: what a change's caller asked to run after it (an answer)
// runs once the write that holds the change is done, and the file's `told` step (publishing the lists
// that show it) runs after the write too, at most once per `told_spacing`; a told step that falls
// within it is made when it is due. A write that fails is reported with an error block; the old file
// stays, memory keeps the state, and what waited for the write is told as after a write.
class file_writer {
public:
    // Writes `text` to `path` whole or not at all; returns why it failed, or an empty text.
    using store_function = std::function<std::string(const std::string& path, const std::string& text)>;

    struct kept_file {
        std::string name;                   // "registry", as "Can't write the registry file" names it
        std::function<std::string()> path;  // read when a text is taken
        // Under the writer's short view: a copy of what the file is to hold now, as a function that makes
        // the file's text from it, run without the lock.
        std::function<std::function<std::string()>(registry_view&)> copy;
        std::function<void()> told;  // after a write, taking the views it needs; may be empty
        std::chrono::milliseconds write_spacing{
            0};  // the least time from one store's start to the next's, failed or not
        std::chrono::milliseconds told_spacing{0};  // the least time between two told steps
    };

    explicit file_writer(std::vector<kept_file> files, store_function store = {});
    // Writes what is still to be written, then ends and joins the thread.
    ~file_writer();
    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;

    // Notes that file `file` (its index in the files given) is to hold a change that the caller has made
    // under the registry view it still holds. `after` runs on the writer's thread, outside the registry
    // lock, once the write that holds the change is done (or found needless). Waits for nothing but the
    // writer's own short lock. Returns the change's number: the file holds it once written(file) reaches it.
    std::uint64_t changed(std::size_t file, std::function<void()> after = {});

    // The number of the last change of `file` that a finished write holds (0 before any).
    std::uint64_t written(std::size_t file) const;

    // The number of the last change of `file` noted (0 before any).
    std::uint64_t noted(std::size_t file) const;

    // How many times `file` was written (a text equal to the last one on disk is not counted).
    std::size_t writes(std::size_t file) const;

    // Waits until every change noted before the call is written, its `after` has run and the files'
    // told steps are made; meanwhile the spacings are not kept. Not from the writer's thread, nor under a
    // registry view.
    void wait_idle();

private:
    struct file_state {
        std::uint64_t noted = 0;                     // changes noted
        std::uint64_t taken = 0;                     // changes held by the last text taken
        std::uint64_t written = 0;                   // changes held by the last write done
        std::uint64_t done = 0;                      // changes whose write is done and whose `after`s have run
        std::vector<std::function<void()>> waiting;  // `after`s of the changes not yet taken
        std::string on_disk;                         // the last text written
        std::string on_disk_path;                    // where it was written
        bool has_written = false;                    // `on_disk` holds a text
        std::size_t writes = 0;
        std::chrono::steady_clock::time_point last_write{};  // when the last write's store began (writer only)
        std::chrono::steady_clock::time_point last_told{};
        bool told_due = false;  // a write was done whose told step is still to come
    };

    void work();
    void write_one(std::size_t file, std::unique_lock<std::mutex>& lock);
    void tell(std::size_t file);

    const std::vector<kept_file> files_;
    const store_function store_;
    mutable std::mutex mutex_;  // guards everything below but thread_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<file_state> state_;
    bool busy_ = false;      // a text is being taken, written or told
    std::size_t hurry_ = 0;  // callers of wait_idle waiting: the spacings are not kept meanwhile
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelto::dashboard
