#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/common/clock.hpp"

namespace zelto::adapters {

class Client;

// One value that the adapter client mirrors from its adapter, with the value it started from.
//
// `set` stores a new value only when it differs from the held one by T's own equality: a `double`
// NaN therefore always differs (NaN == NaN is false), a currency NaN never does (its equality
// holds NaNs equal), maps of instruments compare their pointers. Only a real change runs the
// callbacks: first `on_change`, then the update callbacks in registration order.
//
// Threads: get, read, set, reset and get_last_set may be called from any thread; `value_mutex` makes each
// comparison-and-assignment and each read indivisible and is never held while a callback runs, so a
// callback may get, set or reset this holder or any other. Update callbacks are registered before
// the owning client runs; afterwards the list is only read. Two concurrent sets each compare and
// assign as a unit; their callbacks may then run on both threads at once.
template <typename T>
class ClientField {
public:
    using update_callback = std::function<void(Client*)>;
    using change_callback = std::function<void(const ClientField*)>;

    ClientField(const T& initial_value, Client* owner_, change_callback on_change_)
        : owner(owner_), value(initial_value), default_value(initial_value), on_change(std::move(on_change_)) {}

    ClientField(const ClientField&) = delete;
    ClientField& operator=(const ClientField&) = delete;

    T get() const {
        std::lock_guard lock(value_mutex);
        return value;
    }

    // What `look` returns for the held value, run under the lock: a look into a large value (a part
    // of it, an entry of a map) without copying the whole. `look` must not use this holder.
    template <typename Look>
    std::invoke_result_t<Look, const T&> read(Look&& look) const {
        std::lock_guard lock(value_mutex);
        return std::invoke(std::forward<Look>(look), std::as_const(value));
    }

    // The time of the last set or reset, changed or not; the clock's epoch before the first.
    std::chrono::system_clock::time_point get_last_set() const {
        std::lock_guard lock(value_mutex);
        return last_set;
    }

    void set(const T& new_value) {
        {
            std::lock_guard lock(value_mutex);
            last_set = zelto::clock::now();
            if (value == new_value) return;
            value = new_value;
        }
        if (on_change) on_change(this);
        for (const auto& callback : update_callbacks) callback(owner);
    }

    void reset() { set(default_value); }

    // Not guarded: register before the owning client runs.
    void hook_update_callback(const update_callback& callback) { update_callbacks.push_back(callback); }

private:
    Client* owner;
    T value;
    const T default_value;
    std::vector<update_callback> update_callbacks;
    change_callback on_change;
    mutable std::mutex value_mutex;
    std::chrono::system_clock::time_point last_set{};
};

}  // namespace zelto::adapters
