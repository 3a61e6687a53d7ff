/*
 * Runs the dashboard binary for one benchmark case. The constructor writes the configuration (the
 * port, the "bench" comment and, optionally, a single user with a password hash from openssl) and
 * any extra files into a temporary deployment. start() then launches the binary and waits for its
 * port, and the destructor ends it with SIGTERM.
 */
#include "bench/dashboard_process.hpp"

#include <signal.h>

#include <cstdio>
#include <stdexcept>

namespace zelto::bench {

std::string password_hash(const std::string& password) {
    // The password is a benchmark's own throw-away text without quotes.
    const std::string command = "openssl passwd -6 '" + password + "'";
    // The hash is read from openssl's standard output; a nonzero exit status or empty output
    // throws.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run openssl passwd");
    std::string hash;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) hash += buffer;
    if (::pclose(pipe) != 0 || hash.empty()) throw std::runtime_error("openssl passwd failed");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
}

DashboardProcess::DashboardProcess(const Options& options) {
    // The JSON is built by hand: with user "bench" it becomes
    // {"port":N,"comment":"bench","users":{"bench":"<hash>"}}.
    std::string configuration = R"({"port":)" + std::to_string(deployment_.port()) + R"(,"comment":"bench")";
    if (options.login) {
        configuration +=
            R"(,"users":{")" + options.login->user + R"(":")" + password_hash(options.login->password) + R"("})";
    }
    deployment_.write("dashboard/configuration.json", configuration + "}");
    for (const auto& [path, content] : options.files) deployment_.write(path, content);
}

DashboardProcess::~DashboardProcess() {
    // Nothing to end when start() was never called.
    if (!process_) return;
    process_->send_signal(SIGTERM);
    process_->wait_exit(10s);  // the destructor of the child kills it when it still runs
}

bool DashboardProcess::start(std::chrono::milliseconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    process_ = std::make_unique<testing::ChildProcess>(testing::dashboard_binary(), std::vector<std::string>{},
                                                       deployment_.environment());
    // wait_exit(0ms) only polls, and it has a value once the child has ended; the predicate lets
    // the wait stop once the binary has exited, instead of waiting out the full timeout.
    const bool listening =
        wait_listening(deployment_.port(), timeout, [this] { return !process_->wait_exit(0ms).has_value(); });
    // Recorded whether or not the port was reached.
    listening_after_ = std::chrono::steady_clock::now() - started;
    return listening;
}

}  // namespace zelto::bench
