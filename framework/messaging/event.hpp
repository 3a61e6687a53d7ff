#pragma once

#include <memory>
#include <string>

#include "framework/messaging/mt.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::messaging {

// A typed bus event: converts between a raw record and program values. Concrete events live on
// the stack or in shared pointers of their own type; nothing destroys one through this base, so
// the destructor is protected and not virtual.
class event {
public:
    std::string sender;

    event() = default;
    explicit event(const raw_event_ptr& record);

    virtual mt topic() const = 0;
    virtual std::string payload() const = 0;
    virtual std::string source() const = 0;
    virtual void parse(raw_event_ptr record) = 0;

    // A new record with this event's topic, sender, payload and source; peer fields empty.
    raw_event_ptr raw_event() const;

protected:
    ~event() = default;
    event(const event&) = default;
    event& operator=(const event&) = default;
};

}  // namespace zelto::messaging
