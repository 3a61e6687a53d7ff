/*
 * Replaces a file by writing a uniquely named temporary beside it and renaming that over the
 * target, and sweeps away such temporaries that an interrupted run left behind. Both functions
 * derive the folder and the ".<name>.tmp-" prefix through the same helpers. The start-up sweep
 * therefore matches exactly the names the writer creates: that prefix plus mkstemp's six
 * characters.
 */
#include "framework/common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zelto::commons {

namespace {

// The folder of `path` and the name prefix of its temporary files.
std::filesystem::path folder_of(const std::filesystem::path& target) {
    // A bare file name has an empty parent, so "." keeps mkstemp and the folder scan in the
    // working folder.
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".tmp-"; }

constexpr std::size_t unique_part = 6;  // mkstemp's XXXXXX

std::string system_error(const std::string& what, const std::string& path) {
    return what + " \"" + path + "\": " + std::strerror(errno);
}

}  // namespace

std::string write_file_atomically(const std::string& path, const std::string& content) {
    const std::filesystem::path target(path);
    const auto folder = folder_of(target);
    // For "data/a.json" this is "data/.a.json.tmp-XXXXXX". mkstemp rewrites the X's in place, so
    // the string must be writable, and it then holds the real temporary name.
    std::string temporary = (folder / (temporary_prefix(target) + std::string(unique_part, 'X'))).string();

    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return system_error("Can't create a temporary file beside", path);

    // Once the temporary exists, each later failure closes and unlinks it. The reason is built
    // first, so errno still belongs to the call that failed.
    auto fail = [&](const std::string& what) {
        std::string reason = system_error(what, temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return reason;
    };

    std::size_t written = 0;
    // write may take only part of the buffer, so the loop resumes at the offset reached. EINTR
    // retries without advancing.
    while (written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Can't write");
        }
        written += static_cast<std::size_t>(n);
    }
    // Readable like a file written the usual way (mkstemp makes it 0600).
    ::fchmod(fd, 0644);
    if (::fsync(fd) != 0) return fail("Can't sync");
    // The descriptor is not closed again after a failed close; only the temporary is removed.
    if (::close(fd) != 0) {
        std::string reason = system_error("Can't close", temporary);
        ::unlink(temporary.c_str());
        return reason;
    }
    // rename swaps the target in one step within the same folder, so readers see either the old or
    // the new content.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string reason = system_error("Can't replace", path);
        ::unlink(temporary.c_str());
        return reason;
    }
    // Make the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // A folder that can't be opened is not reported, since the new content is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::vector<std::string> remove_leftover_temporaries(const std::string& path) {
    const std::filesystem::path target(path);
    const auto prefix = temporary_prefix(target);
    std::vector<std::string> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(folder_of(target), error), end; !error && entries != end;
         entries.increment(error)) {
        const auto name = entries->path().filename().string();
        // Both the length and the prefix must match. For "a.json" only ".a.json.tmp-" followed by
        // exactly six characters is taken.
        if (name.size() != prefix.size() + unique_part || name.rfind(prefix, 0) != 0) continue;
        std::error_code not_removed;
        // Errors go to a local code, so an entry that vanished or can't be removed is skipped
        // instead of throwing.
        if (entries->is_regular_file(not_removed) && std::filesystem::remove(entries->path(), not_removed)) {
            removed.push_back(entries->path().string());
        }
    }
    return removed;
}

}  // namespace zelto::commons
