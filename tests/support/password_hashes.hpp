#pragma once

#include <string>

namespace zelto::testing {

// A yescrypt hash of `password` with a fresh salt, as `mkpasswd -m yescrypt` makes it; "" when the
// system cannot make one. `cost` is crypt(3)'s cost parameter: 0 for the default (5), each step up
// doubling the time and memory a check of it takes.
std::string yescrypt_hash(const std::string& password, unsigned long cost = 0);

}  // namespace zelto::testing
