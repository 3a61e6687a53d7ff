#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace zelto::ipn {

// The connections open on each of the server's I/O threads, and the choice of a thread for the next
// connection: the first thread that serves fewer than `packed` connections, and once all serve that
// many, the one that serves the fewest.
//
// Packed so, a broadcast to a few sessions wakes one thread rather than one per session (the cost of
// waking a thread is larger than that of writing a text), while many connections still share every
// thread. Counts are taken and given back from any thread; pick() is called by one thread at a time
// (the listener's).
class IoThreadLoad {
public:
    static constexpr std::size_t DEFAULT_PACKED = 16;

    explicit IoThreadLoad(std::size_t threads, std::size_t packed = DEFAULT_PACKED);
    IoThreadLoad(const IoThreadLoad&) = delete;
    IoThreadLoad& operator=(const IoThreadLoad&) = delete;

    std::size_t threads() const { return threads_; }
    // The thread for the next connection.
    std::size_t pick() const;
    // The count of connections open on `thread`, which a connection takes when it opens and gives back
    // when it closes.
    std::atomic<std::size_t>& open_on(std::size_t thread) { return open_[thread % threads_]; }
    std::size_t open(std::size_t thread) const { return open_[thread % threads_].load(); }

private:
    const std::size_t threads_;
    const std::size_t packed_;
    std::unique_ptr<std::atomic<std::size_t>[]> open_;
};

}  // namespace zelto::ipn
