#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelto::testing {

using namespace std::chrono_literals;

// A program run as a child process with its standard output and error captured.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment);
    ~ChildProcess();  // kills the child when it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Everything the child wrote so far (up to the bound that keep_output_up_to sets).
    std::string output() const;
    // The last `bytes` of what output() holds, for failure messages (the whole may be megabytes).
    std::string output_tail(std::size_t bytes = 4000) const;
    // From now on only the first `bytes` of the output are kept (the rest is counted and dropped), so
    // that a child that floods its output costs the test bounded memory and bounded look-ups.
    void keep_output_up_to(std::size_t bytes);
    // While held, the child's output is not read: once the pipe is full, the child's writes wait, as they
    // do on a console that cannot keep up.
    void hold_output(bool hold);
    // Bytes and lines (newlines) the child wrote so far, kept or not.
    std::size_t output_bytes() const;
    std::size_t output_lines() const;
    // Gives `observer` the output kept so far, then every byte the child writes from now on, in order,
    // kept or not (on the thread that reads the child's output, so it must be quick and must not call
    // back into this object). False when output was dropped before the call (see keep_output_up_to),
    // so the observer has not seen all of it. One observer at a time; an empty one ends observing.
    bool observe_output(std::function<void(std::string_view)> observer);
    // Waits until the output holds `text` at least `count` times; false at the deadline.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s, std::size_t count = 1) const;

    void send_signal(int signal) const;
    // Waits for the child to end; its exit code (128 + signal when a signal ended it), or none at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

    pid_t pid() const { return pid_; }
    // A field of the child's /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
    std::size_t status_bytes(const std::string& field) const;

private:
    void read_loop(int fd);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_;
    std::size_t kept_limit_ = static_cast<std::size_t>(-1);
    std::function<void(std::string_view)> observer_;
    std::size_t output_bytes_ = 0;
    std::size_t output_lines_ = 0;
    bool closed_ = false;
    bool held_ = false;
};

// The zt-dashboard binary built with the tests.
std::string dashboard_binary();

// The project's source folder.
std::string source_dir();

// How many times `text` stands in `haystack`.
std::size_t count_of(const std::string& haystack, const std::string& text);

// Output without ANSI colour sequences, for tests that look at the words only.
std::string strip_ansi(const std::string& text);

// Console output without colours and with the lines of wrapped messages joined again.
std::string console_words(const std::string& output);

}  // namespace zelto::testing
