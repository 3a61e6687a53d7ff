/*
 * Checks the typed bus events against their catalogue, their "#" record text and their payload
 * parsing. with_payload fills a raw_event record with a topic, payload and sender. A typed event
 * built from that record parses the payload into fields, and raw_event() writes the fields back
 * into a new record whose dump() gives the text. through_text rebuilds a record from that text, so
 * each text case checks the write, the reread and the typed read in turn. The other tests pin the
 * list form of string_vector_event, number formats and precisions, and which inputs throw which
 * exception while leaving an event unchanged.
 */
#include "framework/messaging/bus_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "framework/common/exception.hpp"

namespace {

using namespace zelto;
using namespace zelto::messaging;
using namespace std::chrono;

// Separates the fields of a dumped record, as the golden texts below show: the "#" and topic, the
// sender, the payload, and a last field. That last field repeats the symbol or connector of events
// that have one and is empty otherwise.
const std::string FS = "\x1c";
// Separates the items inside one payload, such as a symbol and its value, or the entries of a
// string_vector_event list.
const std::string US_ = "\x1f";

// The default sender is a non-empty name so the tests can see it carried through. Passing an empty
// sender gives the same empty second field that a default-built event writes.
raw_event_ptr with_payload(std::int32_t topic, std::string payload, std::string sender = "core-1") {
    auto r = std::make_shared<raw_event>(std::move(sender));
    r->topic = mt{topic};
    r->payload = std::move(payload);
    return r;
}

// The record an event makes, through its "#" text and back.
raw_event_ptr through_text(const raw_event_ptr& record) { return std::make_shared<raw_event>(record->dump(), "peer"); }

// Rows are compared with the catalogue by index, so they must match in order, not just as a set.
// The expected rows run in ascending topic order, so a new event belongs at its topic's place. A
// topic absent from the table, like 3, and any_topic both give an empty name.
TEST(BusEventCatalogue, TableHoldsEveryEventOnce) {
    struct Row {
        std::int32_t topic;
        std::string name, base;
    };
    const std::vector<Row> expected{
        {1, "ev_ipn_handshake", "string_vector_event"},
        {2, "ev_ipn_ready", "void_event"},
        {33, "ev_broadcast_symbol_state", "symbol_string_event"},
        {36, "ev_set_operating_mode", "integer_event"},
        {40, "broadcast_usd_rate", "double_event"},
        {65, "exchange::ev_broadcast_nt", "connector_double_event"},
        {68, "exchange::ev_broadcast_hedge", "double_event"},
        {86, "ev_broadcast_trade_mode", "integer_event"},
        {307, "ev_broadcast_symbol_liquidation_price", "symbol_double_event"},
        {310, "ev_broadcast_configurator_info", "string_vector_event"},
        {312, "ev_broadcast_symbol_ld_cur_mprice", "symbol_double_event"},
        {313, "ev_broadcast_eq_best_init", "currency_event<currency::USD>"},
        {319, "ev_reset_eq_best_init", "event"},
        {320, "ev_broadcast_profit_mod", "currency_event<currency::USD>"},
        {321, "ev_broadcast_profit_calc", "currency_event<currency::USD>"},
        {322, "ev_broadcast_eq_best_calc", "currency_event<currency::USD>"},
        {323, "ev_broadcast_profit_div_percent", "double_event"},
        {327, "ev_broadcast_eq_best_div_percent", "currency_event<currency::PERCENT>"},
        {340, "broadcast_usd_rate_c", "double_event"},
        {349, "exchange::ev_broadcast_cold_storage_ab", "double_event"},
        {351, "exchange::ev_broadcast_cold_storage_c", "double_event"},
        {353, "exchange::ev_broadcast_cold_storage_nh", "double_event"},
        {363, "exchange::ev_broadcast_position_usd", "connector_double_event"},
        {451, "ev_broadcast_eq_mark_sum_usd", "currency_event<currency::USD>"},
        {452, "ev_broadcast_eq_mark", "symbol_currency_event<currency::ASSET>"},
        {454, "ev_broadcast_eq_best_sum_usd", "currency_event<currency::USD>"},
        {455, "ev_broadcast_eq_best", "symbol_currency_event<currency::ASSET>"},
        {521, "ev_broadcast_acc_eq_best_usd", "symbol_currency_event<currency::USD>"},
        {522, "ev_broadcast_acc_eq_mark_usd", "symbol_currency_event<currency::USD>"},
        {571, "ev_request_stats_fundings_dump", "void_event"},
        {572, "ev_broadcast_stats_fundings_dump", "string_event"},
        {575, "ev_broadcast_stats_funding_to_dashboard", "string_vector_event"},
    };
    const auto table = bus_event_catalogue();
    // ASSERT rather than EXPECT stops the test before the loop indexes past a shorter table.
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table[i].topic, mt{expected[i].topic}) << i;
        EXPECT_EQ(table[i].name, expected[i].name) << i;
        EXPECT_EQ(table[i].base, expected[i].base) << i;
        // Name lookup by topic must agree with the table row of the same topic.
        EXPECT_EQ(bus_event_name(mt{expected[i].topic}), expected[i].name);
    }
    EXPECT_EQ(bus_event_name(mt{3}), "");
    EXPECT_EQ(bus_event_name(any_topic), "");
}

