#pragma once

#include "tests/support/test_ca.hpp"

namespace zelto::testing {

// Certificates for the IPN link tests, made once per process in a temporary folder that is removed at exit.
// The first call also points SSL_CERT_FILE at the test CA, so that clients trust it as their only anchor.
const TestCertificates& trusted_link_certificates();
// A server certificate from a CA that nobody trusts.
const TestCertificates& untrusted_link_certificates();
// A server certificate from the trusted CA that names only the host "elsewhere.test".
const TestCertificates& misnamed_link_certificates();

}  // namespace zelto::testing
