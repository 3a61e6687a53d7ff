#include "tests/support/console_recorder.hpp"

#include <cstdint>
#include <regex>
#include <sstream>

#include "framework/common/console.hpp"
#include "framework/common/report_throttle.hpp"
#include "tests/support/child_process.hpp"

namespace zelto::testing {

namespace {

// Without colours, and with the console's line wrapping undone: a wrapped line ends with the space
// after its last word, and its continuation starts with the indentation (" \n" and spaces become one
// space).
std::string unwrapped(const std::string& text) {
    const std::string plain = strip_ansi(text);
    std::string out;
    out.reserve(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain[i] == ' ' && i + 2 < plain.size() && plain[i + 1] == '\n' && plain[i + 2] == ' ') {
            out += ' ';
            i += 2;
            while (i + 1 < plain.size() && plain[i + 1] == ' ') ++i;
            continue;
        }
        out += plain[i];
    }
    return out;
}

}  // namespace

class ConsoleRecorder::Buffer : public std::streambuf {
public:
    // Copied under the lock, undone outside it: writers never wait for a look at a long output.
    std::string text() const {
        std::string copy;
        {
            std::lock_guard lock(mutex_);
            copy = text_;
        }
        return unwrapped(copy);
    }
    std::string raw() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Looks at the text each time it has changed, but outside the lock, so that writers never wait for
    // a look: under a sanitizer a look at a long output takes long, and writers that waited for each
    // one would slow the program under test to a crawl.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto looked_at = version_;
            std::string copy = text_;
            lock.unlock();
            const bool found = count_of(unwrapped(copy), part) >= count;
            lock.lock();
            if (found) return true;
            if (!changed_.wait_until(lock, deadline, [&] { return version_ != looked_at; })) return false;
        }
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            {
                std::lock_guard lock(mutex_);
                text_.push_back(static_cast<char>(c));
                ++version_;
            }
            changed_.notify_all();
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            std::lock_guard lock(mutex_);
            text_.append(s, static_cast<std::size_t>(n));
            ++version_;
        }
        changed_.notify_all();
        return n;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    std::uint64_t version_ = 0;  // counts the changes of text_
};

ConsoleRecorder::ConsoleRecorder() : buffer_(std::make_unique<Buffer>()) {
    // What earlier tests of the process printed holds none of the lines recorded here back.
    commons::report_throttle::instance().start_afresh();
    std::lock_guard lock(console::stdout_mtx);
    old_ = std::cout.rdbuf(buffer_.get());
}

ConsoleRecorder::~ConsoleRecorder() {
    std::lock_guard lock(console::stdout_mtx);
    std::cout.rdbuf(old_);
}

std::string ConsoleRecorder::text() const { return buffer_->text(); }

std::string ConsoleRecorder::raw() const { return buffer_->raw(); }

bool ConsoleRecorder::wait_for(const std::string& part, std::chrono::milliseconds timeout, std::size_t count) const {
    return buffer_->wait_for(part, timeout, count);
}

std::size_t ConsoleRecorder::count(const std::string& part) const { return count_of(text(), part); }

std::vector<std::string> ConsoleRecorder::lines() const {
    static const std::regex time_stamp(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d +)");
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        result.push_back(std::regex_replace(line.substr(first), time_stamp, ""));
    }
    return result;
}

}  // namespace zelto::testing
