#pragma once

#include <string>
#include <vector>

namespace zelto::commons {

// Writes `content` to `path` whole or not at all: a temporary file in the same folder is written and
// synced, then renamed over `path`. Returns an empty text on success, else why it failed (the old file
// stays as it was).
std::string write_file_atomically(const std::string& path, const std::string& content);

// Removes the temporary files that write_file_atomically leaves beside `path` when the process ends
// during a write (".<name>.tmp-" and six characters); nothing else. For start-up only, before anything
// writes `path`. Returns the names of the files removed.
std::vector<std::string> remove_leftover_temporaries(const std::string& path);

}  // namespace zelto::commons
