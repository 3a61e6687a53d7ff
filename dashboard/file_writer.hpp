#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
// on disk is not written again, so a change that changes nothing writes nothing. A file's next text is
// always taken after its last one was written.
//
// Neither file waits behind the other: of the files whose write is due, the one written longest ago
// goes first, so a file with a change waiting is written after at most one write of each other file,
// however fast the others change; a told step that is due goes before any write.
//
// "On disk before anyone is told", per write: what a change's caller asked to run after it (an answer)
// runs once the write that holds the change is settled, and the file's `told` step (publishing the
// lists that show it) runs after the write too, at most once per `told_spacing`; a told step that falls
// within it is made when it is due. A write that fails is reported with an error block (a few a second
// at most); the old file stays, memory keeps the state, and what waited for the write is told as after
// a write, so a disk that is gone for good hangs nobody. The write is tried again, with pauses that grow
// from `first_retry` to `last_retry`, until it succeeds, whether or not another change comes.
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
        // The pause after a failed store before it is tried again, doubled after each failure up to the
        // last.
        std::chrono::milliseconds first_retry{1000};
        std::chrono::milliseconds last_retry{30000};
    };

    explicit file_writer(std::vector<kept_file> files, store_function store = {});
    // Writes what is still to be written, then ends and joins the thread.
    ~file_writer();
    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;

    // Notes that file `file` (its index in the files given) is to hold a change that the caller has made
    // under the registry view it still holds. `after` runs on the writer's thread, outside the registry
    // lock, once the write that holds the change is settled (done, found needless or failed). Waits for
    // nothing but the writer's own short lock. Returns the change's number: the file holds it once
    // written(file) reaches it.
    std::uint64_t changed(std::size_t file, std::function<void()> after = {});

    // Runs `after` on the writer's thread, outside the registry lock, once the write that holds change
    // `change` of `file` is settled, as for the change's own `after`. False, and `after` dropped, when
    // that write is settled already: the caller tells at once. Waits for nothing but the writer's lock.
    bool when_settled(std::size_t file, std::uint64_t change, std::function<void()> after);

    // The number of the last change of `file` that a write stored on disk (0 before any); a failed
    // write does not move it.
    std::uint64_t written(std::size_t file) const;

    // The number of the last change of `file` whose write is settled: stored, or tried and failed
    // (0 before any). What waited for the change has been or is being told.
    std::uint64_t settled(std::size_t file) const;

    // The number of the last change of `file` noted (0 before any).
    std::uint64_t noted(std::size_t file) const;

    // How many times `file` was written (a text equal to the last one on disk is not counted).
    std::size_t writes(std::size_t file) const;

    // Waits until every change noted before the call is settled, its `after` has run and the files'
    // told steps are made; meanwhile the spacings are not kept. Not from the writer's thread, nor under a
    // registry view.
    void wait_idle();

    // Has every change noted before the call stored on disk, the spacings not kept (a failed store is
    // tried again after at most `first_retry`), waiting at most until `deadline`. Returns the paths of
    // the files whose changes are not all on disk by then (empty when all are). Not from the writer's
    // thread, nor under a registry view.
    std::vector<std::string> write_pending(std::chrono::steady_clock::time_point deadline);

private:
    using clock = std::chrono::steady_clock;

    struct file_state {
        std::uint64_t noted = 0;    // changes noted
        std::uint64_t taken = 0;    // changes held by the last text taken
        std::uint64_t written = 0;  // changes held by the last text stored on disk
        std::uint64_t settled = 0;  // changes held by the last write settled, stored or failed
        std::uint64_t done = 0;     // changes whose write is settled and whose `after`s have run
        // `after`s with the change whose write they wait for, in the order given.
        std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting;
        std::string on_disk;       // the last text written
        std::string on_disk_path;  // where it was written
        bool has_written = false;  // `on_disk` holds a text
        std::size_t writes = 0;
        clock::time_point last_write{};  // when the last store began
        clock::time_point last_told{};
        bool told_due = false;  // a write was done whose told step is still to come
        bool failing = false;   // the last store failed: tried again at `retry_at`
        clock::time_point retry_at{};
        std::chrono::milliseconds retry_pause{0};  // the pause after the next failure
    };

    void work();
    void write_one(std::size_t file, std::unique_lock<std::mutex>& lock);
    void tell(std::size_t file);
    // Whether the file has something to write: a change not taken yet, or a failed write to try again.
    // Under mutex_.
    bool write_wanted(const file_state& st) const;
    // When the file's next write may start. Under mutex_.
    clock::time_point write_due(std::size_t file) const;

    const std::vector<kept_file> files_;
    const store_function store_;
    mutable std::mutex mutex_;  // guards everything below but thread_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<file_state> state_;
    bool busy_ = false;      // a text is being taken, written or told
    std::size_t hurry_ = 0;  // callers of wait_idle and write_pending waiting: the spacings are not kept
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelto::dashboard
