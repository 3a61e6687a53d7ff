/*
 * Runs a program through fork and execve with its standard output and error joined into one pipe,
 * and a reader thread drains that pipe into a string that keep_output_up_to can bound, counting
 * bytes and lines as it goes. The reader and every query share one mutex and condition variable,
 * so waits on text, on exit and on the end of the pipe all wake on the same notifications.
 * wait_exit reaps the child by polling. The destructor first releases any hold, then kills the
 * child if it is still running and joins the reader.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace zelto::testing {

std::size_t count_of(const std::string& haystack, const std::string& text) {
    // An empty text would be found at the same position forever, so it counts as zero.
    if (text.empty()) return 0;
    std::size_t n = 0;
    // Each search resumes after the end of the last match, so matches do not overlap: "aa" stands
    // twice in "aaaaa".
    for (auto pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + text.size())) ++n;
    return n;
}

std::string strip_ansi(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An ESC [ sequence is skipped up to the next 'm', whatever lies between: "\033[31mred"
        // gives "red". Without an 'm', the rest of the text is dropped.
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            auto end = text.find('m', i);
            if (end == std::string::npos) break;
            i = end;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string console_words(const std::string& output) {
    auto text = strip_ansi(output);
    // A wrapped line ends with the space of its last word, and the next starts with the indent.
    for (auto p = text.find(" \n  "); p != std::string::npos; p = text.find(" \n  ", p)) text.erase(p + 1, 3);
    return text;
}

std::string dashboard_binary() { return ZT_DASHBOARD_BINARY; }

std::string source_dir() { return ZELTO_SOURCE_DIR; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    int fds[2];
    // With O_CLOEXEC the pipe does not leak into the new program; dup2 clears the flag on the
    // copies at descriptors 1 and 2, so only those stay open, and end of file arrives once they
    // close.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("ChildProcess: pipe");

    // The argument vectors are built before fork, so the child only reads memory that already
    // exists.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_texts;
    // execve gets only these pairs, so the child inherits none of the parent's environment.
    for (const auto& [key, value] : environment) env_texts.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("ChildProcess: fork");
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        // Standard input comes from /dev/null, so a read there ends at once instead of waiting on
        // the test's input.
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The reader thread owns the read end and closes it after the end of file.
    reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

ChildProcess::~ChildProcess() {
    // A held reader would never see the end of file, and the join below would wait forever.
    hold_output(false);
    // Only a child that has not been reaped is killed; wait_exit reaps it, so its pid is not
    // reused.
    if (!exit_code_) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_loop(int fd) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The hold is checked before each read; while it is held, the pipe fills and the
            // child's writes block.
            changed_.wait(lock, [&] { return !held_; });
        }
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero means every write end has closed, that is, the child and anything that inherited
        // its output are done.
        if (n <= 0) break;
        const auto size = static_cast<std::size_t>(n);
        const auto lines = static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + size, '\n'));
        std::lock_guard lock(mutex_);
        output_bytes_ += size;
        output_lines_ += lines;
        // With a limit of 10, 8 bytes kept and a 5-byte chunk, 2 bytes are appended and the other
        // 3 are only counted.
        if (output_.size() < kept_limit_) output_.append(buffer.data(), std::min(size, kept_limit_ - output_.size()));
        // The observer gets the whole chunk whatever the limit, under the lock, so it sees bytes
        // in the order they were read.
        if (observer_) observer_(std::string_view(buffer.data(), size));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string ChildProcess::output_tail(std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    return output_.size() <= bytes ? output_ : "..." + output_.substr(output_.size() - bytes);
}

std::size_t ChildProcess::status_bytes(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        // rfind at position 0 tests for the prefix; "VmRSS:   2048 kB" gives 2048 from stoull,
        // which skips the leading blanks and stops at the space, so the result is 2097152.
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;  // "... kB"
    }
    return 0;
}

void ChildProcess::hold_output(bool hold) {
    {
        std::lock_guard lock(mutex_);
        held_ = hold;
    }
    changed_.notify_all();
}

void ChildProcess::keep_output_up_to(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    kept_limit_ = bytes;
    if (output_.size() > kept_limit_) output_.resize(kept_limit_);
}

std::size_t ChildProcess::output_bytes() const {
    std::lock_guard lock(mutex_);
    return output_bytes_;
}

std::size_t ChildProcess::output_lines() const {
    std::lock_guard lock(mutex_);
    return output_lines_;
}

bool ChildProcess::observe_output(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
    // The replay and the live chunks both happen under the lock, so no chunk can slip in between
    // them.
    if (observer_ && !output_.empty()) observer_(output_);
    // Equal sizes mean nothing was dropped before this call.
    return output_.size() == output_bytes_;
}

bool ChildProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_of(output_, text) >= count; });
}

void ChildProcess::send_signal(int signal) const {
    // A reaped pid may already belong to another process, so it is not signalled.
    if (!exit_code_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const auto r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A signal gives 128 plus its number: SIGKILL (9) yields 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // The child's end is not announced on a descriptor we can wait on; poll briefly.
        std::this_thread::sleep_for(5ms);
    }
    // Let the reader collect what the child wrote last.
    std::unique_lock lock(mutex_);
    // After up to 2 seconds the code is returned even if the pipe has not closed yet.
    changed_.wait_for(lock, 2s, [&] { return closed_; });
    return exit_code_;
}

}  // namespace zelto::testing
