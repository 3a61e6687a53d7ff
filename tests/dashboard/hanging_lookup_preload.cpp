// An LD_PRELOAD library for the tests of a name server that never answers: getaddrinfo of a host name
// that ends with ".hang.test" never returns. Each such call first appends the name and a line break to
// the file that ZELTO_HANGING_LOOKUP_LOG names (when set), so a test can count the look-ups that hang.
// Every other name goes to the system's getaddrinfo.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char HANGING[] = ".hang.test";

bool hangs(const char* node) {
    if (node == nullptr) return false;
    const std::size_t length = std::strlen(node);
    const std::size_t suffix = sizeof HANGING - 1;
    return length > suffix && std::strcmp(node + length - suffix, HANGING) == 0;
}

void note(const char* node) {
    const char* log = std::getenv("ZELTO_HANGING_LOOKUP_LOG");
    if (log == nullptr) return;
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: lines of calls on several threads never mix.
    char line[1100];
    const std::size_t length = std::strlen(node) < 1024 ? std::strlen(node) : 1024;
    std::memcpy(line, node, length);
    line[length] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, line, length + 1);
    ::close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    if (hangs(node)) {
        note(node);
        for (;;) {
            timespec hour{3600, 0};
            ::nanosleep(&hour, nullptr);
        }
    }
    static const auto real = reinterpret_cast<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>(
        dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}
