/*
 * Runs the step over and over on its own thread. stop() sets the shared flag under the mutex,
 * wakes the sleeping thread and joins it, so no step runs after stop() returns.
 */
#include "tests/support/paced.hpp"

namespace zelto::testing {

using std::chrono::steady_clock;

Paced::Paced(std::chrono::milliseconds period, std::function<void()> step)
    : thread_([this, period, step = std::move(step)] {
          std::unique_lock lock(mutex_);
          for (auto next = steady_clock::now(); !stopped_; next += period) {
              lock.unlock();
              step();
              lock.lock();
              // Deadlines are the start time plus whole periods, so a step's own duration does not
              // push later steps back. A deadline that has already passed returns at once, and a
              // stop wakes the wait early.
              stop_.wait_until(lock, next + period, [this] { return stopped_; });
          }
      }) {}

Paced::~Paced() { stop(); }

void Paced::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace zelto::testing
