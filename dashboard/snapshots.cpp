#include "dashboard/snapshots.hpp"

#include <mutex>

#include "dashboard/fundings_file.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"

namespace zelto::dashboard {

void publish_snapshots() {
    std::lock_guard lock(registry_mutex);
    broadcast_slaves_locked();
    broadcast_units_locked();
    broadcast_fundings_locked();
}

}  // namespace zelto::dashboard
