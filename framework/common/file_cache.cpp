/*
 * Keeps whole files in memory, keyed by path, and serves shared copies of them. get first stats
 * the path and compares that stamp with the kept entry while holding the lock. On a hit it moves
 * the path to the front of the use list. On a miss it reads the file through read_file without the
 * lock, then calls keep, which inserts the copy and evicts the least recently used files.
 * entries_, uses_ and kept_bytes_ change together and only while mutex_ is held, which drop_locked
 * requires of its caller.
 */
#include "framework/common/file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "framework/common/clock.hpp"

namespace zelto::commons {

namespace {

// Whole seconds and nanoseconds as one count: 2 s and 5 ns give 2000000005.
long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

file_cache::stamp stamp_of(const struct stat& status) {
    file_cache::stamp s;
    s.device = status.st_dev;
    s.inode = status.st_ino;
    s.size = status.st_size;
    s.modified_ns = nanoseconds(status.st_mtim);
    s.changed_ns = nanoseconds(status.st_ctim);
    return s;
}

// Closes a descriptor when it goes out of scope.
struct descriptor {
    explicit descriptor(int value) : fd(value) {}
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    const int fd;
};

struct file_read {
    std::shared_ptr<const std::string> content;
    file_cache::stamp seen;
    bool steady = false;  // the file did not change while it was read
};

// Reads the regular file `path` through to its end.
std::optional<file_read> read_file(const std::string& path) {
    const descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return std::nullopt;
    struct stat before {};
    // The stat is taken on the open descriptor, not the path, so the stamp describes the file
    // actually read even if the path is replaced meanwhile.
    if (::fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    auto content = std::make_shared<std::string>();
    // One byte more than the size it has, so that reaching the end costs no second allocation.
    content->resize(static_cast<std::size_t>(before.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        // The buffer doubles when full. A 10-byte file gets 11 bytes, and only if it has grown
        // does the buffer reach 22. Reading stops only when read returns 0.
        if (filled == content->size()) content->resize(content->size() * 2);
        const auto got = ::read(file.fd, content->data() + filled, content->size() - filled);
        // A read interrupted by a signal is retried rather than treated as failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    content->resize(filled);
    struct stat after {};
    if (::fstat(file.fd, &after) != 0) return std::nullopt;
    file_read result;
    result.seen = stamp_of(before);
    // Steady only if the stats before and after match and the byte count equals the size seen
    // first. A file that grows or shrinks mid-read is returned but never kept.
    result.steady = result.seen == stamp_of(after) && filled == static_cast<std::size_t>(before.st_size);
    result.content = std::move(content);
    return result;
}

}  // namespace

file_cache::file_cache(std::size_t capacity, std::size_t largest, std::chrono::milliseconds settle)
    : capacity_(capacity), largest_(largest), settle_(settle) {}

std::shared_ptr<const std::string> file_cache::get(const std::string& path) {
    struct stat status {};
    // A missing path or a non-regular file also discards any copy kept under that path.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        drop(path);
        return nullptr;
    }
    const auto on_disk = stamp_of(status);
    {
        std::lock_guard lock(mutex_);
        if (const auto at = entries_.find(path); at != entries_.end()) {
            if (at->second.seen == on_disk) {
                // Splicing moves the node to the front without allocating, so the entry's iterator
                // stays valid.
                uses_.splice(uses_.begin(), uses_, at->second.use);
                return at->second.content;
            }
            // A stale copy is dropped before the re-read so no other caller is served it.
            drop_locked(at);
        }
    }

    // Read without the lock: other files are served meanwhile.
    auto read = read_file(path);
    if (!read) {
        drop(path);
        return nullptr;
    }
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    const auto last_change_ns = std::max(read->seen.modified_ns, read->seen.changed_ns);
    // With settle at 1000 ms, a file last changed 400 ms ago is served but not kept. The later of
    // modification and change time counts.
    const bool settled = now_ns - last_change_ns >= std::chrono::nanoseconds(settle_).count();
    if (read->steady && settled && read->content->size() <= largest_) keep(path, read->seen, read->content);
    return std::move(read->content);
}

void file_cache::keep(const std::string& path, const stamp& seen, const std::shared_ptr<const std::string>& content) {
    std::lock_guard lock(mutex_);
    // Another thread may have kept this path meanwhile. Dropping it first keeps emplace from
    // failing and stops its bytes being counted twice.
    if (const auto at = entries_.find(path); at != entries_.end()) drop_locked(at);
    if (content->size() > capacity_) return;
    while (kept_bytes_ + content->size() > capacity_ && !uses_.empty()) drop_locked(entries_.find(uses_.back()));
    uses_.push_front(path);
    entries_.emplace(path, entry{seen, content, uses_.begin()});
    kept_bytes_ += content->size();
}

void file_cache::drop(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (const auto at = entries_.find(path); at != entries_.end()) drop_locked(at);
}

// The caller must hold mutex_ and pass a valid iterator. The bytes are read from the entry before
// it is erased.
void file_cache::drop_locked(std::unordered_map<std::string, entry>::iterator at) {
    kept_bytes_ -= at->second.content->size();
    uses_.erase(at->second.use);
    entries_.erase(at);
}

std::size_t file_cache::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
}

std::size_t file_cache::kept_files() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace zelto::commons
