#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "dashboard/registry.hpp"

namespace zelto::testing {

// Empties the registry. The records' links end after the registry mutex is released, as their hooks
// may be waiting for it. Call without holding the mutex.
inline void clear_registry() {
    std::vector<std::shared_ptr<dashboard::slave>> old_slaves;
    std::vector<std::shared_ptr<dashboard::adapter_slave>> old_adapters;
    {
        std::lock_guard lock(dashboard::registry_mutex);
        old_slaves.swap(dashboard::slaves);
        old_adapters.swap(dashboard::adapters);
    }
}

}  // namespace zelto::testing
