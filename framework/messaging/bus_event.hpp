#pragma once

#include "framework/messaging/mt.hpp"

namespace zelto::messaging {

// A concrete bus event: a typed base and its topic. The catalogue (bus_events.hpp) and the
// application's own events name each one with an alias or derive from it.
template <mt Topic, typename Base>
class bus_event : public Base {
public:
    static constexpr mt TOPIC = Topic;

    using Base::Base;

    mt topic() const override { return TOPIC; }
};

}  // namespace zelto::messaging
