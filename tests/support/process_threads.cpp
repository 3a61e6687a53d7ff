#include "tests/support/process_threads.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace zelto::testing {

int process_thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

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

bool wait_for_thread_count_at_most(int count, std::chrono::milliseconds timeout) {
    // Threads end on their own time and announce it to nobody: poll the kernel's count until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_thread_count() > count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace zelto::testing
