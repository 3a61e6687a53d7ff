#include "framework/common/whole_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelto::commons {

std::optional<std::string> read_whole_file(const std::string& path) {
    std::error_code ignored;
    // A folder opens as a stream that fails only once it is read.
    if (std::filesystem::is_directory(path, ignored)) return std::nullopt;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in.good()) return std::nullopt;
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (in.bad() || buffer.bad()) return std::nullopt;
        return buffer.str();
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

}  // namespace zelto::commons
