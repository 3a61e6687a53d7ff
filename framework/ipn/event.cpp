/*
 * raw_event() packs the subclass's topic and payload into a new RawEvent, and payload_of guards
 * the parse methods against a null message.
 */
#include "framework/ipn/event.hpp"

#include "framework/common/exception.hpp"

namespace zelto::ipn {

// The argument is not read here; the fields are filled by the subclass's parse().
Event::Event(std::shared_ptr<RawEvent>) {}

std::shared_ptr<RawEvent> Event::raw_event() const { return std::make_shared<RawEvent>(get_topic(), payload()); }

const std::string& Event::payload_of(const std::shared_ptr<RawEvent>& raw, const char* location) {
    if (!raw) throw zelto::error("No message to parse", location);
    return raw->payload;
}

}  // namespace zelto::ipn