// Each class: its topic constant, the topic of an object, its base, and the record it makes.
template <typename Event, typename Base>
void expect_event(std::int32_t topic, const std::string& name) {
    SCOPED_TRACE(name);
    // is_base_of also accepts an indirect base, so this holds for any class with Base somewhere in
    // its chain. The next check makes sure every typed event is an event.
    static_assert(std::is_base_of_v<Base, Event>);
    static_assert(std::is_base_of_v<event, Event>);
    EXPECT_EQ(Event::TOPIC, mt{topic});
    EXPECT_EQ(bus_event_name(mt{topic}), name);
    // Every event reads a record of a well-formed payload of its base.
    std::string payload;
    // The payload must parse for every base, or the constructor throws. Five list items meet the
    // handshake's minimum of five: identity A, version 1, device 2, os 3, comment 4, with unit_id
    // left 0. They also give the configurator its first item. A bare "1" serves the number, string
    // and currency bases. For symbol or connector bases it is taken as both the name and the
    // value, as a bare "1.25" is below. Void events and the reset event get an empty payload.
    if constexpr (std::is_base_of_v<string_vector_event, Event>)
        payload = "A" + US_ + "1" + US_ + "2" + US_ + "3" + US_ + "4";
    else if constexpr (!std::is_base_of_v<void_event, Event> && !std::is_same_v<Event, ev_reset_eq_best_init>)
        payload = "1";
    // Built from a record, the event must keep the record's topic and sender and hand both back in
    // the record it writes.
    const Event e(with_payload(topic, payload));
    EXPECT_EQ(e.topic(), mt{topic});
    EXPECT_EQ(e.sender, "core-1");
    const auto record = e.raw_event();
    EXPECT_EQ(record->topic, mt{topic});
    EXPECT_EQ(record->sender, "core-1");
}

TEST(BusEventCatalogue, EveryClassHasItsTopicAndBase) {
    expect_event<ev_ipn_handshake, string_vector_event>(1, "ev_ipn_handshake");
    expect_event<ev_ipn_ready, void_event>(2, "ev_ipn_ready");
    expect_event<ev_broadcast_symbol_state, symbol_string_event>(33, "ev_broadcast_symbol_state");
    expect_event<ev_set_operating_mode, integer_event>(36, "ev_set_operating_mode");
    expect_event<broadcast_usd_rate, double_event>(40, "broadcast_usd_rate");
    expect_event<exchange::ev_broadcast_nt, exchange::connector_double_event>(65, "exchange::ev_broadcast_nt");
    expect_event<exchange::ev_broadcast_hedge, double_event>(68, "exchange::ev_broadcast_hedge");
    expect_event<ev_broadcast_trade_mode, integer_event>(86, "ev_broadcast_trade_mode");
    expect_event<ev_broadcast_symbol_liquidation_price, symbol_double_event>(307,
                                                                             "ev_broadcast_symbol_liquidation_price");
    expect_event<ev_broadcast_configurator_info, string_vector_event>(310, "ev_broadcast_configurator_info");
    expect_event<ev_broadcast_symbol_ld_cur_mprice, symbol_double_event>(312, "ev_broadcast_symbol_ld_cur_mprice");
    expect_event<ev_broadcast_eq_best_init, currency_event<currency::USD>>(313, "ev_broadcast_eq_best_init");
    expect_event<ev_reset_eq_best_init, event>(319, "ev_reset_eq_best_init");
    expect_event<ev_broadcast_profit_mod, currency_event<currency::USD>>(320, "ev_broadcast_profit_mod");
    expect_event<ev_broadcast_profit_calc, currency_event<currency::USD>>(321, "ev_broadcast_profit_calc");
    expect_event<ev_broadcast_eq_best_calc, currency_event<currency::USD>>(322, "ev_broadcast_eq_best_calc");
    expect_event<ev_broadcast_profit_div_percent, double_event>(323, "ev_broadcast_profit_div_percent");
    expect_event<ev_broadcast_eq_best_div_percent, currency_event<currency::PERCENT>>(
        327, "ev_broadcast_eq_best_div_percent");
    expect_event<broadcast_usd_rate_c, double_event>(340, "broadcast_usd_rate_c");
    expect_event<exchange::ev_broadcast_cold_storage_ab, double_event>(349, "exchange::ev_broadcast_cold_storage_ab");
    expect_event<exchange::ev_broadcast_cold_storage_c, double_event>(351, "exchange::ev_broadcast_cold_storage_c");
    expect_event<exchange::ev_broadcast_cold_storage_nh, double_event>(353, "exchange::ev_broadcast_cold_storage_nh");
    expect_event<exchange::ev_broadcast_position_usd, exchange::connector_double_event>(
        363, "exchange::ev_broadcast_position_usd");
    expect_event<ev_broadcast_eq_mark_sum_usd, currency_event<currency::USD>>(451, "ev_broadcast_eq_mark_sum_usd");
    expect_event<ev_broadcast_eq_mark, symbol_currency_event<currency::ASSET>>(452, "ev_broadcast_eq_mark");
    expect_event<ev_broadcast_eq_best_sum_usd, currency_event<currency::USD>>(454, "ev_broadcast_eq_best_sum_usd");
    expect_event<ev_broadcast_eq_best, symbol_currency_event<currency::ASSET>>(455, "ev_broadcast_eq_best");
    expect_event<ev_broadcast_acc_eq_best_usd, symbol_currency_event<currency::USD>>(521,
                                                                                     "ev_broadcast_acc_eq_best_usd");
    expect_event<ev_broadcast_acc_eq_mark_usd, symbol_currency_event<currency::USD>>(522,
                                                                                     "ev_broadcast_acc_eq_mark_usd");
    expect_event<ev_request_stats_fundings_dump, void_event>(571, "ev_request_stats_fundings_dump");
    expect_event<ev_broadcast_stats_fundings_dump, string_event>(572, "ev_broadcast_stats_fundings_dump");
    expect_event<ev_broadcast_stats_funding_to_dashboard, string_vector_event>(
        575, "ev_broadcast_stats_funding_to_dashboard");
}

