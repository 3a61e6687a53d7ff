/*
 * Makes the link tests' certificate sets once per process under one temporary folder. Each set is
 * built on its first request and kept in a function-local static, so later calls return the same
 * files. The misnamed set is signed by the trusted set's CA, so asking for it also builds the
 * trusted set and sets SSL_CERT_FILE. Shell commands run quietly, and any nonzero status throws.
 */
#include "tests/support/link_certificates.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelto::testing {

namespace {

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zt-link-certs-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable string that then
        // becomes the path.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        // Uses the error-code form so that a failed removal at exit does not throw from a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

Folder& folder() {
    // Built on first use; its destructor removes the folder and all sets in it at process exit.
    static Folder f;
    return f;
}

void run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("link certificates: command failed: " + command);
}

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Writes the chain file: the server certificate, then the CA certificate.
void write_chain(const TestCertificates& certificates, const std::filesystem::path& ca_file) {
    std::ifstream leaf(certificates.folder / "server.pem");
    std::ifstream ca(ca_file);
    std::ofstream chain(certificates.chain_file(), std::ios::trunc);
    chain << leaf.rdbuf() << ca.rdbuf();
    if (!chain) throw std::runtime_error("link certificates: cannot write " + certificates.chain_file().string());
}

}  // namespace

const TestCertificates& trusted_link_certificates() {
    static const TestCertificates certificates = [] {
        auto made = make_test_certificates(folder().path / "trusted");
        ::setenv("SSL_CERT_FILE", made.ca_file().c_str(), 1);
        return made;
    }();
    return certificates;
}

const TestCertificates& untrusted_link_certificates() {
    static const TestCertificates certificates = make_untrusted_certificates(folder().path / "untrusted");
    return certificates;
}

const TestCertificates& misnamed_link_certificates() {
    static const TestCertificates certificates = [] {
        // Fetched first so that the CA certificate and its key exist before the leaf is signed.
        const auto& ca = trusted_link_certificates();
        const TestCertificates made{folder().path / "misnamed"};
        std::filesystem::create_directories(made.folder);
        const auto ext = made.folder / "server.ext";
        const auto csr = made.folder / "server.csr";
        const auto leaf = made.folder / "server.pem";
        {
            std::ofstream out(ext);
            out << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:elsewhere.test\n";
        }
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=elsewhere.test' -keyout " +
            q(made.key_file()) + " -out " + q(csr));
        // Signs with the trusted CA's key for two days, adding the extensions written above.
        run("openssl x509 -req -in " + q(csr) + " -CA " + q(ca.ca_file()) + " -CAkey " + q(ca.folder / "ca.key") +
            " -CAcreateserial -days 2 -extfile " + q(ext) + " -out " + q(leaf));
        write_chain(made, ca.ca_file());
        return made;
    }();
    return certificates;
}

}  // namespace zelto::testing
