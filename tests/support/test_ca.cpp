/*
 * Makes a throw-away CA and a server certificate signed by it by running openssl through the
 * shell. make() writes the extensions file, makes a self-signed CA, makes a key and request for
 * localhost, signs the request with the CA, and joins the server certificate and the CA into
 * fullchain.pem. The two public functions differ only in the CA's common name.
 */
#include "tests/support/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zelto::testing {

namespace {

void run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    // Output is discarded. Any nonzero status, including one from a missing openssl, throws with
    // the command text.
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("test certificates: command failed: " + command);
}

// Single quotes keep a path with spaces as one shell word.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

TestCertificates make(const std::filesystem::path& folder, const std::string& ca_name) {
    std::filesystem::create_directories(folder);
    const TestCertificates certs{folder};
    const auto ca_key = folder / "ca.key";
    const auto csr = folder / "server.csr";
    const auto ext = folder / "server.ext";
    const auto leaf = folder / "server.pem";
    {
        std::ofstream out(ext);
        out << "basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost";
        // Every loopback address a test may give a stand-in of its own: 127.0.0.1 to 127.0.0.40.
        for (int i = 1; i <= 40; ++i) out << ",IP:127.0.0." << i;
        out << "\n";
    }
    // -nodes leaves the keys unencrypted so they load without a passphrase, and -days 2 keeps the
    // certificates short-lived.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + ca_name +
        "' -keyout " + q(ca_key) + " -out " + q(certs.ca_file()));
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' -keyout " +
        q(certs.key_file()) + " -out " + q(csr));
    // -CAcreateserial creates the serial file next to the CA certificate on the first signing.
    run("openssl x509 -req -in " + q(csr) + " -CA " + q(certs.ca_file()) + " -CAkey " + q(ca_key) +
        " -CAcreateserial -days 2 -extfile " + q(ext) + " -out " + q(leaf));
    // The chain is the server certificate followed by the CA's (written here: run() sends a
    // command's standard output to /dev/null).
    {
        std::ofstream chain(certs.chain_file(), std::ios::binary | std::ios::trunc);
        for (const auto& part : {leaf, certs.ca_file()}) {
            std::ifstream in(part, std::ios::binary);
            chain << in.rdbuf();
        }
        // This is checked after both copies, so a failed write to the chain throws instead of
        // leaving a short file.
        if (!chain) throw std::runtime_error("test certificates: cannot write " + certs.chain_file().string());
    }
    return certs;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
    return make(folder, "ZT-DASHBOARD test CA");
}

TestCertificates make_untrusted_certificates(const std::filesystem::path& folder) {
    return make(folder, "Untrusted test CA");
}

}  // namespace zelto::testing
