#include "framework/ipn/password_hash.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace zelto::ipn {

bool password_matches(const std::string& password, const std::string& hash) {
    if (hash.empty() || password.find('\0') != std::string::npos) return false;
    // crypt_data is large: keep it off the I/O thread's stack, and wipe it afterwards.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    bool match = false;
    // A failed hash comes back as NULL or as a text starting with "*".
    if (result != nullptr && result[0] != '*') {
        const std::size_t length = std::strlen(result);
        match = length == hash.size() && CRYPTO_memcmp(result, hash.data(), length) == 0;
    }
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return match;
}

}  // namespace zelto::ipn
