#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>

namespace zelto::bench {

using namespace std::chrono_literals;

// What the kernel tells about one running process, read from /proc/<pid>/.
class ProcessProbe {
public:
    explicit ProcessProbe(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }
    // User plus system CPU time consumed so far (/proc/<pid>/stat), in seconds; -1 when unreadable.
    double cpu_seconds() const;
    // Resident memory now (VmRSS) and at its peak so far (VmHWM), in KiB; -1 when unreadable.
    long resident_kib() const;
    long peak_resident_kib() const;
    // Threads now; -1 when unreadable.
    int threads() const;

private:
    long status_field(const std::string& name) const;

    pid_t pid_;
};

// True when a socket of this machine listens on TCP `port` at any local address (/proc/net/tcp and tcp6).
bool port_listening(int port);

// Polls port_listening every millisecond until it holds, `alive` turns false or the deadline passes.
bool wait_listening(int port, std::chrono::milliseconds timeout, const std::function<bool()>& alive);

}  // namespace zelto::bench
