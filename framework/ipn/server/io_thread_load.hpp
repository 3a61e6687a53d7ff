#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace zelto::ipn {

// The connections open on each of the server's I/O threads, and the choice of a thread for the next
// connection: the one that serves the fewest (the first of them on a tie), so that connections that
// come together (a browser's requests, a load of them) share all the threads.
//
// Counts are taken and given back from any thread; pick() is called by one thread at a time (the
// listener's).
class IoThreadLoad {
public:
    explicit IoThreadLoad(std::size_t threads);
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
    std::unique_ptr<std::atomic<std::size_t>[]> open_;
};

}  // namespace zelto::ipn
