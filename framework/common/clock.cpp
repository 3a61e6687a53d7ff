#include "framework/common/clock.hpp"

namespace zelto::clock {

namespace {
std::function<std::chrono::system_clock::time_point()>& source() {
    static std::function<std::chrono::system_clock::time_point()> current;
    return current;
}
}  // namespace

std::chrono::system_clock::time_point now() {
    const auto& s = source();
    return s ? s() : std::chrono::system_clock::now();
}

void set_source(std::function<std::chrono::system_clock::time_point()> replacement) {
    source() = std::move(replacement);
}

}  // namespace zelto::clock
