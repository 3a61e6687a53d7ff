#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace zelto::dashboard {

// One thread that ends what has left the registry: the links (a core's IPN client, an adapter's adapter
// client) and records of unregistered instances. Ending a link waits for it: for its close handshake,
// which a peer that stopped reading never answers (up to the link's close grace), then for its threads.
// Nobody else waits for that: not the bus worker that took the request, nor the registry lock. A link
// began its close when its record was retired (registry_view::retire), so links retired together close
// together: the reaper waits for each only for what is left of its close grace, and a thousand links
// whose peers never answer end in about one close grace, not one after another.
class link_reaper {
public:
    link_reaper();
    // Ends what is still queued, then ends and joins the thread.
    ~link_reaper();
    link_reaper(const link_reaper&) = delete;
    link_reaper& operator=(const link_reaper&) = delete;

    // Queues what is to be released on the reaper's thread (its last reference; its destructor does the
    // waiting). Waits for nothing.
    void take(std::shared_ptr<void> leaving);

    // Waits until everything taken before the call is released. Not from the reaper's thread.
    void wait_idle();

private:
    void work();

    std::mutex mutex_;  // guards everything below but thread_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<void>> queue_;
    std::uint64_t taken_ = 0;
    std::uint64_t released_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's reaper: made at its first use and never destroyed.
link_reaper& shared_link_reaper();

}  // namespace zelto::dashboard
