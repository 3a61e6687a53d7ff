/*
 * Tests the dashboard's unit records: how broadcast handlers update the units of the sending core,
 * how create_units makes units from cores that reported a unit id and a template, and how
 * unit_list_text writes and bounds the list. Tests reach the shared registry through registry_view
 * and add units and cores directly. The fixture resets that registry before and after each test.
 * Handlers take raw events built by record(), and a unit changes only when the event's sender
 * equals its core_id. Later tests check the bounds on each state's size, the number of units, the
 * units per core, the list budget with its cut marks, and the throttled console warnings.
 */
#include "dashboard/units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <regex>

#include "dashboard/control.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/mirrored_text.hpp"
#include "dashboard/registration.hpp"
#include "dashboard/registry.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "tests/dashboard/registry_fixture.hpp"
#include "tests/support/bus_probe.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::dashboard;
using nlohmann::json;
using zelto::messaging::raw_event_ptr;

// Builds the event a handler receives. The sender goes to the raw_event constructor, and it is
// what the handlers match against each unit's core_id. Topic and payload are set after
// construction.
raw_event_ptr record(std::int32_t topic, const std::string& payload, const std::string& sender) {
    auto r = std::make_shared<zelto::messaging::raw_event>(sender);
    r->topic = zelto::messaging::mt{topic};
    r->payload = payload;
    return r;
}

// Fixture over the process-wide registry. Each helper opens a registry_view only for its own
// duration, so a test can call the helpers one after another without holding a view itself.
class UnitsTest : public ::testing::Test {
protected:
    // Clearing at both ends keeps each test from seeing units or cores left by another test,
    // including one that stopped midway on a failed ASSERT.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() { reset_registry_state(); }
    // Appends a unit straight to the registry, bypassing create_units and its limits. This lets
    // tests build states that create_units would refuse. The returned shared pointer lets a test
    // change fields after the unit is already in the list.
    static std::shared_ptr<unit> add_unit(int unit_id, const std::string& core_id) {
        auto u = std::make_shared<unit>();
        u->unit_id = unit_id;
        u->core_id = core_id;
        u->template_name = "tpl";
        registry_view view;
        view->units.push_back(u);
        return u;
    }
    // Registers a core as a CORE slave with the given unit id and template. It makes no unit
    // itself: create_units decides later whether one follows.
    static void add_core(const std::string& id, int unit_id, const std::string& template_name) {
        auto s = std::make_shared<slave>(id, "127.0.0.1", 9001, zelto::application::CORE);
        s->unit_id = unit_id;
        s->template_name = template_name;
        registry_view view;
        view->slaves.push_back(s);
    }
    // Uses unit_list_text with its default budget.
    static std::string list_text() {
        const registry_view view;
        return unit_list_text(view);
    }
    // The text of one unit's record in the unit list.
    static std::string record_text(std::size_t index) {
        // Goes through dump_for_dbd and then snapshot_text, the same two steps the whole list
        // takes per unit, so the result compares directly with expected_text.
        const registry_view view;
        return snapshot_text(view->units.at(index)->dump_for_dbd());
    }
    // A fresh unit's record with `changes` applied, as text.
    static std::string expected_text(int unit_id, const std::string& core_id,
                                     const std::map<std::string, json>& changes) {
        // Starts from a default unit, so every field a test does not name keeps its fresh value.
        // Only unit_id, core_id and template are set, as add_unit does.
        unit fresh;
        fresh.unit_id = unit_id;
        fresh.core_id = core_id;
        fresh.template_name = "tpl";
        auto object = fresh.dump_for_dbd();
        for (const auto& [key, value] : changes) {
            // A key missing from the fresh record would otherwise be added silently. Checking here
            // makes a misspelled expected key fail, instead of yielding a longer record that never
            // matches.
            EXPECT_TRUE(object.contains(key)) << key;
            object[key] = value;
        }
        return snapshot_text(object);
    }
};

// Golden text for one unit with every sent field set. Keys come out sorted, doubles always carry a
// fraction (22 is written 22.0), and NaN and infinity are written as null. The non-ASCII template
// bytes pass through unchanged. Counterparty and both maintenance keys hold the same texts as in a
// fresh record.
TEST_F(UnitsTest, UnitListGoldenTexts) {
    // With no units the list is the JSON null, not an empty array.
    EXPECT_EQ(list_text(), "null");

    auto u = add_unit(7, "c1");
    u->template_name = "tpl-\xC3\xA9";
    u->position_a = 2;
    u->position_b = -2;
    u->equity_mark_sum_usd = 22.0;
    u->equity_mark_mod_a_usd = 10.5;
    u->equity_mark_mod_a_ast = 0.5;
    u->equity_mark_mod_b_usd = 11.5;
    u->equity_mark_mod_b_ast = 0.75;
    u->equity_best_mod_a_usd = 25.0;
    u->equity_best_mod_a_ast = 0.125;
    u->equity_best_mod_b_usd = 50.0;
    u->equity_best_mod_b_ast = 0.25;
    u->equity_best_sum_usd = 75.0;
    u->eq_best_alloc = 50.0;
    u->cold_storage_ab_ast = 1.5;
    u->cold_storage_ab_usd = 2.25;
    u->cold_storage_c_ast = 3.0;
    u->cold_storage_c_usd = 4.5;
    u->nh_cold_storage_ast = 7.25;
    u->nh_cold_storage_usd = 7.25;
    u->hedge = -3.5;
    u->eq_best_init = 8.0;
    // NaN here, and infinity for eq_best_div below, both appear as null in the expected text.
    u->nt = std::numeric_limits<double>::quiet_NaN();
    u->trade_mode = 1;
    u->state_a = json::parse(R"({"k":[1,"x"]})");
    u->state_b = json(3);
    u->liq_price_a = 99.0;  // not sent
    u->ref_price_a = 98.0;  // not sent
    u->ld_a = 12.5;
    u->ld_b = -1.0;
    u->profit_mod = -20.0;
    u->profit_calc = 100.01;
    u->profit_div = 0.5;
    u->eq_best_calc = 6.25;
    u->eq_best_div = std::numeric_limits<double>::infinity();
    u->usd_rate = 1.5;    // not sent
    u->usd_rate_c = 2.5;  // not sent

    EXPECT_EQ(list_text(),
              "[{\"cold_storage_ab_ast\":1.5,\"cold_storage_ab_usd\":2.25,\"cold_storage_c_ast\":3.0,"
              "\"cold_storage_c_usd\":4.5,\"core_id\":\"c1\",\"counterparty\":\"operational\",\"eq_best_alloc\":50.0,"
              "\"eq_best_calc\":6.25,\"eq_best_div\":null,\"eq_best_init\":8.0,\"equity_best_mod_a_ast\":0.125,"
              "\"equity_best_mod_a_usd\":25.0,\"equity_best_mod_b_ast\":0.25,\"equity_best_mod_b_usd\":50.0,"
              "\"equity_best_sum_ast\":0.0,\"equity_best_sum_usd\":75.0,\"equity_mark_mod_a_ast\":0.5,"
              "\"equity_mark_mod_a_usd\":10.5,\"equity_mark_mod_b_ast\":0.75,\"equity_mark_mod_b_usd\":11.5,"
              "\"equity_mark_sum_usd\":22.0,\"hedge\":-3.5,\"ld_a\":12.5,\"ld_b\":-1.0,\"maintenance_a\":\"&mdash;\","
              "\"maintenance_b\":\"&mdash;\",\"nh_cold_storage_ast\":7.25,\"nh_cold_storage_usd\":7.25,\"nt\":null,"
              "\"position_a\":2,\"position_b\":-2,\"profit_calc\":100.01,\"profit_div\":0.5,\"profit_mod\":-20.0,"
              "\"state_a\":{\"k\":[1,\"x\"]},\"state_b\":3,\"template\":\"tpl-\xC3\xA9\",\"trade_mode\":1,"
              "\"unit_id\":7}]");
}

