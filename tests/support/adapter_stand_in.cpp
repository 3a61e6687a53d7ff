#include "tests/support/adapter_stand_in.hpp"

#include <utility>

#include "tests/support/link_certificates.hpp"

namespace zelto::testing {

CoreIdentity adapter_identity() {
    CoreIdentity adapter;
    adapter.application = 3;  // adapter
    adapter.identity = "ADAPTER1";
    adapter.unit_id = 0;
    adapter.device = "adapter-device";
    adapter.comment = "stand-in adapter";
    return adapter;
}

CoreStandInOptions adapter_options(const std::string& address) {
    CoreStandInOptions options;
    options.address = address;
    options.certificates = trusted_link_certificates().folder;
    options.greeting = core_greeting(adapter_identity());
    return options;
}

AdapterStandIn::AdapterStandIn(CoreStandInOptions options) : CoreStandIn(std::move(options)) {}

void AdapterStandIn::publish(int topic, const std::string& payload) { push(ipn_text(topic, payload)); }

}  // namespace zelto::testing
