#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/common/exception.hpp"
#include "framework/ipn/raw_event.hpp"

namespace zelto::adapters {

class Client;

// The client's handlers of the messages its adapter publishes: one per topic, in the catalogue's
// order, run on the link's In Queue thread.
struct Inbound {
    // Runs the handler of the message's topic; what it throws is reported once on the console
    // (failure_report; throttled per adapter) and goes no further. A topic without a handler is
    // ignored.
    static void dispatch(Client& client, const std::shared_ptr<zelto::ipn::RawEvent>& message);
    // The report of the exception being handled (call it only inside a catch block) as the failure
    // of `message`: it names the message, its topic and the adapter, quotes the cause's message and
    // the payload bounded and printable (bounded_failure, bounded_quote), and quotes nothing of a
    // credential message; its trace is the cause's, then "zelto::adapters::Client[<letter>]::<name>()".
    static zelto::exception failure_report(const Client& client, const zelto::ipn::RawEvent& message);
    // The topics with a handler, in the catalogue's order.
    static std::vector<std::uint16_t> topics();
};

}  // namespace zelto::adapters