// Units are listed in the order they were added, not by unit id: unit 9, added first, comes before
// unit 3.
TEST_F(UnitsTest, AFreshUnitAndTwoUnitsInCreationOrder) {
    add_unit(9, "c9");
    add_unit(3, "c3");
    const std::string fresh9 =
        "{\"cold_storage_ab_ast\":0.0,\"cold_storage_ab_usd\":0.0,\"cold_storage_c_ast\":0.0,\"cold_storage_c_usd\":0."
        "0,"
        "\"core_id\":\"c9\",\"counterparty\":\"operational\",\"eq_best_alloc\":0.0,\"eq_best_calc\":0.0,"
        "\"eq_best_div\":0.0,\"eq_best_init\":0.0,\"equity_best_mod_a_ast\":0.0,\"equity_best_mod_a_usd\":0.0,"
        "\"equity_best_mod_b_ast\":0.0,\"equity_best_mod_b_usd\":0.0,\"equity_best_sum_ast\":0.0,"
        "\"equity_best_sum_usd\":0.0,\"equity_mark_mod_a_ast\":0.0,\"equity_mark_mod_a_usd\":0.0,"
        "\"equity_mark_mod_b_ast\":0.0,\"equity_mark_mod_b_usd\":0.0,\"equity_mark_sum_usd\":0.0,\"hedge\":0.0,"
        "\"ld_a\":0.0,\"ld_b\":0.0,\"maintenance_a\":\"&mdash;\",\"maintenance_b\":\"&mdash;\","
        "\"nh_cold_storage_ast\":0.0,\"nh_cold_storage_usd\":0.0,\"nt\":0.0,\"position_a\":0,\"position_b\":0,"
        "\"profit_calc\":0.0,\"profit_div\":0.0,\"profit_mod\":0.0,\"state_a\":null,\"state_b\":null,"
        "\"template\":\"tpl\",\"trade_mode\":0,\"unit_id\":9}";
    const auto text = list_text();
    // The prefix check pins the whole first record byte for byte. The second record is only
    // checked through the parsed list.
    ASSERT_EQ(text.rfind("[" + fresh9 + ",{", 0), 0u) << text;
    EXPECT_EQ(json::parse(text).size(), 2u);
    EXPECT_EQ(json::parse(text)[1]["unit_id"], 3);
    // A record has 39 keys. A field added to or removed from dump_for_dbd changes this count as
    // well as the golden texts.
    EXPECT_EQ(json::parse(text)[0].size(), 39u);
}

// A core id and a template that are not valid UTF-8 are written with the replacement character
// (bytes EF BF BD). The list is therefore still produced rather than failing to serialise.
TEST_F(UnitsTest, InvalidUtf8NeverStopsTheList) {
    add_core("c\xff", 4, "tpl\xfe");
    {
        registry_view view;
        create_units(view);
    }
    const auto text = list_text();
    EXPECT_NE(text.find("\"template\":\"tpl\xEF\xBF\xBD\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"core_id\":\"c\xEF\xBF\xBD\""), std::string::npos) << text;
}

using handler_fn = void (*)(raw_event_ptr);

// One handler call within a case: the handler function, the topic the record carries, and its
// payload.
struct step {
    handler_fn handler;
    std::int32_t topic;
    std::string payload;
};

// expected names only the keys that differ from a fresh unit. prepare, when set, edits the sending
// unit before the steps run, for results that depend on earlier values.
struct handler_case {
    const char* name;
    std::vector<step> steps;
    std::map<std::string, json> expected;  // keys of the unit list that differ from a fresh unit
    std::function<void(unit&)> prepare = nullptr;
};

const char US = '\x1f';
// Joins a symbol or connector and a value with the unit separator byte, the payload form the
// per-side topics take.
std::string side(const std::string& symbol, const std::string& value) { return symbol + US + value; }

