#pragma once

#include <functional>
#include <mutex>

namespace zelto {

// A locked view: holds the owner's recursive mutex from construction to destruction and gives access
// to one guarded object meanwhile. Never copied: each view locks once and unlocks once.
template <typename T>
class ThreadSafeObject {
public:
    ThreadSafeObject(std::recursive_mutex* m, T* o, std::function<void()> release)
        : mutex(m), on_release(std::move(release)), object(o) {
        mutex->lock();
    }
    ~ThreadSafeObject() {
        if (on_release) on_release();
        mutex->unlock();
    }
    ThreadSafeObject(const ThreadSafeObject&) = delete;
    ThreadSafeObject& operator=(const ThreadSafeObject&) = delete;

    std::recursive_mutex* mutex;
    std::function<void()> on_release;
    T* object;
};

}  // namespace zelto
