// An LD_PRELOAD library for the tests that move a running dashboard's wall clock: clock_gettime of
// CLOCK_REALTIME, which std::chrono::system_clock reads, returns the true time plus an offset in
// milliseconds. The offset is read from the file that ZELTO_CLOCK_OFFSET_FILE names, on every call, so a
// test moves the clock by replacing the file (write a temporary file and rename it over). A missing or
// unreadable file means no offset. The monotonic clocks, and every other clock, are left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

long long offset_milliseconds() {
    const char* path = std::getenv("ZELTO_CLOCK_OFFSET_FILE");
    if (path == nullptr) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    if (size <= 0) return 0;
    return std::strtoll(text, nullptr, 10);
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
    static const auto real = next_definition<int (*)(clockid_t, timespec*)>("clock_gettime");
    const int result = real(clock, time);
    if (result != 0 || clock != CLOCK_REALTIME) return result;
    const int saved = errno;
    const long long offset = offset_milliseconds();
    errno = saved;
    long long seconds = time->tv_sec + offset / 1000;
    long long nanoseconds = time->tv_nsec + (offset % 1000) * 1000000LL;
    if (nanoseconds >= 1000000000LL) {
        nanoseconds -= 1000000000LL;
        ++seconds;
    } else if (nanoseconds < 0) {
        nanoseconds += 1000000000LL;
        --seconds;
    }
    time->tv_sec = static_cast<time_t>(seconds);
    time->tv_nsec = static_cast<long>(nanoseconds);
    return result;
}
