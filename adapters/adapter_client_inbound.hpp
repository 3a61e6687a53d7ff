#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/ipn/raw_event.hpp"

namespace zelto::adapters {

class Client;

// The client's handlers of the messages its adapter publishes: one per topic, in the catalogue's
// order, run on the link's In Queue thread.
struct Inbound {
    // Runs the handler of the message's topic; what it throws is reported once on the console and
    // goes no further. A topic without a handler is ignored.
    static void dispatch(Client& client, const std::shared_ptr<zelto::ipn::RawEvent>& message);
    // The topics with a handler, in the catalogue's order.
    static std::vector<std::uint16_t> topics();
};

}  // namespace zelto::adapters
