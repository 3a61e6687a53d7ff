#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelto::commons {

// Whole files kept in memory for answers that send the same files again and again (the web
// application's files): a file is read once and its bytes are shared by every answer that sends it,
// without a copy, for as long as the file stays as it was on disk.
//
// Each look-up checks the file on disk first (one stat): a file whose device, inode, size, or
// modification or change time differs from the kept copy's is read anew, and a file that is gone or
// no longer a regular file is dropped and not served. File times advance in steps of a clock tick, so
// a file changed twice within one tick could keep its times: a file changed less than `settle` before
// now (zelto::clock::now()) is read on each look-up and kept only once it has been left alone that
// long.
//
// Bounded: at most `capacity` bytes are kept, the least recently used files go first, and a file
// larger than `largest` is read on each look-up and never kept. Any thread may call it.
class file_cache {
public:
    static constexpr std::size_t default_capacity = 32u << 20;
    static constexpr std::size_t default_largest = 4u << 20;
    static constexpr std::chrono::milliseconds default_settle{1000};

    explicit file_cache(std::size_t capacity = default_capacity, std::size_t largest = default_largest,
                        std::chrono::milliseconds settle = default_settle);
    file_cache(const file_cache&) = delete;
    file_cache& operator=(const file_cache&) = delete;

    // The content of the regular file `path`, byte for byte; empty when the file is absent, not a
    // regular file or cannot be read through.
    std::shared_ptr<const std::string> get(const std::string& path);

    // Bytes and files kept now.
    std::size_t kept_bytes() const;
    std::size_t kept_files() const;

    // What identifies one state of a file on disk.
    struct stamp {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        long long size = 0;
        long long modified_ns = 0;
        long long changed_ns = 0;
        bool operator==(const stamp&) const = default;
    };

private:
    struct entry {
        stamp seen;
        std::shared_ptr<const std::string> content;
        std::list<std::string>::iterator use;  // its place in `uses`
    };

    void keep(const std::string& path, const stamp& seen, const std::shared_ptr<const std::string>& content);
    void drop(const std::string& path);
    void drop_locked(std::unordered_map<std::string, entry>::iterator at);

    const std::size_t capacity_;
    const std::size_t largest_;
    const std::chrono::milliseconds settle_;

    mutable std::mutex mutex_;  // guards the members below
    std::unordered_map<std::string, entry> entries_;
    std::list<std::string> uses_;  // paths, most recently used first
    std::size_t kept_bytes_ = 0;
};

}  // namespace zelto::commons