// Each case runs on a cleared registry holding two units. Unit 7 of sender c1 must equal a fresh
// record plus the case's changes. Unit 8 of c2 must stay fresh, so a handler that touches every
// unit fails.
TEST_F(UnitsTest, EachTopicUpdatesItsUnit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values traced by the cases: positions are truncated toward zero (2.9 gives 2, -2.9 gives -2)
    // and clamped to the int range (1e12 gives 2147483647). Only upper-case A and B name a side
    // for the position, equity and state topics; other symbols change nothing. nt takes any
    // connector. Cold storage A/B in USD is the amount times the usd rate at the time of that
    // record (2 × 1.5 = 3). C uses the C rate (4 × 2 = 8). The non-hedged USD value equals its
    // amount.
    const std::vector<handler_case> cases{
        {"usd rate alone changes nothing sent", {{on_broadcast_usd_rate, 40, "1.5"}}, {}},
        {"usd rate c alone changes nothing sent", {{on_broadcast_usd_rate_c, 340, "1.5"}}, {}},
        {"position A truncated", {{on_broadcast_position_usd, 363, side("A", "2.9")}}, {{"position_a", 2}}},
        {"position B truncated toward zero",
         {{on_broadcast_position_usd, 363, side("B", "-2.9")}},
         {{"position_b", -2}}},
        {"position with a lower-case a", {{on_broadcast_position_usd, 363, side("a", "5")}}, {}},
        {"position with C", {{on_broadcast_position_usd, 363, side("C", "5")}}, {}},
        {"position with an empty connector", {{on_broadcast_position_usd, 363, side("", "5")}}, {}},
        {"position beyond the integer range",
         {{on_broadcast_position_usd, 363, side("A", "1e12")}},
         {{"position_a", 2147483647}}},
        {"best sum", {{on_broadcast_eq_best_sum_usd, 454, "75.5"}}, {{"equity_best_sum_usd", 75.5}}},
        {"best sum NaN shows as null", {{on_broadcast_eq_best_sum_usd, 454, "nan"}}, {{"equity_best_sum_usd", nan}}},
        {"account best A and B give the allocation",
         {{on_broadcast_acc_eq_best_usd, 521, side("A", "25")}, {on_broadcast_acc_eq_best_usd, 521, side("B", "50")}},
         {{"equity_best_mod_a_usd", 25.0}, {"equity_best_mod_b_usd", 50.0}, {"eq_best_alloc", 50.0}}},
        {"account best B below a cent gives allocation 0",
         {{on_broadcast_acc_eq_best_usd, 521, side("B", "0.004")}},
         {{"equity_best_mod_a_usd", 25.0}, {"equity_best_mod_b_usd", 0.004}, {"eq_best_alloc", 0.0}},
         [](unit& u) {
             // The allocation is A as a percent of B. With A at 25 and B at 0.004, B is under a
             // cent, so the allocation becomes 0 and replaces the 99 set here.
             u.equity_best_mod_a_usd = 25.0;
             u.eq_best_alloc = 99.0;
         }},
        {"account best with another symbol still recomputes the allocation",
         {{on_broadcast_acc_eq_best_usd, 521, side("C", "1")}},
         {{"equity_best_mod_a_usd", 10.0}, {"equity_best_mod_b_usd", 40.0}, {"eq_best_alloc", 25.0}},
         [](unit& u) {
             // A record for symbol C sets neither side but still recomputes the allocation from
             // these values: 10 of 40 gives 25.
             u.equity_best_mod_a_usd = 10.0;
             u.equity_best_mod_b_usd = 40.0;
         }},
        {"best equity A and B",
         {{on_broadcast_eq_best, 455, side("A", "0.125")}, {on_broadcast_eq_best, 455, side("B", "0.25")}},
         {{"equity_best_mod_a_ast", 0.125}, {"equity_best_mod_b_ast", 0.25}}},
        {"best equity with lower-case b", {{on_broadcast_eq_best, 455, side("b", "1")}}, {}},
        {"initial best equity", {{on_broadcast_eq_best_init, 313, "8"}}, {{"eq_best_init", 8.0}}},
        {"mark sum", {{on_broadcast_eq_mark_sum_usd, 451, "22"}}, {{"equity_mark_sum_usd", 22.0}}},
        {"account mark A and B",
         {{on_broadcast_acc_eq_mark_usd, 522, side("A", "10.5")},
          {on_broadcast_acc_eq_mark_usd, 522, side("B", "11.5")}},
         {{"equity_mark_mod_a_usd", 10.5}, {"equity_mark_mod_b_usd", 11.5}}},
        {"mark equity A and B",
         {{on_broadcast_eq_mark, 452, side("A", "0.5")}, {on_broadcast_eq_mark, 452, side("B", "0.75")}},
         {{"equity_mark_mod_a_ast", 0.5}, {"equity_mark_mod_b_ast", 0.75}}},
        {"cold storage A/B before any rate",
         {{on_broadcast_cold_storage_ab, 349, "2"}},
         {{"cold_storage_ab_ast", 2.0}, {"cold_storage_ab_usd", 0.0}}},
        {"a later rate leaves the USD value until the next cold storage",
         {{on_broadcast_cold_storage_ab, 349, "2"}, {on_broadcast_usd_rate, 40, "1.5"}},
         {{"cold_storage_ab_ast", 2.0}, {"cold_storage_ab_usd", 0.0}}},
        {"the next cold storage takes the rate",
         {{on_broadcast_cold_storage_ab, 349, "2"},
          {on_broadcast_usd_rate, 40, "1.5"},
          {on_broadcast_cold_storage_ab, 349, "2"}},
         {{"cold_storage_ab_ast", 2.0}, {"cold_storage_ab_usd", 3.0}}},
        {"cold storage C takes the C rate only",
         {{on_broadcast_usd_rate, 40, "3"},
          {on_broadcast_usd_rate_c, 340, "2"},
          {on_broadcast_cold_storage_c, 351, "4"}},
         {{"cold_storage_c_ast", 4.0}, {"cold_storage_c_usd", 8.0}}},
        {"non-hedged cold storage ignores the rates",
         {{on_broadcast_usd_rate, 40, "3"},
          {on_broadcast_usd_rate_c, 340, "5"},
          {on_broadcast_cold_storage_nh, 353, "7.25"}},
         {{"nh_cold_storage_ast", 7.25}, {"nh_cold_storage_usd", 7.25}}},
        {"hedge", {{on_broadcast_hedge, 68, "-3.5"}}, {{"hedge", -3.5}}},
        {"nt whatever its connector", {{on_broadcast_nt, 65, side("anything", "0.75")}}, {{"nt", 0.75}}},
        {"trade mode", {{on_broadcast_trade_mode, 86, "3"}}, {{"trade_mode", 3}}},
        {"state B object",
         {{on_broadcast_symbol_state, 33, side("B", R"({"x":[1,2],"y":"z"})")}},
         {{"state_b", json::parse(R"({"x":[1,2],"y":"z"})")}}},
        {"state A number", {{on_broadcast_symbol_state, 33, side("A", "42")}}, {{"state_a", 42}}},
        {"state with another symbol", {{on_broadcast_symbol_state, 33, side("a", "{}")}}, {}},
        {"state with another symbol need not be JSON", {{on_broadcast_symbol_state, 33, side("C", "not json")}}, {}},
        {"liquidation price without a reference price leaves the distance",
         {{on_broadcast_symbol_liquidation_price, 307, side("A", "90")}},
         {{"ld_a", 5.0}},
         [](unit& u) { u.ld_a = 5.0; }},
        {"liquidation price with a reference price",
         {{on_broadcast_symbol_liquidation_price, 307, side("A", "90")},
          {on_broadcast_symbol_liquidation_price, 307, side("B", "150")}},
         {{"ld_a", 10.0}, {"ld_b", 25.0}},
         [](unit& u) {
             // The distance is taken as a percent of the reference price: (100 - 90) / 100 gives
             // 10, and (200 - 150) / 200 gives 25. With no reference price set, as in the case
             // before, the distance keeps its earlier value.
             u.ref_price_a = 100.0;
             u.ref_price_b = 200.0;
         }},
        {"liquidation distance A and B",
         {{on_broadcast_symbol_ld_cur_mprice, 312, side("A", "12.5")},
          {on_broadcast_symbol_ld_cur_mprice, 312, side("B", "-1")}},
         {{"ld_a", 12.5}, {"ld_b", -1.0}}},
        {"profit mod", {{on_broadcast_profit_mod, 320, "-20"}}, {{"profit_mod", -20.0}}},
        {"profit calc", {{on_broadcast_profit_calc, 321, "100.01"}}, {{"profit_calc", 100.01}}},
        {"best equity calc", {{on_broadcast_eq_best_calc, 322, "6.25"}}, {{"eq_best_calc", 6.25}}},
        {"best equity div", {{on_broadcast_eq_best_div_percent, 327, "7.5"}}, {{"eq_best_div", 7.5}}},
        {"profit div", {{on_broadcast_profit_div_percent, 323, "0.5"}}, {{"profit_div", 0.5}}},
        {"values are kept unrounded", {{on_broadcast_profit_mod, 320, "0.123456"}}, {{"profit_mod", 0.123456}}},
    };
    // The registry is cleared per case, not per test, because all the cases share one TEST_F.
    for (const auto& c : cases) {
        clear();
        auto mine = add_unit(7, "c1");
        add_unit(8, "c2");  // another core's unit: must stay fresh
        if (c.prepare) c.prepare(*mine);
        for (const auto& s : c.steps) {
            // Every step is sent as from c1, so only unit 7 may change.
            s.handler(record(s.topic, s.payload, "c1"));
        }
        EXPECT_EQ(record_text(0), expected_text(7, "c1", c.expected)) << c.name;
        EXPECT_EQ(record_text(1), expected_text(8, "c2", {})) << c.name;
    }
}

