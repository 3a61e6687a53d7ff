/*
 * Builds a throw-away deployment in a fresh mkdtemp folder: root, log and bin folders, optional
 * configuration files and test certificates, and a shell script named sudo in bin that appends its
 * arguments to sudo.log. environment() puts that bin folder first on PATH and points the ZELTO_
 * variables at the folders. The destructor removes the whole tree.
 */
#include "tests/support/temp_deployment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelto::testing {

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened gives no characters, so the result is empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TempDeployment::TempDeployment() : TempDeployment(Options{}) {}

TempDeployment::TempDeployment(const Options& options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zt-dashboard-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place, which is why the string's own data is
    // passed and then kept as the folder.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("TempDeployment: mkdtemp");
    folder_ = pattern;
    std::filesystem::create_directories(root() / "dashboard");
    std::filesystem::create_directories(log_dir());
    std::filesystem::create_directories(bin_dir());

    // The dashboard configuration below embeds this port, so the port has to be settled first.
    port_ = options.port != 0 ? options.port : free_port();

    if (options.main_configuration) {
        write("configuration.json", R"({"address":"127.0.0.1","device":"test-device","os":"Debian 12"})");
    }
    if (options.dashboard_configuration) {
        write("dashboard/configuration.json", R"({"port":)" + std::to_string(port_) + R"(,"comment":"test"})");
    }
    // With certificates off, certs_ keeps an empty folder, and environment() checks for that.
    if (options.certificates) certs_ = make_test_certificates(tls_dir());

    const auto sudo = bin_dir() / "sudo";
    {
        // Each call appends "$*", all arguments joined by spaces, as one line, which sudo_calls()
        // reads back.
        std::ofstream out(sudo);
        out << "#!/bin/sh\n"
               "# Stands in for sudo in tests: records the arguments, runs nothing.\n"
               "printf '%s\\n' \"$*\" >> '"
            << sudo_log().string() << "'\n";
    }
    std::filesystem::permissions(sudo, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

TempDeployment::~TempDeployment() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
}

void TempDeployment::write(const std::string& relative, const std::string& content) const {
    const auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDeployment::read(const std::string& relative) const { return read_file(root() / relative); }

bool TempDeployment::exists(const std::string& relative) const { return std::filesystem::exists(root() / relative); }

std::string TempDeployment::sudo_calls() const { return read_file(sudo_log()); }

std::map<std::string, std::string> TempDeployment::environment() const {
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    // bin_dir() comes first so the fake sudo is found before the system one. An unset PATH falls
    // back to /usr/bin:/bin.
    env["PATH"] = bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin");
    env["ZELTO_PATH"] = root().string() + "/";
    env["ZELTO_TLS_DIR"] = tls_dir().string();
    env["ZELTO_LOG_DIR"] = log_dir().string();
    if (!certs_.folder.empty()) env["SSL_CERT_FILE"] = certs_.ca_file().string();
    env["TZ"] = "UTC";
    return env;
}

}  // namespace zelto::testing
