#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/loopback.hpp"
#include "tests/support/test_ca.hpp"

namespace zelto::testing {

// A throw-away deployment of the dashboard: configuration root, TLS files, log folder and a
// fake `sudo` first on PATH that records its arguments instead of touching the firewall.
class TempDeployment {
public:
    struct Options {
        bool main_configuration = true;       // write root/configuration.json
        bool dashboard_configuration = true;  // write root/dashboard/configuration.json
        bool certificates = true;             // make the test CA and server certificate
        int port = 0;                         // 0: a port from free_port()

        // A bare folder: no configuration files and no certificates.
        static Options bare() { return {false, false, false, 0}; }
    };

    TempDeployment();
    explicit TempDeployment(const Options& options);
    ~TempDeployment();
    TempDeployment(const TempDeployment&) = delete;
    TempDeployment& operator=(const TempDeployment&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path root() const { return folder_ / "root"; }  // ZELTO_PATH
    std::filesystem::path tls_dir() const { return folder_ / "tls"; }
    std::filesystem::path log_dir() const { return folder_ / "log"; }
    std::filesystem::path bin_dir() const { return folder_ / "bin"; }
    std::filesystem::path sudo_log() const { return folder_ / "sudo.log"; }
    int port() const { return port_; }
    const TestCertificates& certificates() const { return certs_; }

    // Writes a file below root(), creating folders.
    void write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    // What the fake sudo recorded, one call a line.
    std::string sudo_calls() const;

    // The environment a dashboard child process runs with.
    std::map<std::string, std::string> environment() const;

private:
    std::filesystem::path folder_;
    int port_ = 0;
    TestCertificates certs_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zelto::testing