// Every unit whose core_id matches the sender is updated, not only the first one found.
TEST_F(UnitsTest, TwoUnitsOfOneCoreBothTakeEveryRecord) {
    add_unit(3, "c1");
    add_unit(4, "c1");
    on_broadcast_hedge(record(68, "2.5", "c1"));
    on_broadcast_symbol_state(record(33, side("A", "[1]"), "c1"));
    EXPECT_EQ(record_text(0), expected_text(3, "c1", {{"hedge", 2.5}, {"state_a", json::parse("[1]")}}));
    EXPECT_EQ(record_text(1), expected_text(4, "c1", {{"hedge", 2.5}, {"state_a", json::parse("[1]")}}));
}

// Senders are matched exactly: a differently cased id and an empty sender each change no unit.
TEST_F(UnitsTest, RecordsOfOtherSendersAreDropped) {
    add_unit(3, "c1");
    const auto before = list_text();
    // C1 differs from the unit's c1 only in case.
    on_broadcast_hedge(record(68, "2.5", "C1"));
    on_broadcast_hedge(record(68, "2.5", ""));
    // A state that is not JSON from a sender no unit names is dropped too.
    on_broadcast_symbol_state(record(33, side("A", "{not json"), "other"));
    EXPECT_EQ(list_text(), before);
}

// Each bad payload must make the handler throw, and the list text must be unchanged afterwards.
TEST_F(UnitsTest, MalformedRecordsThrowAndChangeNothing) {
    struct Case {
        handler_fn handler;
        std::int32_t topic;
        std::string payload;
    };
    const std::vector<Case> cases{
        {on_broadcast_hedge, 68, "abc"},
        {on_broadcast_trade_mode, 86, "x"},
        {on_broadcast_position_usd, 363, "A"},  // no value after the connector
        {on_broadcast_acc_eq_best_usd, 521, side("A", "")},
        {on_broadcast_symbol_state, 33, side("B", "{not json")},
        // Copying and writing out a value recurse per level: a state nested this deep is refused.
        {on_broadcast_symbol_state, 33, side("A", std::string(20000, '[') + std::string(20000, ']'))},
        {on_broadcast_symbol_ld_cur_mprice, 312, side("A", "?")},
    };
    // Two units of c1, so the unchanged list after each throw shows that neither unit took any
    // part of the bad record.
    add_unit(3, "c1");
    add_unit(4, "c1");
    const auto before = list_text();
    for (const auto& c : cases) {
        EXPECT_ANY_THROW(c.handler(record(c.topic, c.payload, "c1"))) << c.payload;
        EXPECT_EQ(list_text(), before) << c.payload;
    }
}

