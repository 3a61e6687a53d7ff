// Drives the bus's parsers of outside text: the "#" text form of a record, then the same bytes
// as the payload of every bus event and as a list. A parser either gives a whole value or
// throws one of the errors it names; anything else (a crash, a sanitizer report, a broken round
// trip) stops the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "framework/common/exception.hpp"
#include "framework/messaging/bus_events.hpp"
#include "framework/messaging/raw_event.hpp"

namespace {

using namespace zelto::messaging;

template <typename F>
void expecting_parse_errors(F&& f) {
    try {
        f();
    } catch (const zelto::exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// True when `first` is `second` with a minus sign before a number that is zero at its decimals
// ("-0.00" where `second` has "0.00").
bool differ_by_a_zeros_sign(const std::string& first, const std::string& second) {
    if (first.size() != second.size() + 1) return false;
    const auto at =
        static_cast<std::size_t>(std::mismatch(second.begin(), second.end(), first.begin()).first - second.begin());
    if (first[at] != '-' || first.compare(at + 1, std::string::npos, second, at) != 0) return false;
    const auto end = first.find_first_not_of("0.", at + 1);
    return end != at + 1 && (end == std::string::npos || first[end] == '\x1f');
}

template <typename Event>
void read_as(const raw_event_ptr& record) {
    expecting_parse_errors([&] {
        const Event e(record);
        // What was read writes out again and reads back to the same text. Currency values are the
        // exception for a value that rounds to zero at its unit's decimals: a negative one writes with
        // its sign ("-0.00"), and that text reads as zero, which has none.
        const auto written = e.raw_event();
        const Event again(written);
        check(again.payload() == written->payload || differ_by_a_zeros_sign(written->payload, again.payload()));
        check(again.source() == written->source);
        const Event settled(again.raw_event());
        check(settled.payload() == again.payload());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    expecting_parse_errors([&] {
        const raw_event record(text, "fuzz");
        const auto dumped = record.dump();
        const raw_event again(dumped, "fuzz");
        check(again.topic == record.topic && again.sender == record.sender && again.payload == record.payload &&
              again.source == record.source);
        check(again.dump() == dumped);
    });

    auto record = std::make_shared<raw_event>("fuzz");
    record->payload = text;
#define ZELTO_FUZZ_READ(topic, name, base) read_as<name>(record);
#define ZELTO_FUZZ_READ_EXCHANGE(topic, name, base) read_as<exchange::name>(record);
    ZELTO_MESSAGING_BUS_EVENTS(ZELTO_FUZZ_READ)
    ZELTO_MESSAGING_EXCHANGE_BUS_EVENTS(ZELTO_FUZZ_READ_EXCHANGE)
#undef ZELTO_FUZZ_READ
#undef ZELTO_FUZZ_READ_EXCHANGE
    // ev_ipn_handshake writes exactly what it read only when it held six items.
    expecting_parse_errors([&] { const ev_ipn_handshake e(record); });
    read_as<ev_broadcast_configurator_info>(record);
    read_as<ev_set_operating_mode>(record);
    expecting_parse_errors([&] {
        const ev_broadcast_stats_funding_to_dashboard report(record);
        expecting_parse_errors([&] { report.get_letter(); });
        expecting_parse_errors([&] { report.get_timestamp(); });
        expecting_parse_errors([&] { report.get_profit_usd(); });
        expecting_parse_errors([&] { report.get_profit_fr(); });
    });

    const auto items = string_vector_event::split(text);
    check(string_vector_event::split(string_vector_event::join(items)) == items);
    return 0;
}
