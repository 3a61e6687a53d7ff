#pragma once

#include <sys/types.h>

#include <chrono>

namespace zelto::testing {

using namespace std::chrono_literals;

// The number of threads of this process, from /proc/self/status.
int process_thread_count();
// The number of threads of process `pid` (a child process), from /proc/<pid>/status; -1 when unreadable.
int process_thread_count(pid_t pid);

// The thread count before a test starts threads of its own. One thread is started and joined
// first, so that helper threads a runtime starts with the first thread (ThreadSanitizer's, for
// one) are already counted.
int baseline_thread_count();

// Waits until the process has exactly `count` threads; the last count seen, `count` unless the
// deadline passed first.
int wait_for_thread_count(int count, std::chrono::milliseconds timeout = 10s);

// Waits until the process has at most `count` threads; false at the deadline.
bool wait_for_thread_count_at_most(int count, std::chrono::milliseconds timeout = 5s);
// The same for process `pid`.
bool wait_for_thread_count_at_most(pid_t pid, int count, std::chrono::milliseconds timeout = 5s);

}  // namespace zelto::testing