// Golden "#" texts of events built from values, and what each reads back from its own text.
struct TextCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Builds the record under test, either from field values or from a parsed record.
    std::function<raw_event_ptr()> make;
    // Exact dump() of that record, empty sender and trailing fields included.
    std::string text;
    // Runs on the record rebuilt from the text and checks the typed fields a reader gets.
    std::function<void(const raw_event_ptr&)> check_read_back;
};

// Formats shown by these cases: double_event writes eight decimals, so 0.1 gives "0.10000000" and
// 1e-9 rounds to all zeros. symbol_double_event writes six ("1.500000") and connector_double_event
// eight. USD currency writes two ("1234.50", "10.00"), while percent and asset write eight. An
// empty list item is written as a single space.
TEST(BusEventText, ValuesWriteExactTextsAndReadBack) {
    const std::vector<TextCase> cases{
        {"ready", [] { return ev_ipn_ready().raw_event(); }, "#2" + FS + FS + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(ev_ipn_ready(r).payload(), ""); }},
        {"fundings dump request",
         [] {
             // A default-built event has an empty sender. Setting it puts "dashboard" in the
             // second field of the text.
             ev_request_stats_fundings_dump e;
             e.sender = "dashboard";
             return e.raw_event();
         },
         "#571" + FS + "dashboard" + FS + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(ev_request_stats_fundings_dump(r).sender, "dashboard"); }},
        {"reset", [] { return ev_reset_eq_best_init().raw_event(); }, "#319" + FS + FS + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(ev_reset_eq_best_init(r).topic(), mt{319}); }},
        {"operating mode manual", [] { return ev_set_operating_mode(OperatingMode::MANUAL).raw_event(); },
         "#36" + FS + FS + "2" + FS, [](const raw_event_ptr& r) { EXPECT_EQ(ev_set_operating_mode(r).value, 2); }},
        {"operating mode auto", [] { return ev_set_operating_mode(OperatingMode::AUTO).raw_event(); },
         "#36" + FS + FS + "1" + FS, [](const raw_event_ptr& r) { EXPECT_EQ(ev_set_operating_mode(r).value, 1); }},
        {"trade mode negative",
         [] {
             // Parsed from a record, so the sender "core-1" stays while the value is replaced. The
             // text shows the negative value written plainly as "-7".
             ev_broadcast_trade_mode e(with_payload(86, "0"));
             e.value = -7;
             return e.raw_event();
         },
         "#86" + FS + "core-1" + FS + "-7" + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(ev_broadcast_trade_mode(r).value, -7); }},
        {"usd rate",
         [] {
             broadcast_usd_rate e;
             e.value = 0.1;
             return e.raw_event();
         },
         "#40" + FS + FS + "0.10000000" + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(broadcast_usd_rate(r).value, 0.1); }},
        {"hedge tiny",
         [] {
             // 1e-9 is below the eight written decimals, so the text is all zeros and the value
             // read back is exactly 0.0, not the value that was set.
             exchange::ev_broadcast_hedge e;
             e.value = 1e-9;
             return e.raw_event();
         },
         "#68" + FS + FS + "0.00000000" + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(exchange::ev_broadcast_hedge(r).value, 0.0); }},
        {"fundings dump", [] { return ev_broadcast_stats_fundings_dump(std::string(R"([{"a":1}])")).raw_event(); },
         "#572" + FS + FS + R"([{"a":1}])" + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(ev_broadcast_stats_fundings_dump(r).value, R"([{"a":1}])"); }},
        {"symbol state",
         [] {
             // A symbol event writes the payload as the symbol, separator and value, then repeats
             // the symbol in the last text field.
             ev_broadcast_symbol_state e;
             e.symbol = "A";
             e.value = R"({"x":1})";
             return e.raw_event();
         },
         "#33" + FS + FS + "A" + US_ + R"({"x":1})" + FS + "A",
         [](const raw_event_ptr& r) {
             const ev_broadcast_symbol_state e(r);
             EXPECT_EQ(e.symbol, "A");
             EXPECT_EQ(e.value, R"({"x":1})");
         }},
        {"liquidation price six decimals",
         [] {
             // symbol_double_event rounds to six decimals here, where the connector double of the
             // next case writes eight.
             ev_broadcast_symbol_liquidation_price e;
             e.symbol = "A";
             e.value = 1.5;
             return e.raw_event();
         },
         "#307" + FS + FS + "A" + US_ + "1.500000" + FS + "A",
         [](const raw_event_ptr& r) {
             const ev_broadcast_symbol_liquidation_price e(r);
             EXPECT_EQ(e.symbol, "A");
             EXPECT_EQ(e.value, 1.5);
         }},
        {"nt eight decimals",
         [] {
             exchange::ev_broadcast_nt e;
             e.connector = "B";
             e.value = 1.5;
             return e.raw_event();
         },
         "#65" + FS + FS + "B" + US_ + "1.50000000" + FS + "B",
         [](const raw_event_ptr& r) {
             const exchange::ev_broadcast_nt e(r);
             EXPECT_EQ(e.connector, "B");
             EXPECT_EQ(e.value, 1.5);
         }},
        {"position usd negative",
         [] {
             exchange::ev_broadcast_position_usd e;
             e.connector = "A";
             // A value with five decimals is padded to eight, giving "-1234.56789000".
             e.value = -1234.56789;
             return e.raw_event();
         },
         "#363" + FS + FS + "A" + US_ + "-1234.56789000" + FS + "A",
         [](const raw_event_ptr& r) { EXPECT_EQ(exchange::ev_broadcast_position_usd(r).value, -1234.56789); }},
        {"eq best init usd", [] { return ev_broadcast_eq_best_init(with_payload(313, "1234.5", "")).raw_event(); },
         "#313" + FS + FS + "1234.50" + FS,
         [](const raw_event_ptr& r) { EXPECT_EQ(ev_broadcast_eq_best_init(r).value.value, 1234.5); }},
        {"eq best div percent",
         [] { return ev_broadcast_eq_best_div_percent(with_payload(327, "0.5", "")).raw_event(); },
         "#327" + FS + FS + "0.50000000" + FS,
         [](const raw_event_ptr& r) {
             const ev_broadcast_eq_best_div_percent e(r);
             EXPECT_EQ(e.value.value, 0.5);
             // The percent currency reports precision 8, matching the eight decimals in its text.
             EXPECT_EQ(e.value.precision(), 8);
         }},
        {"eq best asset",
         [] {
             // Asset currency values get eight decimals too: 2.25 writes "2.25000000".
             ev_broadcast_eq_best e;
             e.symbol = "B";
             e.value = 2.25;
             return e.raw_event();
         },
         "#455" + FS + FS + "B" + US_ + "2.25000000" + FS + "B",
         [](const raw_event_ptr& r) {
             const ev_broadcast_eq_best e(r);
             EXPECT_EQ(e.symbol, "B");
             EXPECT_EQ(e.value.value, 2.25);
         }},
        {"acc eq mark usd",
         [] {
             // USD currency keeps two decimals inside a symbol event as well: 10.0 writes "10.00".
             ev_broadcast_acc_eq_mark_usd e;
             e.symbol = "A";
             e.value = 10.0;
             return e.raw_event();
         },
         "#522" + FS + FS + "A" + US_ + "10.00" + FS + "A",
         [](const raw_event_ptr& r) { EXPECT_EQ(ev_broadcast_acc_eq_mark_usd(r).value.value, 10.0); }},
        {"handshake",
         [] {
             // The constructor takes version, identity, device, os, comment and unit_id. The
             // payload, though, lists identity first: "I", "V", "D", "O", then a space standing
             // for the empty comment, then "7". The sender is set apart from the identity.
             ev_ipn_handshake e("V", "I", "D", "O", "", 7);
             e.sender = "I";
             return e.raw_event();
         },
         "#1" + FS + "I" + FS + "I" + US_ + "V" + US_ + "D" + US_ + "O" + US_ + " " + US_ + "7" + FS,
         [](const raw_event_ptr& r) {
             const ev_ipn_handshake e(r);
             EXPECT_EQ(e.identity, "I");
             EXPECT_EQ(e.version, "V");
             EXPECT_EQ(e.device, "D");
             EXPECT_EQ(e.os, "O");
             EXPECT_EQ(e.comment, "");
             EXPECT_EQ(e.unit_id, 7);
             // items holds every payload item, with the unit id as text and the comment read back
             // empty.
             EXPECT_EQ(e.items, (std::vector<std::string>{"I", "V", "D", "O", "", "7"}));
         }},
        {"configurator info",
         [] {
             // The empty middle item is written as a single space, so the list keeps three items
             // on reading.
             ev_broadcast_configurator_info e;
             e.items = {"cfg-1", "", "x"};
             return e.raw_event();
         },
         "#310" + FS + FS + "cfg-1" + US_ + " " + US_ + "x" + FS,
         [](const raw_event_ptr& r) {
             const ev_broadcast_configurator_info e(r);
             // instance_id is taken from the first list item.
             EXPECT_EQ(e.instance_id, "cfg-1");
             EXPECT_EQ(e.items, (std::vector<std::string>{"cfg-1", "", "x"}));
         }},
        {"funding report",
         [] {
             // Built from ready items, so the text is just their join. The accessors parse the
             // items only when called: a letter, a timestamp and two amounts.
             ev_broadcast_stats_funding_to_dashboard e(std::vector<std::string>{"C", "1700000000123", "-1.25", "0.5"});
             return e.raw_event();
         },
         "#575" + FS + FS + "C" + US_ + "1700000000123" + US_ + "-1.25" + US_ + "0.5" + FS,
         [](const raw_event_ptr& r) {
             const ev_broadcast_stats_funding_to_dashboard e(r);
             EXPECT_EQ(e.get_letter(), Letter::C);
             // The second item counts milliseconds since the clock's epoch.
             EXPECT_EQ(e.get_timestamp(), system_clock::time_point(milliseconds(1700000000123)));
             EXPECT_EQ(e.get_profit_usd().value, -1.25);
             EXPECT_EQ(e.get_profit_fr().value, 0.5);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = c.make();
        // The record written from values must match the golden text exactly.
        EXPECT_EQ(record->dump(), c.text);
        // Rebuilding from the text and dumping again must give the same text, so reading loses and
        // reformats nothing that writing produced.
        const auto back = through_text(record);
        EXPECT_EQ(back->dump(), c.text);
        c.check_read_back(back);
    }
}