// create_units makes a unit only for a core with a non-empty id, a unit id other than 0 and a
// non-empty template, and only for a unit id that has no unit yet. c2 shares unit 7 with c1, which
// came first, so c2 gets none.
TEST_F(UnitsTest, UnitsAreMadeForCoresThatReportedUnitAndTemplate) {
    add_core("c1", 7, "tpl");
    add_core("c0", 0, "tpl");    // no unit id
    add_core("", 8, "tpl");      // no id
    add_core("cn", 9, "");       // no template
    add_core("c2", 7, "other");  // shares unit 7 with c1
    add_core("c3", 5, "t3");
    registry_view view;
    create_units(view);
    // Repeated passes are idempotent: units are keyed by unit id.
    create_units(view);  // a second pass makes nothing new
    const auto& units = view->units;
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]->unit_id, 7);
    EXPECT_EQ(units[0]->core_id, "c1");
    EXPECT_EQ(units[0]->template_name, "tpl");
    EXPECT_EQ(units[1]->unit_id, 5);
    EXPECT_EQ(units[1]->core_id, "c3");
    EXPECT_EQ(units[1]->template_name, "t3");
}

// An existing unit id blocks a new unit even when that unit's core_id differs. The unit keeps its
// old core_id.
TEST_F(UnitsTest, AUnitIdWithAUnitGetsNoOtherWhateverItsCore) {
    add_unit(7, "old-core");
    add_core("c1", 7, "tpl");
    registry_view view;
    create_units(view);
    ASSERT_EQ(view->units.size(), 1u);
    EXPECT_EQ(view->units[0]->core_id, "old-core");
}

// Records sent before the unit existed are not carried over. The new unit starts fresh, and only
// records sent after create_units change it.
TEST_F(UnitsTest, AUnitMadeWhileStatisticsFlowStartsFresh) {
    add_core("c1", 7, "tpl");
    on_broadcast_hedge(record(68, "2.5", "c1"));
    on_broadcast_symbol_state(record(33, side("A", "1"), "c1"));
    {
        registry_view view;
        create_units(view);
    }
    EXPECT_EQ(record_text(0), expected_text(7, "c1", {}));
    // The first record after creation is applied normally.
    on_broadcast_hedge(record(68, "1.25", "c1"));
    EXPECT_EQ(record_text(0), expected_text(7, "c1", {{"hedge", 1.25}}));
}

// The probe subscribes to topic 311 before either broadcast. The two lists arrive in order, the
// first with no units written as null.
TEST_F(UnitsTest, BroadcastPublishesTheListOnTopic311) {
    zelto::testing::bus::Probe lists;
    zelto::testing::bus::RegisteredPipe pipe;
    pipe->subscribe(zelto::messaging::mt{311}, lists.handler());
    broadcast_units(registry_view{});
    add_unit(7, "c1");
    broadcast_units(registry_view{});
    ASSERT_TRUE(lists.wait_for_count(2));
    EXPECT_EQ(lists.seen()[0], "null");
    EXPECT_EQ(lists.seen()[1], "[" + expected_text(7, "c1", {}) + "]");
}

// ---- Bounds: a unit's state, the number of units, the unit list ----

// A JSON text whose written form takes `written` bytes.
std::string text_of_size(std::size_t written) { return "\"" + std::string(written - 2, 'x') + "\""; }

// A state whose written text exceeds UNIT_STATE_LIMIT is refused whole. The unit keeps the state
// set just before, and one warning names the core, the side and the written size. Size is measured
// on the written text. The growing case is 40,001 input bytes, but each 1E5 is written as
// 100000.0, so 10,000 × 8 + 9,999 commas + 2 brackets gives 90,001 bytes, which is refused.
TEST_F(UnitsTest, AStateOverItsBoundIsRefusedWithAWarningAndTheUnitKeepsItsOwn) {
    ASSERT_EQ(UNIT_STATE_LIMIT, 65536u);
    std::string growing = "[1E5";
    for (int i = 1; i < 10000; ++i) growing += ",1E5";
    growing += "]";  // 40,001 bytes, written 100000.0 each: 90,001
    struct Case {
        const char* name;
        std::string value;
        std::size_t written;
        bool taken;
    };
    const std::vector<Case> cases{
        {"at the bound", text_of_size(UNIT_STATE_LIMIT), UNIT_STATE_LIMIT, true},
        {"one byte over", text_of_size(UNIT_STATE_LIMIT + 1), UNIT_STATE_LIMIT + 1, false},
        {"numbers that grow when written", growing, 90001, false},
        {"a text of a megabyte", text_of_size(1u << 20), 1u << 20, false},
    };
    // The state each side holds before the tested record, so a refusal can be seen as this value
    // left in place.
    const json old = json::parse(R"({"old":true})");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto core = "states-" + std::to_string(i);  // a core each: their warnings are throttled apart
        add_unit(static_cast<int>(i + 1), core);
        // Both sides run for each case. The old state is set before the recorder starts, so the
        // console check sees only the tested record.
        for (const std::string letter : {"A", "B"}) {
            on_broadcast_symbol_state(record(33, side(letter, old.dump()), core));
            zelto::testing::ConsoleRecorder console;
            on_broadcast_symbol_state(record(33, side(letter, c.value), core));
            const registry_view view;
            const auto& state = letter == "A" ? view->units[i]->state_a : view->units[i]->state_b;
            if (c.taken) {
                EXPECT_EQ(state.written_size(), c.written) << c.name;
                EXPECT_EQ(console.text(), "") << c.name;
            } else {
                // A refused state leaves the earlier value, not an empty or cut one.
                EXPECT_EQ(state.value(), old) << c.name;
                // One WARNING line per refused record, carrying the exact text below.
                EXPECT_EQ(console.count(" WARNING "), 1u) << c.name << console.text();
                EXPECT_EQ(console.count("Core \"" + core + "\" reported a state of side " + letter + " that takes " +
                                        std::to_string(c.written) +
                                        " bytes, more than the 65536 a unit keeps: its unit keeps the state it had"),
                          1u)
                    << c.name << console.text();
            }
        }
    }
}

// The sum of the held-back counts that the summary lines of `kind` give.
std::size_t summarised(const zelto::testing::ConsoleRecorder& console, const std::string& kind) {
    // The kinds here hold letters, digits, hyphens, spaces and quotes: nothing a pattern reads.
    const std::regex summary("\\[" + kind + R"(\] (\d+) more reports? in the last second)");
    // Adds up the counts in every summary line of the kind. A summary line says how many reports
    // were held back in the last second, in singular or plural form.
    const auto text = console.text();
    std::size_t sum = 0;
    for (auto at = std::sregex_iterator(text.begin(), text.end(), summary); at != std::sregex_iterator(); ++at) {
        // The first capture group holds the count's digits.
        sum += std::stoul((*at)[1].str());
    }
    return sum;
}

