#pragma once

#include <chrono>

namespace zelto::testing {

using namespace std::chrono_literals;

// The number of threads of this process, from /proc/self/status.
int process_thread_count();

// Waits until the process has at most `count` threads; false at the deadline.
bool wait_for_thread_count_at_most(int count, std::chrono::milliseconds timeout = 5s);

}  // namespace zelto::testing
