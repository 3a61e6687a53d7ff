/*
 * Reads what Linux's /proc reports about a process and about listening sockets. CPU time comes
 * from /proc/<pid>/stat, and memory and thread counts from named lines of /proc/<pid>/status.
 * Listening TCP ports come from /proc/net/tcp and tcp6. Each reading opens the file anew, so
 * values are current at the call, and wait_listening builds its polling on port_listening.
 */
#include "bench/process_probe.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zelto::bench {

double ProcessProbe::cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name is in parentheses and may hold spaces: count the fields after its end.
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) return -1;
    // Skipping ") " leaves the state, field 3, first in the stream.
    std::istringstream fields(line.substr(name_end + 2));
    std::string field;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; ++i)
        if (!(fields >> field)) return -1;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return -1;
    // Clock ticks to seconds: 250 ticks at 100 per second give 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ProcessProbe::status_field(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 tests for a prefix, and the colon stops "Threads" from matching a
        // longer name. stol skips the spaces and stops at " kB": "VmRSS:   12345 kB" gives 12345.
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

long ProcessProbe::resident_kib() const { return status_field("VmRSS"); }
long ProcessProbe::peak_resident_kib() const { return status_field("VmHWM"); }
int ProcessProbe::threads() const { return static_cast<int>(status_field("Threads")); }

namespace {

bool listed_listening(const std::string& table, int port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // "  0: 0100007F:1F90 00000000:0000 0A ..." — local address:port, remote, state (0A: LISTEN).
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;
        // The port is hexadecimal, e.g. 1F90 is 8080. The address is not compared, so any local
        // address counts.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

}  // namespace

bool port_listening(int port) {
    return listed_listening("/proc/net/tcp", port) || listed_listening("/proc/net/tcp6", port);
}

bool wait_listening(int port, std::chrono::milliseconds timeout, const std::function<bool()>& alive) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_listening(port)) return true;
        if (alive && !alive()) return false;
        // alive is asked only after the port test fails, so a server that listens and then ends
        // still counts as ready.
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace zelto::bench