// Floods one core with 30 oversized states. The number of warnings told must lie between one
// second's allowance and that allowance times the seconds the flood took. Told plus summarised
// must come to exactly 30.
TEST_F(UnitsTest, WarningsOfOversizedStatesAreThrottledPerCoreAndQuoteTheCoreBounded) {
    // A core of its own each run: its reports are not those of an earlier run's second.
    static int run = 0;
    const std::string flooding = "flooding-core-" + std::to_string(++run);
    // An id that starts with control bytes and runs to 310 bytes, to test how a warning quotes a
    // core id.
    const std::string hostile = "\x1b]0;title\x07" + std::string(300, 'n');
    add_unit(1, flooding);
    add_unit(2, hostile);
    const auto oversized = side("A", text_of_size(UNIT_STATE_LIMIT + 1));
    zelto::testing::ConsoleRecorder console;
    constexpr std::size_t floods = 30;
    const auto start = std::chrono::steady_clock::now();
    // Each record in the flood is refused, so each is either told or counted in a summary.
    for (std::size_t i = 0; i < floods; ++i) on_broadcast_symbol_state(record(33, oversized, flooding));
    // A few a second of this core's: however slowly the flood went, at most five in each second it took.
    const std::size_t seconds =
        static_cast<std::size_t>((std::chrono::steady_clock::now() - start) / std::chrono::seconds(1)) + 1;
    // told counts this core's warning lines. seconds is the elapsed whole seconds plus one, so a
    // 0.4 s flood allows one second's reports and a 1.2 s flood allows two.
    const auto told = console.count("Core \"" + flooding + "\" reported");
    // At least default_per_second are told, the allowance for the first second.
    EXPECT_GE(told, zelto::commons::report_throttle::default_per_second);
    EXPECT_LE(told, zelto::commons::report_throttle::default_per_second * seconds);
    // A flood faster than that rate has some held back (a sanitizer build on busy cores has handled these
    // records at about five a second, and then each is told).
    if (floods > zelto::commons::report_throttle::default_per_second * seconds) {
        // Only when the flood outran the allowance for the seconds it took must some reports be
        // held back. On a slow run each one may be told.
        EXPECT_LT(told, floods);
    }
    // The others are counted in summary lines.
    const auto kind = "oversized unit state from core \"" + flooding + "\"";
    // Retried, since summary lines for held-back reports may appear only after the flood ends.
    EXPECT_TRUE(zelto::testing::wait_until([&] { return told + summarised(console, kind) == floods; }))
        << console.text();

    // Another core is told on its own, its id quoted printable and bounded.
    on_broadcast_symbol_state(record(33, oversized, hostile));
    // The quoted id replaces each control byte with ? and keeps 256 bytes of the id: the first ten
    // plus 246 n. It then adds ... and the full length, 310 bytes.
    EXPECT_EQ(console.count("Core \"?]0;title?" + std::string(256 - 10, 'n') + "... (310 bytes)\" reported"), 1u)
        << console.text();
    // raw() is the console output as written. The check shows that no escape byte reached it.
    EXPECT_EQ(console.raw().find("\x1b]0"), std::string::npos);
}

// With UNIT_LIMIT units already present, a core reporting a new unit id gets no unit and one
// warning, however many passes run. Warnings are once per unit id, so switching to 5001 warns once
// more. sharer's unit id 7 already has a unit, so it is neither made nor warned about.
TEST_F(UnitsTest, NoUnitIsMadeBeyondTheLimitAndACoreIsToldOncePerUnitId) {
    ASSERT_EQ(UNIT_LIMIT, 1000u);
    // These units are added directly, so create_units's own limit is not involved in reaching
    // UNIT_LIMIT.
    for (int i = 1; i <= static_cast<int>(UNIT_LIMIT); ++i) add_unit(i, "earlier-core");
    add_core("wanderer", 5000, "tpl");
    add_core("sharer", 7, "tpl");  // a unit id that has its unit: nothing to tell
    zelto::testing::ConsoleRecorder console;
    for (int pass = 0; pass < 3; ++pass) {
        registry_view view;
        create_units(view);
    }
    const auto told = [&](int unit_id) {
        return console.count("No unit is made for unit id " + std::to_string(unit_id) +
                             " of core \"wanderer\": the dashboard keeps 1000 units, the most it takes");
    };
    // The count stays at the limit after three passes.
    EXPECT_EQ(
        registry_view {} -> units.size(), UNIT_LIMIT);
    EXPECT_EQ(told(5000), 1u) << console.text();
    EXPECT_EQ(console.count("No unit is made"), 1u);
    // The core comes back with another unit id: told again, once.
    for (int pass = 0; pass < 3; ++pass) {
        registry_view view;
        // slaves.front() is wanderer, the first core added after the registry was cleared.
        view->slaves.front()->unit_id = 5001;
        create_units(view);
    }
    EXPECT_EQ(told(5001), 1u) << console.text();
    // One warning in all for each of the two unit ids.
    EXPECT_EQ(console.count("No unit is made"), 2u);
    EXPECT_EQ(
        registry_view {} -> units.size(), UNIT_LIMIT);
}

// A core registered and unregistered through the dashboard's own routines (its link never runs), on a
// deployment of its own: the registry file is written there.
class UnitsOfARegisteredCore : public zelto::testing::DeploymentRootTest {
protected:
    UnitsOfARegisteredCore() : DeploymentRootTest(zelto::testing::without_certificates()) {}
    // Links are switched off before the base SetUp and back on only after the base TearDown, so
    // registration and unregistration never start a link to the core.
    void SetUp() override {
        set_links_enabled(false);
        DeploymentRootTest::SetUp();
    }
    void TearDown() override {
        DeploymentRootTest::TearDown();
        set_links_enabled(true);
    }

