#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/browser_fleet.hpp"
#include "bench/process_probe.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"

namespace zelto::bench {

// The dashboard binary as a child process on a temporary deployment (configuration files, a
// certificate made on the spot, a fake sudo), for one benchmark case.
class DashboardProcess {
public:
    struct Options {
        // When set, "users" holds this user with a hash of the password made at run time.
        std::optional<BrowserFleet::Login> login;
        // Files written below the deployment's root before the start, e.g. "dashboard/registry.json".
        std::vector<std::pair<std::string, std::string>> files;
    };

    explicit DashboardProcess(const Options& options);
    // Ends the process with SIGTERM (SIGKILL when it does not end within a few seconds).
    ~DashboardProcess();
    DashboardProcess(const DashboardProcess&) = delete;
    DashboardProcess& operator=(const DashboardProcess&) = delete;

    // Starts the binary; true once it listens on its port, false when it ended or the deadline passed.
    bool start(std::chrono::milliseconds timeout = 30s);
    // From the start to the moment its port was seen listening.
    std::chrono::duration<double> time_to_listening() const { return listening_after_; }

    testing::TempDeployment& deployment() { return deployment_; }
    testing::ChildProcess& process() { return *process_; }
    ProcessProbe probe() const { return ProcessProbe(process_->pid()); }
    int port() const { return deployment_.port(); }
    std::filesystem::path ca_file() const { return deployment_.certificates().ca_file(); }
    std::filesystem::path web_folder() const { return deployment_.root() / "webapp" / "dashboard"; }

private:
    testing::TempDeployment deployment_;
    std::unique_ptr<testing::ChildProcess> process_;
    std::chrono::duration<double> listening_after_{0};
};

// A crypt(3) SHA-512 hash of `password`, made by `openssl passwd -6`.
std::string password_hash(const std::string& password);

}  // namespace zelto::bench
