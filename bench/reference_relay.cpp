/*
 * Runs the Node reference relay as a child process and waits for it to be ready. find_program
 * searches PATH folder by folder. The constructor checks that node and the ws package exist, picks
 * a free port and starts the script with address, port, core URL and certificate paths as
 * arguments, with NODE_PATH pointing at the modules folder. wait_ready requires both output
 * markers and then the port in /proc, and the destructor sends SIGTERM and waits.
 */
#include "bench/reference_relay.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_deployment.hpp"

namespace zelto::bench {

std::filesystem::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH the search falls back to /usr/bin and /bin, and an empty entry stands for the
    // current folder.
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        // The first executable match wins, in PATH order.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

ReferenceRelay::ReferenceRelay(const std::filesystem::path& script, const std::filesystem::path& modules,
                               const testing::TestCertificates& certificates, const std::string& core_url)
    : port_(testing::free_port()) {
    const auto node = find_program("node");
    // The empty path from find_program is how a missing node shows up here.
    if (node.empty()) throw std::runtime_error("node is not installed (bench/setup installs it)");
    if (!std::filesystem::exists(modules / "ws")) {
        throw std::runtime_error("the ws package is missing in " + modules.string() + " (bench/setup installs it)");
    }
    const char* path = std::getenv("PATH");
    process_ = std::make_unique<testing::ChildProcess>(
        node.string(),
        std::vector<std::string>{script.string(), "127.0.0.1", std::to_string(port_), core_url,
                                 certificates.folder.string(), certificates.ca_file().string()},
        std::map<std::string, std::string>{{"NODE_PATH", modules.string()}, {"PATH", path ? path : "/usr/bin:/bin"}});
}

ReferenceRelay::~ReferenceRelay() {
    process_->send_signal(SIGTERM);
    process_->wait_exit(10s);
}

bool ReferenceRelay::wait_ready(std::chrono::milliseconds timeout) {
    // Each marker wait gets the full timeout, so readiness can take up to twice `timeout`. The
    // port is checked once, after both markers.
    return process_->wait_for("listening", timeout) && process_->wait_for("linked", timeout) && port_listening(port_);
}

}  // namespace zelto::bench