    // Registers through routine_register as a type 2 core at a fixed host and port. The answer
    // body must be exactly {"done":true}.
    static void register_core(const std::string& id) {
        const auto answer =
            routine_register(json{{"id", id}, {"host", "127.0.0.1"}, {"port", 9001}, {"type", 2}}.dump());
        ASSERT_EQ(answer.body, R"({"done":true})") << id;
    }
    // The core reports `unit_id` (with a template name), and a supervision pass makes the units.
    static void report_unit(const std::string& id, int unit_id) {
        // The view stays open across the changes and create_units, so the pass sees the values
        // just reported.
        registry_view view;
        for (const auto& s : view->slaves) {
            if (s->id != id) continue;
            s->unit_id = unit_id;
            s->template_name = "tpl";
        }
        create_units(view);
    }
};

// Walks one core through its reports. Up to 8 distinct unit ids make units; a ninth is refused and
// warned about once. Registering again starts a fresh allowance, so 110 and the earlier refused
// 109 now get units, while 103, made before, adds nothing. 111 to 116 fill the new allowance of
// eight (110, 109, 111 to 116), and 117 is refused.
TEST_F(UnitsOfARegisteredCore, ACoreIdTakesEightUnitsFromItsCurrentRegistrationOn) {
    ASSERT_EQ(UNITS_PER_CORE_LIMIT, 8u);
    // A core of its own each run: its warnings are not those of an earlier run's second.
    static int run = 0;
    const std::string core = "rover-" + std::to_string(++run);
    struct Step {
        std::string what;
        int unit_id;
        bool registered_again;  // unregistered, then registered again, before the unit id is reported
        std::size_t units;      // units in all after the pass
        bool told;              // no unit is made for the unit id, and a warning says so
    };
    std::vector<Step> steps{{"the first unit id", 101, false, 1, false},
                            {"the same unit id on reconnect", 101, false, 1, false}};
    // Unit ids 102 to 108 bring the total to id - 100, reaching 8 at 108.
    for (int id = 102; id <= 108; ++id) steps.push_back({"unit id " + std::to_string(id), id, false, id - 100u, false});
    steps.insert(steps.end(), {
                                  {"an earlier unit id again", 104, false, 8, false},
                                  {"a ninth unit id", 109, false, 8, true},
                                  {"the ninth again (told once)", 109, false, 8, false},
                                  {"registered again: a new unit id", 110, true, 9, false},
                                  {"the unit id refused before", 109, false, 10, false},
                                  {"a unit id made before the new registration", 103, false, 10, false},
                              });
    for (int id = 111; id <= 116; ++id) steps.push_back({"unit id " + std::to_string(id), id, false, id - 100u, false});
    steps.push_back({"a ninth unit id since the registration", 117, false, 16, true});

    // Registered once before the walk; later registrations happen only in steps marked
    // registered_again.
    register_core(core);
    for (const auto& step : steps) {
        if (step.registered_again) {
            // routine_unregister removes the slave, as the empty slaves list shows. The units
            // already made remain.
            routine_unregister(core, "127.0.0.1");
            ASSERT_TRUE(registry_view {} -> slaves.empty());
            register_core(core);
        }
        // A new recorder per step, so each step's warning count is its own.
        zelto::testing::ConsoleRecorder console;
        report_unit(core, step.unit_id);
        const registry_view view;
        // The total counts units of every registration of this core.
        EXPECT_EQ(view->units.size(), step.units) << step.what;
        EXPECT_EQ(console.count("No unit is made for unit id " + std::to_string(step.unit_id) + " of core \"" + core +
                                "\": a core keeps at most 8 units, and it has them"),
                  step.told ? 1u : 0u)
            << step.what << "\n"
            << console.text();
    }
    // Units made stay, each of its unit id, whatever became of the registration they were made for.
    const registry_view view;
    std::vector<int> made;
    for (const auto& u : view->units) {
        EXPECT_EQ(u->core_id, core);
        made.push_back(u->unit_id);
    }
    // Units are kept in creation order, which is why 110 comes before 109.
    EXPECT_EQ(made, (std::vector<int>{101, 102, 103, 104, 105, 106, 107, 108, 110, 109, 111, 112, 113, 114, 115, 116}));
}

// Which states of the three units below a list shows cut.
struct cut_case {
    const char* name;
    std::size_t budget_below_whole;                        // how far the budget is under the whole list's length
    std::vector<std::pair<std::size_t, const char*>> cut;  // unit and "state_a" or "state_b"
};

// When over budget, states are replaced by a mark giving their written size, largest first, and
// only as many as needed. A state shorter than its mark is never cut. The mark is 18 bytes for all
// three sizes, so cutting the 3000-byte state frees 2982 bytes. A budget up to that far under the
// whole list cuts one state; one byte more also cuts the 2000-byte state.
TEST_F(UnitsTest, AListOverItsBudgetCutsTheLargestStatesFirstAndTheUnitsKeepThem) {
    const auto u0 = add_unit(1, "c1");
    const auto u1 = add_unit(2, "c2");
    const auto u2 = add_unit(3, "c3");
    const auto state_of_size = [](std::size_t written) { return json::parse(text_of_size(written)); };
    u0->state_a = json::parse("[1,2]");  // shorter than its mark would be: never cut
    u1->state_a = state_of_size(1000);
    u1->state_b = state_of_size(2000);
    u2->state_b = state_of_size(3000);
    const std::size_t mark = std::string("\"... (3000 bytes)\"").size();  // the same for 1000 and 2000

    // The list as it is, written independently of the budget.
    std::string whole;
    {
        const registry_view view;
        json list;
        for (const auto& u : view->units) list.push_back(u->dump_for_dbd());
        whole = snapshot_text(list);
    }
    // The length every case's budget is measured down from.
    const auto length = whole.size();
    const std::vector<cut_case> cases{
        {"within budget", 0, {}},
        {"one byte over", 1, {{2, "state_b"}}},
        {"the largest cut is just enough", 3000 - mark, {{2, "state_b"}}},
        {"then the next largest", 3000 - mark + 1, {{2, "state_b"}, {1, "state_b"}}},
        {"every state that a cut makes shorter", 6000 - 3 * mark, {{2, "state_b"}, {1, "state_b"}, {1, "state_a"}}},
        {"more than cuts can give", length, {{2, "state_b"}, {1, "state_b"}, {1, "state_a"}}},
    };
    for (const auto& c : cases) {
        // A budget_below_whole of 0 gives the exact length. The last case gives a budget of 0:
        // every cuttable state is cut and the list still cannot fit, so the size check below is
        // skipped for it.
        const auto budget = length - c.budget_below_whole;
        auto expected = json::parse(whole);
        for (const auto& [index, key] : c.cut) {
            // cut_mark takes the state's written length and gives the JSON value that replaces the
            // state.
            expected[index][key] = cut_mark(snapshot_text(expected[index][key]).size());
        }
        const registry_view view;
        // A fresh view per case; the cuts of one case must not carry into the next.
        const auto text = unit_list_text(view, budget);
        EXPECT_EQ(text, snapshot_text(expected)) << c.name;
        if (c.budget_below_whole < length) {
            EXPECT_LE(text.size(), budget) << c.name;
        }
    }
    const registry_view view;
    // A maximal budget and the default budget both leave this small list whole.
    EXPECT_EQ(unit_list_text(view, std::numeric_limits<std::size_t>::max()), whole);
    EXPECT_EQ(unit_list_text(view), whole);
    // The units keep their states.
    EXPECT_EQ(u2->state_b.value(), state_of_size(3000));
    EXPECT_EQ(u1->state_a.value(), state_of_size(1000));
}

