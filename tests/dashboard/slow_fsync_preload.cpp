// An LD_PRELOAD library for the tests that kill the dashboard during a file rewrite: fsync and
// fdatasync of a regular file wait ZELTO_SLOW_FSYNC_MS milliseconds (default 50) before doing their
// work, which widens the window between writing a file and having it in place. Syncs of folders are
// left alone.
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

void pause_before_sync(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    static const long milliseconds = [] {
        const char* text = std::getenv("ZELTO_SLOW_FSYNC_MS");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 50L;
    }();
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    const int saved = errno;
    pause_before_sync(fd);
    errno = saved;
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    const int saved = errno;
    pause_before_sync(fd);
    errno = saved;
    return real(fd);
}
