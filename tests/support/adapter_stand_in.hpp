#pragma once

#include <string>

#include "tests/support/core_stand_in.hpp"

namespace zelto::testing {

// What an adapter says about itself in its greeting: a core's greeting with the adapter's program type.
CoreIdentity adapter_identity();

// Options for an adapter stand-in on `address` with the trusted link certificates and the adapter's greeting.
CoreStandInOptions adapter_options(const std::string& address = "127.0.0.1");

// An adapter as far as its client goes: the robot-core stand-in greeting as an adapter. Like a real
// adapter it publishes without waiting for subscriptions. The wire texts it is given are written by
// hand in the tests; `set_responder` scripts answers, `close_normally` and `drop_connections` end links.
class AdapterStandIn : public CoreStandIn {
public:
    explicit AdapterStandIn(CoreStandInOptions options = adapter_options());

    // Pushes "@" topic FS payload to every open connection.
    void publish(int topic, const std::string& payload);
};

}  // namespace zelto::testing
