#include "dashboard/snapshots.hpp"

#include "dashboard/dashboard_events.hpp"
#include "dashboard/fundings_view.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"

namespace zelto::dashboard {

namespace {

std::string text_of(const messaging::event& snapshot, const std::string& sender) {
    auto record = snapshot.raw_event();
    record->sender = sender;
    return record->dump();
}

}  // namespace

std::vector<std::string> snapshot_texts(const std::string& sender) {
    namespace dbd = messaging::dashboard;
    registry_view view;
    return {text_of(dbd::ev_broadcast_dbd_record(instance_list_text(view)), sender),
            text_of(dbd::ev_broadcast_dbd_unit(unit_list_text(view)), sender),
            text_of(dbd::ev_broadcast_dbd_fundings_layout(fundings_layout_text(view)), sender),
            text_of(dbd::ev_broadcast_dbd_fundings_content(fundings_content_text(view)), sender)};
}

}  // namespace zelto::dashboard
