/*
 * Asks libxcrypt for a yescrypt setting with a random salt, then hashes the password with the
 * reentrant crypt_r. A failure at either step gives an empty string.
 */
#include "tests/support/password_hashes.hpp"

#include <crypt.h>

#include <memory>

namespace zelto::testing {

std::string yescrypt_hash(const std::string& password, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", cost, nullptr, 0, setting, sizeof setting) == nullptr) return {};
    const auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), setting, data.get());
    // crypt_r can report failure as a string starting with '*', so that result also counts as
    // empty.
    return hash != nullptr && hash[0] != '*' ? hash : std::string();
}

}  // namespace zelto::testing
