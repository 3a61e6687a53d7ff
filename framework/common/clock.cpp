/*
 * Keeps a replaceable source for "now" and a registry of listeners to call when that time is
 * moved. Each Listening stores its callback under a fresh number in a map guarded by one mutex.
 * moved runs every callback under that lock, so a destructor waiting on the same lock cannot
 * return while its listener runs.
 */
#include "framework/common/clock.hpp"

#include <map>
#include <mutex>

namespace zelto::clock {

namespace {

std::function<std::chrono::system_clock::time_point()>& source() {
    static std::function<std::chrono::system_clock::time_point()> current;
    return current;
}

struct Listeners {
    std::mutex mutex;  // guards everything below; held while the listeners run
    std::map<std::uint64_t, std::function<void()>> by_number;
    std::uint64_t last = 0;
};

// Never destroyed: a listening thread may end during the process's exit.
Listeners& listeners() {
    static auto* const all = new Listeners;
    return *all;
}

}  // namespace

std::chrono::system_clock::time_point now() {
    const auto& s = source();
    // An empty function means no replacement, so the system clock is read.
    return s ? s() : std::chrono::system_clock::now();
}

void set_source(std::function<std::chrono::system_clock::time_point()> replacement) {
    source() = std::move(replacement);
    moved();
}

void moved() {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    for (const auto& [number, listener] : all.by_number) listener();
}

Listening::Listening(std::function<void()> listener) {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    number = ++all.last;
    all.by_number.emplace(number, std::move(listener));
}

Listening::~Listening() {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    all.by_number.erase(number);
}

}  // namespace zelto::clock
