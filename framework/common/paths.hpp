#pragma once

#include <string>

namespace zelto::paths {

// Reads the environment overrides once, at start, before any thread exists:
// ZELTO_PATH (configuration root, must end with "/"), ZELTO_TLS_DIR and ZELTO_LOG_DIR.
// Returns an error text when an override is malformed, else an empty text.
std::string load_environment_overrides();

// The folder holding "fullchain.pem" and "privkey.pem", ending with "/".
const std::string& tls_dir();
std::string certificate_chain_file();
std::string private_key_file();

// The journal's folder.
const std::string& log_dir();

}  // namespace zelto::paths