// Constructs a dashboard server on port 0 only to read its send_queue_limit. The server is never
// run.
std::size_t send_bound() {
    const zelto::ipn::Server server(zelto::application::DASHBOARD, 0, nullptr);
    return server.send_queue_limit;
}

// The worst case of the bounds: UNIT_LIMIT units with every text field at its escaped maximum,
// every number at its widest written form, and both states near the state limit. The list must
// still fit UNIT_LIST_BUDGET, which must be at most a quarter of the server's send queue limit.
TEST_F(UnitsTest, AThousandUnitsAtTheirBoundsFitTheBudgetWithTheirLargestStatesCut) {
    EXPECT_LE(UNIT_LIST_BUDGET, send_bound() / 4);
    // Texts of control characters are written six times as long: these states take 65,534 and
    // 60,002 bytes written, from some 11 KB each in memory.
    const json large = std::string(10922, '\x01');
    const json smaller = std::string(10000, '\x01');
    const unit_state large_state(large);  // measured once, copied with its measure
    const unit_state smaller_state(smaller);
    constexpr double widest = -2.2250738585072014e-308;  // 24 bytes written
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    {
        registry_view view;
        for (std::size_t i = 0; i < UNIT_LIMIT; ++i) {
            auto u = std::make_shared<unit>();
            u->unit_id = lowest;
            u->core_id = std::string(INSTANCE_ID_LIMIT, '"');              // escaped: twice as long
            u->template_name = std::string(MIRRORED_TEXT_LIMIT / 2, '"');  // at the bound once escaped
            for (auto* field : {&u->equity_mark_sum_usd, &u->equity_mark_mod_a_usd, &u->equity_mark_mod_b_usd,
                                &u->equity_best_mod_a_usd, &u->equity_best_mod_b_usd, &u->equity_best_sum_usd,
                                &u->cold_storage_ab_usd, &u->cold_storage_c_usd, &u->nh_cold_storage_usd, &u->hedge,
                                &u->eq_best_init, &u->profit_mod, &u->profit_calc, &u->eq_best_calc}) {
                *field = widest;
            }
            for (auto* field : {&u->equity_mark_mod_a_ast, &u->equity_mark_mod_b_ast, &u->equity_best_mod_a_ast,
                                &u->equity_best_mod_b_ast, &u->equity_best_sum_ast, &u->cold_storage_ab_ast,
                                &u->cold_storage_c_ast, &u->nh_cold_storage_ast}) {
                *field = widest;
            }
            for (auto* field : {&u->eq_best_alloc, &u->profit_div, &u->eq_best_div}) *field = widest;
            for (auto* field : {&u->nt, &u->ld_a, &u->ld_b}) *field = widest;
            // The lowest int32 is written with its minus sign, the longest an int can take.
            for (auto* field : {&u->position_a, &u->position_b, &u->trade_mode}) *field = lowest;
            u->state_a = large_state;
            u->state_b = smaller_state;
            view->units.push_back(std::move(u));
        }
    }
    const registry_view view;
    // Written with the default budget, the one checked against UNIT_LIST_BUDGET.
    const auto text = unit_list_text(view);
    RecordProperty("unit_list_bytes", std::to_string(text.size()));
    EXPECT_LE(text.size(), UNIT_LIST_BUDGET);
    // Cut no more than needed: with one state fewer cut, the list would not fit.
    const auto smaller_mark = snapshot_text(cut_mark(60002)).size();
    // Had one more smaller state been shown whole, the list would grow by 60,002 less its mark and
    // exceed the budget.
    EXPECT_GT(text.size() + 60002 - smaller_mark, UNIT_LIST_BUDGET);

    // Every larger state is cut before any smaller one, and those in list order: the smaller states
    // shown whole are the last ones.
    const auto list = json::parse(text);
    ASSERT_EQ(list.size(), UNIT_LIMIT);
    std::size_t whole = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Every 65,534-byte state_a is cut, being the largest. Of the 60,002-byte state_b values,
        // the cut ones form a prefix in list order.
        EXPECT_EQ(list[i]["state_a"], "... (65534 bytes)") << i;
        if (list[i]["state_b"] == smaller) {
            ++whole;
        } else {
            EXPECT_EQ(list[i]["state_b"], "... (60002 bytes)") << i;
            EXPECT_EQ(whole, 0u) << "a state cut after one shown whole, at " << i;
        }
        EXPECT_EQ(list[i]["core_id"], std::string(INSTANCE_ID_LIMIT, '"'));
    }
    // At least one smaller state fits whole, so the cuts stopped short of every state.
    EXPECT_GT(whole, 0u);
    RecordProperty("unit_list_states_whole", std::to_string(whole));
    // The units still hold their states after the list is written, each state_a keeping its
    // measured size.
    for (const auto& u : view->units) {
        EXPECT_EQ(u->state_a.written_size(), 65534u);
        ASSERT_EQ(u->state_b.value(), smaller);
    }
}

}  // namespace
