#pragma once

#include <filesystem>
#include <string>

namespace zelto::testing {

// A certificate authority made at test time, and a server certificate it signed for
// localhost and 127.0.0.1 to 127.0.0.40, so parallel tests can give each stand-in its own address. Files: ca.pem,
// fullchain.pem, privkey.pem.
struct TestCertificates {
    std::filesystem::path folder;
    std::filesystem::path ca_file() const { return folder / "ca.pem"; }
    std::filesystem::path chain_file() const { return folder / "fullchain.pem"; }
    std::filesystem::path key_file() const { return folder / "privkey.pem"; }
};

// Makes the test CA and a server certificate in `folder` (created when missing).
// Throws std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// A second, unrelated CA with its own server certificate: for "untrusted" cases.
TestCertificates make_untrusted_certificates(const std::filesystem::path& folder);

}  // namespace zelto::testing
