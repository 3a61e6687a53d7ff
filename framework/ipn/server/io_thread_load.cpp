/*
 * Keeps one atomic count of open connections per I/O thread, at least one thread so that pick()
 * may read open_[0], and picks the thread with the fewest by a scan where the lowest index wins a
 * tie.
 */
#include "framework/ipn/server/io_thread_load.hpp"

#include <algorithm>

namespace zelto::ipn {

IoThreadLoad::IoThreadLoad(std::size_t threads)
    : threads_(std::max<std::size_t>(1, threads)), open_(std::make_unique<std::atomic<std::size_t>[]>(threads_)) {}

std::size_t IoThreadLoad::pick() const {
    std::size_t fewest = 0;
    std::size_t fewest_open = open_[0].load();
    for (std::size_t i = 1; i < threads_; ++i) {
        const auto open = open_[i].load();
        if (open < fewest_open) {
            fewest = i;
            fewest_open = open;
        }
    }
    return fewest;
}

}  // namespace zelto::ipn
