#pragma once

#include <string>

namespace zelto::ipn {

// True when `password` hashes, with the scheme and salt that `hash` names (crypt(3): "$6$...",
// "$y$...", ...), to exactly `hash`. The comparison takes the same time wherever the texts differ.
// An empty or unusable hash matches nothing.
bool password_matches(const std::string& password, const std::string& hash);

}  // namespace zelto::ipn
