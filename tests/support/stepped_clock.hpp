#pragma once

#include <atomic>
#include <chrono>

#include "framework/common/clock.hpp"

// Header only, so that the fuzzers use it too without the test-support library.
namespace zelto::testing {

// zelto::clock, stopped at a time of the test's choosing while this lives and moved only by the
// test; readable from any thread. Install it before any thread reads the clock, and let it go after
// they have ended. Each move tells the clock's listeners, so a thread asleep until a time of the
// clock wakes to read it again.
class SteppedClock {
public:
    using time_point = std::chrono::system_clock::time_point;

    explicit SteppedClock(time_point start) : at(start.time_since_epoch().count()) {
        zelto::clock::set_source([this] { return now(); });
    }
    ~SteppedClock() { zelto::clock::set_source(nullptr); }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    time_point now() const { return time_point(time_point::duration(at.load())); }
    void set(time_point t) {
        at = t.time_since_epoch().count();
        zelto::clock::moved();
    }
    void advance(std::chrono::nanoseconds step) {
        at += std::chrono::duration_cast<time_point::duration>(step).count();
        zelto::clock::moved();
    }

private:
    std::atomic<time_point::rep> at;
};

}  // namespace zelto::testing
