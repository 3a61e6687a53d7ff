/*
 * Implements the framework's hand-written bus events and builds a catalogue of every bus event,
 * sorted by topic. The handshake and configurator events split a record's payload into items, copy
 * the ones they need into named fields, then keep the whole list in items. The funding report
 * keeps only the items and converts one of them on each accessor call. The catalogue is generated
 * from the same tables that declare the aliases in the header, plus the five hand-written events,
 * and is sorted once on first use so that a topic can be found by binary search.
 */
#include "framework/messaging/bus_events.hpp"

#include <algorithm>
#include <array>

#include "framework/common/exception.hpp"

namespace zelto::messaging {

// The items put identity first even though the parameters start with version, so an event built
// from values holds the same item order that parse reads from the wire; the unit id becomes text
// through number_text::integer, so 42 becomes "42".
ev_ipn_handshake::ev_ipn_handshake(std::string version_text, std::string identity_text, std::string device_text,
                                   std::string os_text, std::string comment_text, std::int32_t unit)
    : bus_event(std::vector<std::string>{identity_text, version_text, device_text, os_text, comment_text,
                                         number_text::integer(unit)}),
      identity(std::move(identity_text)),
      version(std::move(version_text)),
      device(std::move(device_text)),
      os(std::move(os_text)),
      comment(std::move(comment_text)),
      unit_id(unit) {}

// The qualified call reaches this class's parse directly rather than through the virtual table.
ev_ipn_handshake::ev_ipn_handshake(const raw_event_ptr& record) : bus_event(record) { ev_ipn_handshake::parse(record); }

void ev_ipn_handshake::parse(raw_event_ptr record) {
    auto list = split(record->payload);
    if (list.size() < 5) {
        throw zelto::exception("A handshake needs at least five items\r" + record->payload,
                               "zelto::messaging::ev_ipn_handshake::parse()");
    }
    // The unit id is read only when there are exactly six items. With five items, or with seven or
    // more, it is 0, while every item is still kept. The conversion runs before any field is
    // assigned, so a non-numeric sixth item throws from to_int and leaves the event's fields as
    // they were.
    const std::int32_t unit = list.size() == 6 ? number_text::to_int(list[5]) : 0;
    identity = list[0];
    version = list[1];
    device = list[2];
    os = list[3];
    comment = list[4];
    unit_id = unit;
    items = std::move(list);
}

ev_broadcast_configurator_info::ev_broadcast_configurator_info(const raw_event_ptr& record) : bus_event(record) {
    ev_broadcast_configurator_info::parse(record);
}

void ev_broadcast_configurator_info::parse(raw_event_ptr record) {
    auto list = split(record->payload);
    if (list.empty()) {
        throw zelto::exception("A configurator report needs its instance id\r" + record->payload,
                               "zelto::messaging::ev_broadcast_configurator_info::parse()");
    }
    instance_id = list.front();
    items = std::move(list);
}

// Every accessor goes through this bounds check. The location names the accessor that asked, so
// item(3, "get_profit_fr") on a report with three items throws with a location ending in
// "::get_profit_fr()". A present item that does not convert throws the standard exceptions of
// number_text instead.
const std::string& ev_broadcast_stats_funding_to_dashboard::item(std::size_t index, const char* accessor) const {
    if (index >= items.size()) {
        throw zelto::exception("A funding report lacks item " + std::to_string(index) + "\r" + payload(),
                               std::string("zelto::messaging::ev_broadcast_stats_funding_to_dashboard::") + accessor +
                                   "()");
    }
    return items[index];
}

Letter ev_broadcast_stats_funding_to_dashboard::get_letter() const {
    return LetterHelper::str_to_code(item(0, "get_letter"));
}

// The item is an unsigned count of milliseconds; a sign or a count beyond int64 is refused by
// to_time_point.
std::chrono::system_clock::time_point ev_broadcast_stats_funding_to_dashboard::get_timestamp() const {
    return number_text::to_time_point(item(1, "get_timestamp"));
}

currency::Currency<currency::USD> ev_broadcast_stats_funding_to_dashboard::get_profit_usd() const {
    return currency::Currency<currency::USD>(number_text::to_double(item(2, "get_profit_usd")));
}

currency::Currency<currency::PERCENT> ev_broadcast_stats_funding_to_dashboard::get_profit_fr() const {
    return currency::Currency<currency::PERCENT>(number_text::to_double(item(3, "get_profit_fr")));
}

namespace {

// Each table row becomes one initializer with a trailing comma. The class name and the base are
// stringized, and for exchange events the adjacent literals join, so ev_broadcast_hedge becomes
// "exchange::ev_broadcast_hedge".
#define ZELTO_MESSAGING_ENTRY(topic, name, base) bus_event_entry{mt{topic}, #name, #base},
#define ZELTO_MESSAGING_EXCHANGE_ENTRY(topic, name, base) bus_event_entry{mt{topic}, "exchange::" #name, #base},

// Each table row expands to "+1", so catalogue_size is 0 plus 21 plus 6 plus special_events, which
// is 32. special_events must stay equal to the number of hand-written entries below.
#define ZELTO_MESSAGING_COUNT(topic, name, base) +1
constexpr std::size_t special_events = 5;
constexpr std::size_t catalogue_size = 0 ZELTO_MESSAGING_BUS_EVENTS(ZELTO_MESSAGING_COUNT)
                                           ZELTO_MESSAGING_EXCHANGE_BUS_EVENTS(ZELTO_MESSAGING_COUNT) +
                                       special_events;
#undef ZELTO_MESSAGING_COUNT

std::array<bus_event_entry, catalogue_size> sorted_catalogue() {
    std::array<bus_event_entry, catalogue_size> entries{{
        ZELTO_MESSAGING_BUS_EVENTS(ZELTO_MESSAGING_ENTRY)
            ZELTO_MESSAGING_EXCHANGE_BUS_EVENTS(ZELTO_MESSAGING_EXCHANGE_ENTRY)
                bus_event_entry{ev_ipn_handshake::TOPIC, "ev_ipn_handshake", "string_vector_event"},
        bus_event_entry{ev_set_operating_mode::TOPIC, "ev_set_operating_mode", "integer_event"},
        bus_event_entry{ev_broadcast_configurator_info::TOPIC, "ev_broadcast_configurator_info", "string_vector_event"},
        bus_event_entry{ev_reset_eq_best_init::TOPIC, "ev_reset_eq_best_init", "event"},
        bus_event_entry{ev_broadcast_stats_funding_to_dashboard::TOPIC, "ev_broadcast_stats_funding_to_dashboard",
                        "string_vector_event"},
    }};
    // The sort by topic is what lets bus_event_name use lower_bound.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.topic < b.topic; });
    return entries;
}

#undef ZELTO_MESSAGING_ENTRY
#undef ZELTO_MESSAGING_EXCHANGE_ENTRY

}  // namespace

std::span<const bus_event_entry> bus_event_catalogue() {
    // A function-local static is initialised once, even with concurrent first callers, and lives
    // until the program ends, so the returned span stays valid.
    static const auto entries = sorted_catalogue();
    return entries;
}

std::string_view bus_event_name(mt topic) {
    const auto entries = bus_event_catalogue();
    const auto at = std::lower_bound(entries.begin(), entries.end(), topic,
                                     [](const bus_event_entry& e, mt t) { return e.topic < t; });
    // lower_bound returns the first entry whose topic is not below the one asked for, so a hit
    // needs an equal topic. For example, topic 66 lands on the entry for 68 and yields an empty
    // view, and so does any topic above the last entry.
    return at != entries.end() && at->topic == topic ? at->name : std::string_view{};
}

}  // namespace zelto::messaging