// The empty list joins to "" and an empty item to a single space. A lone space also reads back as
// an empty item, so a real " " item does not survive the trip. Wider blanks such as two spaces,
// and spaces inside an item, are kept.
TEST(BusTypedEvents, ListFormTable) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::string payload;
        std::vector<std::string> read_back;
    };
    const std::vector<Case> cases{
        {"empty list", {}, "", {}},
        {"one empty item", {""}, " ", {""}},
        {"empty item in the middle", {"a", "", "b"}, "a" + US_ + " " + US_ + "b", {"a", "", "b"}},
        {"a real single space comes back empty", {" "}, " ", {""}},
        {"two empty items", {"", ""}, " " + US_ + " ", {"", ""}},
        {"blanks kept", {"  ", "x y"}, "  " + US_ + "x y", {"  ", "x y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(string_vector_event::join(c.items), c.payload);
        EXPECT_EQ(string_vector_event::split(c.payload), c.read_back);
    }
    struct ReadCase {
        std::string payload;
        std::vector<std::string> items;
    };
    // Reading drops one empty item after a trailing separator: "a"+US_ gives {"a"}, US_ alone
    // gives {""} and US_+US_ gives {"",""}. A leading separator gives an empty first item, and a
    // space item still reads as empty.
    const std::vector<ReadCase> reads{
        {"a" + US_, {"a"}},
        {US_ + "b", {"", "b"}},
        {US_, {""}},
        {US_ + US_, {"", ""}},
        {"a" + US_ + US_ + "b", {"a", "", "b"}},
        {"a" + US_ + " " + US_, {"a", ""}},
    };
    // The payload is streamed into the failure message to show which read failed.
    for (const auto& r : reads) EXPECT_EQ(string_vector_event::split(r.payload), r.items) << r.payload;
}

TEST(BusTypedEvents, PartEdgeCases) {
    // Number parsing takes the leading number and ignores trailing text, so "12abc" reads 12 and
    // "1.5x" reads 1.5. A payload with no number at all throws, as a later test shows.
    EXPECT_EQ(ev_broadcast_trade_mode(with_payload(86, "-7")).value, -7);
    EXPECT_EQ(ev_broadcast_trade_mode(with_payload(86, "12abc")).value, 12);
    EXPECT_EQ(broadcast_usd_rate(with_payload(40, "1.5x")).value, 1.5);

    // The symbol is the text before the first separator. The value is everything after it, further
    // separators included, and source() returns the symbol.
    const ev_broadcast_symbol_state split(with_payload(33, "A" + US_ + "x" + US_ + "y"));
    EXPECT_EQ(split.symbol, "A");
    EXPECT_EQ(split.value, "x" + US_ + "y");
    EXPECT_EQ(split.source(), "A");
    // Without a separator, the whole payload becomes both symbol and value.
    const ev_broadcast_symbol_state whole(with_payload(33, "XYZ"));
    EXPECT_EQ(whole.symbol, "XYZ");
    EXPECT_EQ(whole.value, "XYZ");

    // The same rule applies with a number: "1.25" is the symbol and also parses as the value. A
    // bare "A" is rejected later because it is no number.
    const ev_broadcast_symbol_liquidation_price bare(with_payload(307, "1.25"));
    EXPECT_EQ(bare.symbol, "1.25");
    EXPECT_EQ(bare.value, 1.25);

    const ev_broadcast_eq_best_init usd(with_payload(313, "1234.5"));
    // payload() writes the parsed value at the currency's two decimals, not the input text.
    EXPECT_EQ(usd.payload(), "1234.50");
    // Negative zero is stored as plain zero, so its text carries no minus sign.
    const ev_broadcast_eq_best_init negative_zero(with_payload(313, "-0.00"));
    EXPECT_FALSE(std::signbit(negative_zero.value.value));
    EXPECT_EQ(negative_zero.payload(), "0.00");
    // Both infinities write the same "Infinity" text, so the payload does not keep the sign of an
    // infinite value.
    EXPECT_EQ(ev_broadcast_eq_best_init(with_payload(313, "inf")).payload(), "Infinity");
    EXPECT_EQ(ev_broadcast_eq_best_init(with_payload(313, "-inf")).payload(), "Infinity");
    const ev_broadcast_eq_best_div_percent percent(with_payload(327, "0.5"));
    EXPECT_EQ(percent.payload(), "0.50000000");
    // Asset currency also clears the sign of zero and writes eight decimals.
    const ev_broadcast_eq_mark asset(with_payload(452, "A" + US_ + "-0"));
    EXPECT_FALSE(std::signbit(asset.value.value));
    EXPECT_EQ(asset.payload(), "A" + US_ + "0.00000000");

    // Initial values.
    const ev_broadcast_eq_best fresh;
    // Default values: symbol and connector events write an empty name, the separator and a zero at
    // their precision. Currency events write "0.00" and integer events "0".
    EXPECT_EQ(fresh.payload(), US_ + "0.00000000");
    EXPECT_EQ(fresh.source(), "");
    EXPECT_EQ(ev_broadcast_profit_mod().payload(), "0.00");
    EXPECT_EQ(exchange::ev_broadcast_nt().payload(), US_ + "0.00000000");
    EXPECT_EQ(ev_broadcast_symbol_ld_cur_mprice().payload(), US_ + "0.000000");
    EXPECT_EQ(ev_broadcast_trade_mode().payload(), "0");
}

// Five items parse with unit_id 0, and six items read the sixth as unit_id (7 in the text case).
// Seven items leave unit_id at 0 even though the sixth item is "7".
TEST(BusTypedEvents, HandshakeItemCounts) {
    const auto payload = [](std::initializer_list<const char*> items) {
        std::vector<std::string> list(items.begin(), items.end());
        return string_vector_event::join(list);
    };
    const ev_ipn_handshake five(with_payload(1, payload({"I", "V", "D", "O", "C"})));
    EXPECT_EQ(five.comment, "C");
    EXPECT_EQ(five.unit_id, 0);
    const ev_ipn_handshake seven(with_payload(1, payload({"I", "V", "D", "O", "C", "7", "x"})));
    EXPECT_EQ(seven.identity, "I");
    EXPECT_EQ(seven.unit_id, 0);
    try {
        ev_ipn_handshake four(with_payload(1, payload({"I", "V", "D", "O"})));
        ADD_FAILURE() << "a handshake of four items was read";
    } catch (const zelto::exception& e) {
        // Four items throw zelto::exception. Its message ends with "\r" and the joined payload,
        // and its trace holds one entry naming the parse method.
        EXPECT_EQ(std::string(e.what()),
                  "A handshake needs at least five items\rI" + US_ + "V" + US_ + "D" + US_ + "O");
        EXPECT_EQ(e.trace, std::vector<std::string>{"zelto::messaging::ev_ipn_handshake::parse()"});
    }
    // An empty payload splits to no items, so it fails the same minimum.
    EXPECT_THROW(ev_ipn_handshake(with_payload(1, "")), zelto::exception);
    // A non-numeric sixth item makes unit_id parsing throw std::invalid_argument rather than
    // zelto::exception.
    EXPECT_THROW(ev_ipn_handshake(with_payload(1, payload({"I", "V", "D", "O", "C", "unit"}))), std::invalid_argument);

    // A failed parse leaves an existing event as it was.
    ev_ipn_handshake kept("V", "I", "D", "O", "C", 3);
    // Two items fail the minimum, and "99999999999" lies beyond int range and gives out_of_range.
    // After both failures, the identity, unit_id and six items set at construction are unchanged.
    EXPECT_THROW(kept.parse(with_payload(1, payload({"J", "W"}))), zelto::exception);
    EXPECT_THROW(kept.parse(with_payload(1, payload({"J", "W", "E", "P", "Q", "99999999999"}))), std::out_of_range);
    EXPECT_EQ(kept.identity, "I");
    EXPECT_EQ(kept.unit_id, 3);
    EXPECT_EQ(kept.items.size(), 6u);
}

// instance_id is the first item even when that item is empty, so US_+"cfg" gives "". An empty
// payload has no items and throws. Its message ends in "\r" followed by the empty joined payload.
TEST(BusTypedEvents, ConfiguratorInfoNeedsItsId) {
    EXPECT_EQ(ev_broadcast_configurator_info(with_payload(310, "cfg" + US_)).instance_id, "cfg");
    EXPECT_EQ(ev_broadcast_configurator_info(with_payload(310, US_ + "cfg")).instance_id, "");
    try {
        ev_broadcast_configurator_info none(with_payload(310, ""));
        ADD_FAILURE() << "a report without items was read";
    } catch (const zelto::exception& e) {
        EXPECT_EQ(std::string(e.what()), "A configurator report needs its instance id\r");
        EXPECT_EQ(e.trace, std::vector<std::string>{"zelto::messaging::ev_broadcast_configurator_info::parse()"});
    }
}

TEST(BusTypedEvents, FundingReportAccessors) {
    // The letter item is trimmed and read regardless of case, so " b " gives Letter::B.
    const ev_broadcast_stats_funding_to_dashboard report(
        with_payload(575, " b " + US_ + "1700000000000" + US_ + "12.5" + US_ + "0.01"));
    EXPECT_EQ(report.get_letter(), Letter::B);
    // 1700000000000 milliseconds equal 1700000000 seconds. USD profit comes back with precision 2
    // and the funding rate with precision 8.
    EXPECT_EQ(report.get_timestamp(), system_clock::time_point(seconds(1700000000)));
    EXPECT_EQ(report.get_profit_usd().value, 12.5);
    EXPECT_EQ(report.get_profit_usd().precision(), 2);
    EXPECT_EQ(report.get_profit_fr().value, 0.01);
    EXPECT_EQ(report.get_profit_fr().precision(), 8);

    // "e" is no known letter and yields Letter::NONE rather than throwing. "x" then fails as a
    // timestamp.
    const ev_broadcast_stats_funding_to_dashboard letters(with_payload(575, "e" + US_ + "x"));
    EXPECT_EQ(letters.get_letter(), Letter::NONE);
    EXPECT_THROW(letters.get_timestamp(), std::invalid_argument);

    // A negative timestamp throws invalid_argument, and a value past the integer range throws
    // out_of_range.
    const ev_broadcast_stats_funding_to_dashboard bad_time(with_payload(575, "A" + US_ + "-1000"));
    EXPECT_THROW(bad_time.get_timestamp(), std::invalid_argument);
    const ev_broadcast_stats_funding_to_dashboard far_time(with_payload(575, "A" + US_ + "18446744073709551615"));
    EXPECT_THROW(far_time.get_timestamp(), std::out_of_range);

    struct Missing {
        const char* accessor;
        std::function<void(const ev_broadcast_stats_funding_to_dashboard&)> call;
        std::size_t index;
    };
    const std::vector<Missing> missing{
        {"get_letter", [](const auto& e) { e.get_letter(); }, 0},
        {"get_timestamp", [](const auto& e) { e.get_timestamp(); }, 1},
        {"get_profit_usd", [](const auto& e) { e.get_profit_usd(); }, 2},
        {"get_profit_fr", [](const auto& e) { e.get_profit_fr(); }, 3},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.accessor);
        // One item fewer than the accessor needs.
        std::vector<std::string> items{"A", "1", "2", "3"};
        // Cutting the list to the accessor's index leaves only the items before the one it reads.
        // For get_profit_usd, index 2, the items are {"A","1"}, so the message reads "A funding
        // report lacks item 2\r" then "A", separator, "1". Construction still succeeds, and only
        // the accessor throws.
        items.resize(m.index);
        const ev_broadcast_stats_funding_to_dashboard short_report(items);
        try {
            m.call(short_report);
            ADD_FAILURE() << "read past the items";
        } catch (const zelto::exception& e) {
            EXPECT_EQ(std::string(e.what()), "A funding report lacks item " + std::to_string(m.index) + "\r" +
                                                 string_vector_event::join(items));
            EXPECT_EQ(e.trace, std::vector<std::string>{
                                   std::string("zelto::messaging::ev_broadcast_stats_funding_to_dashboard::") +
                                   m.accessor + "()"});
        }
    }
}

