#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelto::testing {

using namespace std::chrono_literals;

// Records what the console writes to standard output while it lives, safely for writers on any thread
// (the console writes whole lines and blocks under zelto::console::stdout_mtx, and so does the switch).
// It starts the process-wide report throttle afresh (report_throttle::start_afresh), so that the reports
// and link lines of earlier tests in the process hold none of its lines back.
class ConsoleRecorder {
public:
    ConsoleRecorder();
    ~ConsoleRecorder();
    ConsoleRecorder(const ConsoleRecorder&) = delete;
    ConsoleRecorder& operator=(const ConsoleRecorder&) = delete;

    // Everything written so far, without ANSI colour sequences and with wrapped lines joined.
    std::string text() const;
    // Everything written so far, byte for byte as the console wrote it.
    std::string raw() const;
    // Waits until the text holds `part` at least `count` times; false at the deadline.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout = 10s, std::size_t count = 1) const;
    std::size_t count(const std::string& part) const;
    // The text as lines, each without its indentation and without a log line's time stamp; blank
    // lines left out. A warning block gives its badge line and its message line.
    std::vector<std::string> lines() const;

    class Buffer;

private:
    std::unique_ptr<Buffer> buffer_;
    std::streambuf* old_;
};

}  // namespace zelto::testing
