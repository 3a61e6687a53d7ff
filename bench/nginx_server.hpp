#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>

#include "tests/support/test_ca.hpp"

namespace zelto::bench {

using namespace std::chrono_literals;

// nginx from Debian serving one folder over TLS 1.3 on 127.0.0.1, with its own configuration in
// `work` (nginx.conf, nginx.pid, error.log) and the given certificate. It runs in the foreground
// as a child of this process and is stopped by the destructor.
class NginxServer {
public:
    NginxServer(const std::filesystem::path& work, const std::filesystem::path& root,
                const testing::TestCertificates& certificates);
    // Fast shutdown (SIGTERM to the master, which stops its workers); SIGKILL after a few seconds.
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Waits until it listens; false when it ended or the deadline passed (see error.log in `work`).
    bool wait_ready(std::chrono::milliseconds timeout = 10s);
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    bool exited(std::chrono::milliseconds timeout);

    std::filesystem::path work_;
    int port_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace zelto::bench
