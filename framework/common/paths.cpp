/*
 * Lets the environment replace the configuration root, the TLS folder and the log folder. The
 * accessors below return the stored folders.
 */
#include "framework/common/paths.hpp"

#include <cstdlib>

#include "framework/common/commons.hpp"

namespace zelto::paths {

namespace {
std::string tls_folder = "/etc/letsencrypt/live/zelto/";
std::string log_folder = "/var/log/zelto";

// "certs" becomes "certs/", and an empty text becomes "/".
std::string with_slash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}
}  // namespace

std::string load_environment_overrides() {
    if (const char* root = std::getenv("ZELTO_PATH"); root != nullptr) {
        const std::string value = root;
        // A malformed ZELTO_PATH returns at once, so the TLS and log overrides are then not read.
        // An empty ZELTO_PATH is refused rather than ignored.
        if (value.empty() || value.back() != '/') {
            return "ZELTO_PATH must end with \"/\": \"" + value + "\"";
        }
        commons::PATH = value;
    }
    if (const char* tls = std::getenv("ZELTO_TLS_DIR"); tls != nullptr && *tls != '\0') {
        tls_folder = with_slash(tls);
    }
    if (const char* logs = std::getenv("ZELTO_LOG_DIR"); logs != nullptr && *logs != '\0') {
        // Unlike the TLS folder, the log folder is taken as given, with no slash added.
        log_folder = logs;
    }
    return {};
}

const std::string& tls_dir() { return tls_folder; }
std::string certificate_chain_file() { return tls_folder + "fullchain.pem"; }
std::string private_key_file() { return tls_folder + "privkey.pem"; }
const std::string& log_dir() { return log_folder; }

}  // namespace zelto::paths
