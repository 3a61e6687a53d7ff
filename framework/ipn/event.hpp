#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/ipn/raw_event.hpp"

namespace zelto::ipn {

// The base of every typed IPN message: a typed base writes and reads the payload, a concrete
// message names its topic.
class Event {
public:
    Event() = default;
    explicit Event(std::shared_ptr<RawEvent> raw);

    virtual std::uint16_t get_topic() const = 0;
    virtual std::string payload() const = 0;
    // Reads the fields from the message's payload. On a bad payload it throws and the fields keep
    // their values.
    virtual void parse(std::shared_ptr<RawEvent> raw) = 0;

    virtual ~Event() = default;

    // A new raw message carrying get_topic() and payload().
    std::shared_ptr<RawEvent> raw_event() const;

protected:
    // The payload of a message handed to parse(); a missing message is a zelto::error.
    static const std::string& payload_of(const std::shared_ptr<RawEvent>& raw, const char* location);
};

}  // namespace zelto::ipn
