#pragma once

#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dashboard/state.hpp"

namespace zelto::dashboard {

// A change of the shared state, made under the view it is given.
using registry_change = std::function<void(registry_view&)>;

// What a link reports about its record, each part replaced whole by its latest report: so a report
// that is still waiting when the next one of its slot comes is never needed, and a link that repeats
// itself (a core repeating its quoted symbols) while the worker waits for a stalling disk queues one
// change per slot, not one per message. Connecting and disconnecting share a slot, so the last wins.
enum class record_slot { status, operative, quoted_symbols, template_name };

// Which record (its address, taken while it lives) and which of its slots a report is about.
struct report_key {
    const void* record;
    record_slot slot;
    auto operator<=>(const report_key&) const = default;
};

// One thread that makes the changes of the shared state that threads which must never wait for the
// registry lock hand to it: the links' threads (what a link reports about its record) and the server's
// I/O threads (registrations). The lock is held briefly (the files are written without it, by the file
// writer), but a supervision pass or a burst of handlers holds it a while; the worker waits in their
// place.
//
// Changes are made in the order in which they were handed over, each under a registry view; changes
// that follow each other share one view, except that a change handed over with `rewrites_files` ends its
// view, so the lock is let go after it. A report handed over while an earlier one
// of the same record and slot waits takes that one's place and its turn (hand_over_latest), so the
// queue holds at most one report per record and slot. A change that throws is reported on the console
// and the others go on. The worker publishes no list of its own: what its changes put in the registry
// file is published after the file writer wrote it, and the supervision pass publishes the list each
// second.
class registry_worker {
public:
    registry_worker();
    // Makes the changes still queued, then ends and joins the thread.
    ~registry_worker();
    registry_worker(const registry_worker&) = delete;
    registry_worker& operator=(const registry_worker&) = delete;

    // Queues a change; any thread may call it, and it waits for nothing (not for the registry lock).
    // `rewrites_files`: the change may rewrite registry.json or fundings.json.
    void hand_over(registry_change change, bool rewrites_files = false);

    // Queues a report about a record (a change that rewrites no file), or, while a report with the same
    // key waits, puts it in that one's place, which is then never made. Waits for nothing either.
    void hand_over_latest(report_key key, registry_change change);

    // Waits until every change handed over before the call has been made. Not from a change.
    void wait_idle();

    // How many changes wait to be taken up by the worker (not those it is making).
    std::size_t waiting() const;

private:
    struct queued {
        registry_change change;
        bool rewrites_files;
    };

    void work();

    mutable std::mutex mutex_;  // guards everything below but thread_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::list<queued> queue_;
    // The waiting reports by key; emptied when the worker takes the queue.
    std::map<report_key, std::list<queued>::iterator> latest_;
    std::uint64_t handed_over_ = 0;  // changes queued, a report that took another's place not counted
    std::uint64_t made_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's worker: made at its first use and never destroyed, since links' threads may hand it
// changes while the process ends.
registry_worker& shared_registry_worker();

// A hook for a record's link that reports to the record without waiting for the registry lock.
// `report` runs on the link's thread with the hook's arguments and returns what the record is to take:
// a function of the record that holds everything it needs (it must not reach the link, which may be
// gone by then), and that sets the record's `slot` whole, whatever the reports before it set there.
// The process's registry worker applies it under a view, in the order of the reports, the latest only
// of a slot whose earlier report still waited (hand_over_latest), as long as the record is still
// registered: the hook holds the record weakly, and a record that has left the registry (its link
// taken away, registry_view::retire) is not touched. No report rewrites the registry file: a status
// that a link reports shows in the next instance list, and the file's next rewrite stores it.
template <typename Record, typename Report>
auto report_to_record(const std::weak_ptr<Record>& weak, record_slot slot, Report report) {
    const report_key key{weak.lock().get(), slot};
    return [weak, key, report](auto&&... args) {
        auto change = report(args...);
        shared_registry_worker().hand_over_latest(key, [weak, change = std::move(change)](registry_view&) mutable {
            const auto record = weak.lock();
            if (record && record->client) change(*record);
        });
    };
}

}  // namespace zelto::dashboard
