#pragma once

#include <optional>
#include <string>

namespace zelto::commons {

// The whole content of a regular file, byte for byte; none when it is absent, a folder, or cannot be
// read through.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace zelto::commons
