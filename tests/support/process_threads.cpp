/*
 * Reads thread counts from the "Threads:" line of a process's /proc status file, and polls it
 * until an exact count or an upper bound is reached or a deadline passes. The exact wait re-reads
 * every millisecond. Both at-most waits share one template that takes the counting callable and
 * re-reads every ten milliseconds.
 */
#include "tests/support/process_threads.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace zelto::testing {

namespace {

int thread_count_in(const std::string& status_file) {
    std::ifstream status(status_file);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    // The result is -1 when the file cannot be opened or has no such line.
    return -1;
}

}  // namespace

int process_thread_count() { return thread_count_in("/proc/self/status"); }

int process_thread_count(pid_t pid) { return thread_count_in("/proc/" + std::to_string(pid) + "/status"); }

int baseline_thread_count() {
    std::thread([] {}).join();
    return process_thread_count();
}

int wait_for_thread_count(int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int now = process_thread_count();
    while (now != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        now = process_thread_count();
    }
    return now;
}

namespace {

template <typename Count>
bool wait_for_at_most(Count threads, int count, std::chrono::milliseconds timeout) {
    // Threads end on their own time and announce it to nobody: poll the kernel's count until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (threads() > count) {
        // The deadline is checked only after a read that is still over the bound, so a count that
        // is already low enough succeeds even with a zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

bool wait_for_thread_count_at_most(int count, std::chrono::milliseconds timeout) {
    return wait_for_at_most([] { return process_thread_count(); }, count, timeout);
}

bool wait_for_thread_count_at_most(pid_t pid, int count, std::chrono::milliseconds timeout) {
    // An unreadable status file reads as -1, which is never above a count of zero or more. A
    // process whose status file is gone therefore passes at once.
    return wait_for_at_most([pid] { return process_thread_count(pid); }, count, timeout);
}

}  // namespace zelto::testing
