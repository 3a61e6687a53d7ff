#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "dashboard/state.hpp"

namespace zelto::dashboard {

// A change of the shared state, made under the view it is given.
using registry_change = std::function<void(registry_view&)>;

// One thread that makes the changes of the shared state that threads which must never wait for the
// registry lock hand to it: the links' threads (what a link reports about its record) and the server's
// I/O threads (registrations). A rewrite of registry.json or fundings.json holds that lock until the
// file is on disk, which a stalling disk can make seconds; the worker waits for it in their place.
//
// Changes are made in the order in which they were handed over, each under a registry view; changes
// that follow each other share one view, except that a change which rewrites a file ends its view, so
// the lock is let go between two rewrites as it was before. After each view's changes the instance list
// is published for new browsers (snapshots.hpp). A change that throws is reported on the console and
// the others go on.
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

    // Waits until every change handed over before the call has been made. Not from a change.
    void wait_idle();

private:
    struct queued {
        registry_change change;
        bool rewrites_files;
    };

    void work();

    std::mutex mutex_;  // guards everything below but thread_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<queued> queue_;
    std::uint64_t handed_over_ = 0;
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
// gone by then). The process's registry worker applies it under a view, in the order of the reports,
// as long as the record is still registered: the hook holds the record weakly, and a record that has
// left the registry (its link taken away, registry_view::retire) is not touched.
template <typename Record, typename Report>
auto report_to_record(const std::weak_ptr<Record>& weak, Report report) {
    return [weak, report](auto&&... args) {
        auto change = report(args...);
        shared_registry_worker().hand_over([weak, change = std::move(change)](registry_view&) mutable {
            const auto record = weak.lock();
            if (record && record->client) change(*record);
        });
    };
}

}  // namespace zelto::dashboard
