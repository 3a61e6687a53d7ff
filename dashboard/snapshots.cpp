#include "dashboard/snapshots.hpp"

#include "dashboard/fundings_view.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"

namespace zelto::dashboard {

void publish_snapshots() {
    registry_view view;
    broadcast_slaves(view);
    broadcast_units(view);
    broadcast_fundings(view);
}

}  // namespace zelto::dashboard
