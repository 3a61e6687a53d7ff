#pragma once

#include <string>

namespace zelto::commons {

// Writes `content` to `path` whole or not at all: a temporary file in the same folder is written and
// synced, then renamed over `path`. Returns an empty text on success, else why it failed (the old file
// stays as it was).
std::string write_file_atomically(const std::string& path, const std::string& content);

}  // namespace zelto::commons
