#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zelto::clock {

// "Now" for every time-out of the program. Tests replace the source to move time without waiting.
std::chrono::system_clock::time_point now();

// Replaces the source of "now"; an empty function restores the system clock. Not for use while
// other threads read the clock. Tells the listeners (below), since "now" jumps.
void set_source(std::function<std::chrono::system_clock::time_point()> source);

// Tells the listeners that "now" has moved other than by the passing of time: a replaced source
// was set or advanced. Whoever moves a source calls it after each move. Any thread.
void moved();

// Runs its listener on every `moved` (on the mover's thread) while it lives. A thread that sleeps
// until a time of this clock listens, so that a step of a replaced source wakes it to read "now"
// again. The listener runs with the clock's listener lock held: it may only notify (take a lock of
// its own briefly), never make or end a Listening nor call `moved`. The destructor waits for a run
// of the listener under way.
class Listening {
public:
    explicit Listening(std::function<void()> listener);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

private:
    std::uint64_t number;
};

}  // namespace zelto::clock
