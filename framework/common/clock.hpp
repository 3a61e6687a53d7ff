#pragma once

#include <chrono>
#include <functional>

namespace zelto::clock {

// "Now" for every time-out of the program. Tests replace the source to move time without waiting.
std::chrono::system_clock::time_point now();

// Replaces the source of "now"; an empty function restores the system clock. Not for use while
// other threads read the clock.
void set_source(std::function<std::chrono::system_clock::time_point()> source);

}  // namespace zelto::clock