TEST(BusTypedEvents, RejectedPayloadsMakeNoEvent) {
    // Kind picks the expected exception at run time, because EXPECT_THROW needs the exception
    // written as a type in the source.
    enum class Kind { invalid_argument, out_of_range };
    struct Case {
        const char* name;
        std::function<void()> build;
        Kind kind;
    };
    // "4294967296" exceeds the integer range, and "1e400" and "-1e999" exceed double, so these
    // give out_of_range. An empty value, a bare non-numeric symbol, or text where a number belongs
    // gives invalid_argument.
    const std::vector<Case> cases{
        {"integer letters", [] { ev_broadcast_trade_mode(with_payload(86, "abc")); }, Kind::invalid_argument},
        {"integer empty", [] { ev_set_operating_mode(with_payload(36, "")); }, Kind::invalid_argument},
        {"integer too large", [] { ev_broadcast_trade_mode(with_payload(86, "4294967296")); }, Kind::out_of_range},
        {"double empty", [] { broadcast_usd_rate(with_payload(40, "")); }, Kind::invalid_argument},
        {"double overflow", [] { exchange::ev_broadcast_cold_storage_c(with_payload(351, "1e400")); },
         Kind::out_of_range},
        {"symbol double without value", [] { ev_broadcast_symbol_liquidation_price(with_payload(307, "A" + US_)); },
         Kind::invalid_argument},
        {"symbol double bare symbol", [] { ev_broadcast_symbol_ld_cur_mprice(with_payload(312, "A")); },
         Kind::invalid_argument},
        {"connector double text", [] { exchange::ev_broadcast_nt(with_payload(65, "A" + US_ + "n/a")); },
         Kind::invalid_argument},
        {"currency empty", [] { ev_broadcast_profit_calc(with_payload(321, "")); }, Kind::invalid_argument},
        {"currency overflow", [] { ev_broadcast_eq_best_sum_usd(with_payload(454, "-1e999")); }, Kind::out_of_range},
        {"symbol currency text", [] { ev_broadcast_acc_eq_best_usd(with_payload(521, "A" + US_ + "usd")); },
         Kind::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each branch names its exception type directly, as EXPECT_THROW requires.
        if (c.kind == Kind::invalid_argument) {
            EXPECT_THROW(c.build(), std::invalid_argument);
        } else {
            EXPECT_THROW(c.build(), std::out_of_range);
        }
    }

    // parse() on an existing event changes nothing when the payload is rejected.
    ev_broadcast_symbol_liquidation_price price(with_payload(307, "A" + US_ + "2"));
    // The rejected value must not leave the new symbol "B" behind, so parse may assign the fields
    // only after both parts have been read.
    EXPECT_THROW(price.parse(with_payload(307, "B" + US_ + "x")), std::invalid_argument);
    EXPECT_EQ(price.symbol, "A");
    EXPECT_EQ(price.value, 2.0);
    ev_broadcast_eq_mark mark(with_payload(452, "A" + US_ + "2"));
    // The same rule holds for a symbol currency event: both the symbol and the currency value keep
    // their earlier contents.
    EXPECT_THROW(mark.parse(with_payload(452, "B" + US_ + "x")), std::invalid_argument);
    EXPECT_EQ(mark.symbol, "A");
    EXPECT_EQ(mark.value.value, 2.0);
}

}  // namespace
