/*
 * Copies a record's sender into a typed event, and writes an event back out as a new record whose
 * topic, payload and source come from the virtual methods.
 */
#include "framework/messaging/event.hpp"

#include "framework/common/exception.hpp"

namespace zelto::messaging {

event::event(const raw_event_ptr& record) {
    if (!record) throw zelto::error("An event needs a record to be read from", "zelto::messaging::event::event()");
    sender = record->sender;
}

raw_event_ptr event::raw_event() const {
    auto record = std::make_shared<messaging::raw_event>(sender);
    record->topic = topic();
    record->payload = payload();
    record->source = source();
    return record;
}

}  // namespace zelto::messaging
