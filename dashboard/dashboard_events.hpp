#pragma once

#include <string>

#include "framework/messaging/bus_event.hpp"
#include "framework/messaging/typed_events.hpp"

// The dashboard's own bus events: publications to browsers and the browsers' requests.
namespace zelto::messaging::dashboard {

// Publications: a compact JSON text as the value.
using ev_broadcast_dbd_record = bus_event<mt{308}, string_event>;
using ev_broadcast_dbd_unit = bus_event<mt{311}, string_event>;
using ev_broadcast_dbd_fundings_layout = bus_event<mt{573}, string_event>;
using ev_broadcast_dbd_fundings_content = bus_event<mt{574}, string_event>;

// A browser's request about one instance: its id and host are the first two items; an item that is
// missing leaves its field empty, items beyond the second are ignored.
template <mt Topic>
class instance_request final : public bus_event<Topic, string_vector_event> {
public:
    std::string instance_id;
    std::string host;

    explicit instance_request(const raw_event_ptr& record) : bus_event<Topic, string_vector_event>(record) {
        const auto& list = this->items;
        if (!list.empty()) instance_id = list[0];
        if (list.size() > 1) host = list[1];
    }
};

using ev_dbd_start_instance = instance_request<mt{314}>;
using ev_dbd_stop_instance = instance_request<mt{315}>;
using ev_dbd_restart_instance = instance_request<mt{316}>;
using ev_dbd_kill_instance = instance_request<mt{317}>;
using ev_dbd_unregister_instance = instance_request<mt{318}>;
using ev_dbd_switch_to_manual = instance_request<mt{324}>;
using ev_dbd_switch_to_auto = instance_request<mt{325}>;
using ev_dbd_start_calc = instance_request<mt{326}>;

// The funding task list, a JSON text.
using ev_dbd_rebuild_fundings_table = bus_event<mt{570}, string_event>;

}  // namespace zelto::messaging::dashboard
