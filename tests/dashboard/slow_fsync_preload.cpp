// An LD_PRELOAD library for the tests that kill the dashboard during a file rewrite: fsync and
// fdatasync of a regular file wait ZELTO_SLOW_FSYNC_MS milliseconds (default 50) before doing their
// work, which widens the window between writing a file and having it in place. Syncs of folders are
// left alone. While the file that ZELTO_FAILING_FSYNC_FLAG names exists, a sync of a regular file fails
// with EIO after its wait, as a failing disk's does.
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Waits before a sync of a regular file; true when the sync is to fail.
bool pause_before_sync(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    static const long milliseconds = [] {
        const char* text = std::getenv("ZELTO_SLOW_FSYNC_MS");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 50L;
    }();
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    const char* flag = std::getenv("ZELTO_FAILING_FSYNC_FLAG");
    struct stat flag_status {};
    return flag != nullptr && stat(flag, &flag_status) == 0;
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    const int saved = errno;
    if (pause_before_sync(fd)) {
        errno = EIO;
        return -1;
    }
    errno = saved;
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    const int saved = errno;
    if (pause_before_sync(fd)) {
        errno = EIO;
        return -1;
    }
    errno = saved;
    return real(fd);
}
