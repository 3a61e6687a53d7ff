#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/process_probe.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_ca.hpp"

namespace zelto::bench {

// The reference relay of the fan-out benchmark (reference_relay.js on Node with the `ws`
// package) as a child process on 127.0.0.1.
class ReferenceRelay {
public:
    // `modules`: the node_modules folder that holds `ws` (bench/setup installs it).
    ReferenceRelay(const std::filesystem::path& script, const std::filesystem::path& modules,
                   const testing::TestCertificates& certificates, const std::string& core_url);
    ~ReferenceRelay();  // SIGTERM, then SIGKILL when it does not end
    ReferenceRelay(const ReferenceRelay&) = delete;
    ReferenceRelay& operator=(const ReferenceRelay&) = delete;

    // Waits until it listens and its link to the core is up; false (see output()) otherwise.
    bool wait_ready(std::chrono::milliseconds timeout = 20s);
    int port() const { return port_; }
    ProcessProbe probe() const { return ProcessProbe(process_->pid()); }
    std::string output() const { return process_->output(); }

private:
    int port_;
    std::unique_ptr<testing::ChildProcess> process_;
};

// The full path of a program found on PATH; empty when there is none.
std::filesystem::path find_program(const std::string& name);

}  // namespace zelto::bench
