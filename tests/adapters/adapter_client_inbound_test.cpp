// The adapter client's inbound handlers, fed directly to a client that is never run: the "set a
// holder" table, the special handlers with a malformed message before a good one, the reset when the
// adapter turns inoperative, and the tick precision.
#include "adapters/adapter_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/adapter_client_inbound.hpp"
#include "adapters/catalogue/inbound_messages.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/report_throttle.hpp"
#include "tests/support/console_recorder.hpp"

namespace {

using zelto::adapters::Client;
using zelto::ipn::RawEvent;
using zelto::testing::ConsoleRecorder;

// The item separator inside a payload: the pushes below join a message's items with it, for
// example "I1" + US + "E1" + US + "R1" for three items, and the handlers split on it.
const std::string US = "\x1F";
const std::string RS = "\x1E";
// Joins the two sides of an orderbook payload. Each side is a price, an amount and a third item
// joined by US. A payload without it is rejected, as the OrderbookWithoutSeparator row checks.
const std::string GS = "\x1D";

// A client that is never run. Each has a port of its own, so that its reports are throttled apart
// from those of the clients before it.
std::unique_ptr<Client> idle_client(zelto::Letter letter = zelto::Letter::B) {
    // Shared by every call in the process. It is atomic, so two calls never take the same value.
    // The first call gets port 1 % 65535 + 1 = 2, and a counter of 65535 maps back to 1, which
    // keeps every port within 1 to 65535.
    static std::atomic<int> next_port{1};
    auto configuration = std::make_shared<zelto::InstanceConfiguration>();
    configuration->identity = "CORE0001";
    // The throttle tests tell clients apart by peer(). They compare against what each client
    // reports about itself, so no expectation depends on the port number.
    return std::make_unique<Client>(zelto::application::DASHBOARD, "127.0.0.1", next_port++ % 65535 + 1, configuration,
                                    letter, -1.0, "", "");
}

// Hands the message straight to handle_message on the test's own thread. Every test reads the
// client right after this returns and relies on the handler having finished by then.
void push(Client& client, int topic, const std::string& payload) {
    // Topics are written as int and narrowed here. Every topic in this file fits in 16 bits; the
    // largest is 64542.
    client.handle_message(std::make_shared<RawEvent>(static_cast<std::uint16_t>(topic), payload));
}

// Uses the stream's default formatting of six significant digits. That is why the table expects
// "12.5" for 12.500000, "100" for 100.000000 and "64000.2" for 64000.25. The handler is not
// rounding these values.
std::string text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Currency holders print with a fixed number of decimals taken from their type. The table expects
// eight for some, so "1.5" comes back as "1.50000000", and two for others, so "50000" comes back
// as "50000.00".
template <typename Tag>
std::string text(const zelto::currency::Currency<Tag>& value) {
    return value.as_string(false);
}

// ---- The "set a holder" table ----

struct SetCase {
    // Becomes the suffix of the generated test's name, so it must be unique among the rows.
    const char* name;
    int topic;
    std::string payload;
    // Turns the holder's value into text, so one EXPECT_EQ can compare holders of every type.
    std::function<std::string(const Client&)> read;
    std::string expected;
};

// Each row pushes one payload to a fresh client and reads back one holder. In
// OrderbookChannelsList, each US-separated item splits at its tab into key and value. An item
// without a tab maps to itself, so "trades" becomes "trades=trades". Rows for the core and API
// values read through the client's getters, not through a holder.
std::vector<SetCase> set_cases() {
    return {
        {"ExchangeOperative", 30595, "1", [](const Client& c) { return std::to_string(c.operative.get()); }, "1"},
        {"ExchangeCode", 47141, "3", [](const Client& c) { return std::to_string(static_cast<int>(c.exchange.get())); },
         "3"},
        {"ExchangeAccount", 30654, "main account", [](const Client& c) { return c.account.get(); }, "main account"},
        {"OrderbookChannelsList", 15818, "books\tBooks 25" + US + "trades",
         [](const Client& c) {
             std::string all;
             // Walks the map in the order it gives its entries. The expected text lists "books"
             // before "trades" in that order, each pair ending with ";".
             for (const auto& [k, v] : c.orderbook_channels.get()) all += k + "=" + v + ";";
             return all;
         },
         "books=Books 25;trades=trades;"},
        {"OrderbookChannel", 61757, "books5", [](const Client& c) { return c.orderbook_channel.get(); }, "books5"},
        {"Leverage", 61802, "12.500000", [](const Client& c) { return text(c.leverage.get()); }, "12.5"},
        {"MaxLeverage", 15983, "100.000000", [](const Client& c) { return text(c.max_leverage.get()); }, "100"},
        {"CV", 35273, "1234.567", [](const Client& c) { return text(c.cv.get()); }, "1234.57"},
        {"CS", 60656, "0.12345678", [](const Client& c) { return text(c.cs.get()); }, "0.12345678"},
        {"Equity_Mark", 11194, "1.5", [](const Client& c) { return text(c.equity_mark.get()); }, "1.50000000"},
        {"MaxPrice", 31990, "70000.5", [](const Client& c) { return text(c.max_price.get()); }, "70000.5"},
        {"MinPrice", 59089, "0.5", [](const Client& c) { return text(c.min_price.get()); }, "0.5"},
        {"IndexPrice", 58011, "64000.25", [](const Client& c) { return text(c.index_price.get()); }, "64000.2"},
        {"LastPrice", 17157, "64001", [](const Client& c) { return text(c.last_price.get()); }, "64001"},
        {"MarkPrice", 32726, "64002", [](const Client& c) { return text(c.mark_price.get()); }, "64002"},
        {"OpenedPositionsQuantity", 50763, "3", [](const Client& c) { return text(c.opened_positions_quantity.get()); },
         "3"},
        {"Position", 12862, "-25.5", [](const Client& c) { return text(c.position.get()); }, "-25.50000000"},
        {"Wallet", 35660, "2.25", [](const Client& c) { return text(c.wallet.get()); }, "2.25000000"},
        {"UPL_Mark", 16576, "-0.5", [](const Client& c) { return text(c.upl_mark.get()); }, "-0.50000000"},
        {"UPL_Best", 61865, "0.75", [](const Client& c) { return text(c.upl_best.get()); }, "0.75000000"},
        {"AVL", 26945, "9", [](const Client& c) { return text(c.avl.get()); }, "9.00000000"},
        {"EntryPrice", 24906, "63000.25", [](const Client& c) { return text(c.entry_price.get()); }, "63000.25"},
        {"LiquidationPrice", 14390, "50000", [](const Client& c) { return text(c.liquidation_price.get()); },
         "50000.00"},
        {"MarginRatio", 60798, "0.25", [](const Client& c) { return text(c.margin_ratio.get()); }, "0.25"},
        {"WithdrawableMargin", 23629, "1.25", [](const Client& c) { return text(c.withdrawable_margin.get()); },
         "1.25000000"},
        {"AvailableMargin", 15086, "100", [](const Client& c) { return text(c.available_margin.get()); }, "100.00"},
        {"LockedMargin", 42596, "10", [](const Client& c) { return text(c.locked_margin.get()); }, "10.00"},
        {"MarginBalance", 42595, "110", [](const Client& c) { return text(c.margin_balance.get()); }, "110.00"},
        {"FrozenMargin", 11761, "5", [](const Client& c) { return text(c.frozen_margin.get()); }, "5.00"},
        {"AdjustedEquity", 64542, "115", [](const Client& c) { return text(c.adjusted_equity.get()); }, "115.00"},
        {"BXBT", 59132, "64003.5", [](const Client& c) { return text(c.bxbt.get()); }, "64003.50"},
        {"FirstFundingRate", 12948, "0.0001", [](const Client& c) { return text(c.first_funding_rate.get()); },
         "0.00010000"},
        {"MaintenanceMarginRatio", 36006, "0.5", [](const Client& c) { return text(c.maintenance_margin_ratio.get()); },
         "0.50000000"},
        {"SecondFundingRate", 21059, "-0.0002", [](const Client& c) { return text(c.second_funding_rate.get()); },
         "-0.00020000"},
        {"TickSize", 41601, "0.5", [](const Client& c) { return text(c.tick_size.get()); }, "0.5"},
        {"LotSize", 20480, "0.001", [](const Client& c) { return text(c.lot_size.get()); }, "0.001"},
        {"UnitID", 45999, "17", [](const Client& c) { return text(c.adapter_unit_id.get()); }, "17"},
        {"MaxBuyOrderQuantity", 33854, "4", [](const Client& c) { return text(c.max_buy_order_quantity.get()); },
         "4.00000000"},
        {"MaxSellOrderQuantity", 51682, "3", [](const Client& c) { return text(c.max_sell_order_quantity.get()); },
         "3.00000000"},
        {"MovingEnabled", 40881, "1", [](const Client& c) { return std::to_string(c.moving_enabled.get()); }, "1"},
        {"MovingMethod", 40887, "2",
         [](const Client& c) { return std::to_string(static_cast<int>(c.moving_method.get())); }, "2"},
        {"BaseFeePerGas", 43395, "0.00000002", [](const Client& c) { return text(c.base_fee_per_gas.get()); },
         "0.00000002"},
        {"CoreID", 29653, "CORE0042", [](const Client& c) { return c.get_core_id(); }, "CORE0042"},
        {"CoreAddress", 45024, "core.example", [](const Client& c) { return c.get_core_address(); }, "core.example"},
        {"SymbolApiKey", 51293, "key-1", [](const Client& c) { return c.get_api_key(); }, "key-1"},
        {"SymbolApiSecret", 64108, "secret-1", [](const Client& c) { return c.get_api_secret(); }, "secret-1"},
        {"SymbolApiPassphrase", 26866, "pass-1", [](const Client& c) { return c.get_api_passphrase(); }, "pass-1"},
        {"EG_RestApiAddress", 24654, "https://rest", [](const Client& c) { return c.get_rest_api_address(); },
         "https://rest"},
        {"EG_WSApiPrivateAddress", 36103, "wss://private",
         [](const Client& c) { return c.get_ws_api_private_address(); }, "wss://private"},
        {"EG_WSApiPublicAddress", 29102, "wss://public", [](const Client& c) { return c.get_ws_api_public_address(); },
         "wss://public"},
    };
}

// One generated test per row of set_cases().
class SetHandler : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetHandler, SetsItsHolderFromThePushedPayload) {
    const auto& c = GetParam();
    // Each row gets a client of its own, so no row sees a holder that an earlier row set.
    auto client = idle_client();
    push(*client, c.topic, c.payload);
    EXPECT_EQ(c.read(*client), c.expected);
}

// GoogleTest checks these names: they must be unique and made only of letters, digits and
// underscores. "Equity_Mark" and the other underscored names meet that.
INSTANTIATE_TEST_SUITE_P(Table, SetHandler, ::testing::ValuesIn(set_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The client subscribes to exactly the catalogue's topics, in the catalogue's order.
TEST(InboundTable, SubscribesEveryMessageInCatalogueOrder) {
    std::vector<std::uint16_t> expected;
    // Built from the catalogue itself, so adding an entry there also changes the expectation here.
    // The count check below still needs updating to match.
    for (const auto& entry : zelto::ipn::adapters::inbound_catalogue) expected.push_back(entry.topic);
    EXPECT_EQ(Client::subscribed_topics(), expected);
    // Pins the size, so an entry added or dropped from the catalogue fails here even though both
    // lists would still agree.
    EXPECT_EQ(expected.size(), 80u);
    // The pipelines' reports in their places: 43, 44, 52 to 54 and 77 to 79 of the 80.
    const std::vector<std::pair<std::size_t, std::uint16_t>> places{{43, 62909}, {44, 59922}, {52, 55708}, {53, 18135},
                                                                    {54, 62840}, {77, 61690}, {78, 60288}, {79, 60290}};
    // The places are counted from 1, so place 43 is index 42 and must hold 62909. at() throws on a
    // list shorter than a place, which fails the test instead of reading past the end.
    for (const auto& [place, topic] : places) EXPECT_EQ(Client::subscribed_topics().at(place - 1), topic) << place;
}

// ---- Malformed messages: reported once, nothing changed, the next good one applied ----

struct MalformedCase {
    const char* name;
    int topic;
    // A payload the handler must reject without changing the value that "before" describes.
    std::string bad;
    // When this is empty, the test stops after the bad message and the "after" field is not
    // checked.
    std::string good;
    std::function<std::string(Client&)> read;
    std::string before;  // the value after the first good message, kept through the bad one
    std::string after;   // the value after the second good message
};

// Lists "asset=amount;" for each entry in the map's order. An empty map gives "", which is how the
// reset and wallet tests recognise a cleared map.
std::string amounts(zelto::ThreadSafeObject<zelto::adapters::AssetAmounts> view) {
    std::string all;
    for (const auto& [asset, amount] : *view.object) all += asset + "=" + amount.as_string(false) + ";";
    return all;
}

// The map's key is the instrument's id, and the entry is reached through a pointer, so
// "ETH/ETHUSD;" shows both the key and the held ticker.
std::string instrument_ids(const Client& c) {
    std::string all;
    for (const auto& [id, instrument] : c.instruments.get()) all += id + "/" + instrument->ticker + ";";
    return all;
}

// Only the id, ticker and contract type vary. For example, ("BTC", "XBTUSD", 2) gives an object
// with "id":"BTC", "ticker":"XBTUSD" and "contract_type":2, with the other fields fixed.
std::string instrument_json(const std::string& id, const std::string& ticker, int contract_type) {
    return R"({"id":")" + id + R"(","ticker":")" + ticker + R"(","tick_size":0.5,"lot_size":1,"contract_type":)" +
           std::to_string(contract_type) + R"(,"multiplier":1,"is_futures":true,"currency":"USD"})";
}

// The rows check that rejection is whole-message. InstrumentsBadElement keeps ETH even though its
// first element is good. WalletsAmountNotANumber keeps USDT even though BTC was readable. Wallet
// amounts must be JSON strings (WalletsAmountAsNumber), while mark values must be numbers
// (UplMarksTextValue). A good message replaces the whole map, so after "[[\"ETH\",\"2\"]]" only
// ETH remains.
std::vector<MalformedCase> malformed_cases() {
    return {
        {"NotANumber", 61802, "twelve", "", [](Client& c) { return text(c.leverage.get()); }, "5", "5"},
        {"InstrumentsNotJson", 60351, "[{\"id\":", "[" + instrument_json("BTC", "XBTUSD", 2) + "]",
         [](Client& c) { return instrument_ids(c); }, "ETH/ETHUSD;", "BTC/XBTUSD;"},
        {"InstrumentsNotAnArray", 60351, instrument_json("BTC", "XBTUSD", 2),
         "[" + instrument_json("BTC", "XBTUSD", 2) + "]", [](Client& c) { return instrument_ids(c); }, "ETH/ETHUSD;",
         "BTC/XBTUSD;"},
        {"InstrumentsBadElement", 60351, "[" + instrument_json("BTC", "XBTUSD", 2) + ",{\"id\":\"X\"}]",
         "[" + instrument_json("BTC", "XBTUSD", 2) + "]", [](Client& c) { return instrument_ids(c); }, "ETH/ETHUSD;",
         "BTC/XBTUSD;"},
        {"OrderbookWithoutSeparator", 54417, "100.000000" + US + "1.000000" + US + "1",
         "101.000000" + US + "2.000000" + US + "3" + GS + "99.000000" + US + "4.000000" + US + "5",
         [](Client& c) {
             // prepare leaves one level on each side, and the good payload also carries one level
             // per side, so the count reads "1/1" both before and after.
             return std::to_string(c.orderbook.get().asks.size()) + "/" + std::to_string(c.orderbook.get().bids.size());
         },
         "1/1", "1/1"},
        {"EquityMarksNotAnObject", 13472, "[1,2]", R"({"BTC":1.5,"ETH":2})",
         [](Client& c) { return amounts(c.consistent_equity_marks()); }, "USDT=3.00000000;",
         "BTC=1.50000000;ETH=2.00000000;"},
        {"UplMarksTextValue", 48828, R"({"BTC":"1.5"})", R"({"BTC":-1})",
         [](Client& c) { return amounts(c.consistent_upl_marks()); }, "USDT=3.00000000;", "BTC=-1.00000000;"},
        {"AvlsNotJson", 41718, "{", R"({"ETH":0.25})", [](Client& c) { return amounts(c.consistent_avls()); },
         "USDT=3.00000000;", "ETH=0.25000000;"},
        {"WalletsNotJson", 43386, "[[\"BTC\"", R"([["BTC","0.5"],["ETH","2"]])",
         [](Client& c) { return amounts(c.consistent_wallets()); }, "USDT=3.00000000;",
         "BTC=0.50000000;ETH=2.00000000;"},
        {"WalletsAmountNotANumber", 43386, R"([["BTC","0.5"],["ETH","lots"]])", R"([["ETH","2"]])",
         [](Client& c) { return amounts(c.consistent_wallets()); }, "USDT=3.00000000;", "ETH=2.00000000;"},
        {"WalletsAmountAsNumber", 43386, R"([["BTC",0.5]])", R"([["BTC","0.5"]])",
         [](Client& c) { return amounts(c.consistent_wallets()); }, "USDT=3.00000000;", "BTC=0.50000000;"},
        {"PositionTokensShort", 36155, "7" + US + "1.5" + US + "2.5" + US + "0.1",
         "8" + US + "1" + US + "2" + US + "3" + US + "4",
         [](Client& c) {
             // A good payload "8, 1, 2, 3, 4" sets the id to its first item, amount0 to its second
             // and fee1 to its fifth, giving "8 1.00000000 4.00000000". The bad one has only four
             // items and leaves the 6, 9, 9 that prepare set.
             return std::to_string(c.position_token_id.get()) + " " + text(c.position_amount0.get()) + " " +
                    text(c.position_fee1.get());
         },
         "6 9.00000000 9.00000000", "8 1.00000000 4.00000000"},
        {"PositionTokensBadFee", 36155, "7" + US + "1.5" + US + "2.5" + US + "0.1" + US + "x",
         "8" + US + "1" + US + "2" + US + "3" + US + "4",
         [](Client& c) {
             // Here all five items are present, but the fifth, "x", is not a number. The message
             // is still rejected as a whole, so the id stays 6 even though "7" was readable.
             return std::to_string(c.position_token_id.get()) + " " + text(c.position_amount0.get()) + " " +
                    text(c.position_fee1.get());
         },
         "6 9.00000000 9.00000000", "8 1.00000000 4.00000000"},
        {"LetterNotANumber", 62098, "C?", "3", [](Client& c) { return zelto::LetterHelper::code_to_str(c.letter); },
         "B", "C"},
    };
}

// Puts each target into its "before" state with good messages.
void prepare(Client& client) {
    // Leverage 5 prints as "5", the "before" of NotANumber.
    push(client, 61802, "5");
    // A single ETH instrument, so instrument_ids reads "ETH/ETHUSD;" before any row's message.
    push(client, 60351, "[" + instrument_json("ETH", "ETHUSD", 1) + "]");
    push(client, 54417, "100.000000" + US + "1.000000" + US + "1" + GS + "99.000000" + US + "1.000000" + US + "1");
    // The same one-asset object fills the three mark maps, each then reading "USDT=3.00000000;".
    for (int topic : {13472, 48828, 41718}) push(client, topic, R"({"USDT":3})");
    // Wallets arrive as pairs of text, unlike the marks above, which arrive as an object of
    // numbers.
    push(client, 43386, R"([["USDT","3"]])");
    // Five items: id 6, then 9 for each amount and fee read by the position-token rows.
    push(client, 36155, "6" + US + "9" + US + "9" + US + "9" + US + "9");
}

class MalformedMessage : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedMessage, IsReportedOnceAndChangesNothing) {
    const auto& c = GetParam();
    auto client = idle_client();
    // Fails the row at once if prepare did not reach the state the row starts from, since later
    // checks would then mean nothing.
    prepare(*client);
    ASSERT_EQ(c.read(*client), c.before);
    // Made only after prepare, so it counts only what the bad and good messages print.
    ConsoleRecorder console;
    push(*client, c.topic, c.bad);
    EXPECT_EQ(c.read(*client), c.before);
    // Takes the name from the catalogue, so a renamed message changes the expected report along
    // with it.
    const std::string name(zelto::ipn::adapters::inbound_message_name(static_cast<std::uint16_t>(c.topic)));
    // The orderbook handler prints its own parse error, with exactly one ERROR line. Every other
    // handler's report carries a trace frame naming the client's letter (B here) and the message.
    if (c.topic == 54417) {
        EXPECT_EQ(console.count("Failed to parse orderbook: Raw message payload corrupted"), 1u) << console.text();
        EXPECT_EQ(console.count("ERROR"), 1u) << console.text();
    } else {
        EXPECT_EQ(console.count("zelto::adapters::Client[B]::" + name + "()"), 1u) << console.text();
    }
    // Shows that the bad message left the handler able to take the next good one.
    if (!c.good.empty()) {
        push(*client, c.topic, c.good);
        EXPECT_EQ(c.read(*client), c.after);
    }
}

// Names the generated tests after each row's name field.
INSTANTIATE_TEST_SUITE_P(Handlers, MalformedMessage, ::testing::ValuesIn(malformed_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Special handlers ----

TEST(InstrumentSelection, FollowsTheTickerAgainstTheHeldList) {
    auto client = idle_client();
    // With no list and no ticker, there is no selection and the contract type reads 0.
    EXPECT_EQ(client->current_instrument(), nullptr);
    EXPECT_EQ(client->get_contract_type(), 0);
    push(*client, 60351, "[" + instrument_json("BTC", "XBTUSD", 2) + "," + instrument_json("ETH", "ETHUSD", 1) + "]");
    // The ticker is matched against the list's keys, which are the instrument ids. So "BTC"
    // selects the instrument whose own ticker is "XBTUSD".
    push(*client, 17106, "BTC");
    EXPECT_EQ(client->ticker.get(), "BTC");
    ASSERT_NE(client->current_instrument(), nullptr);
    EXPECT_EQ(client->current_instrument()->ticker, "XBTUSD");
    EXPECT_EQ(client->get_contract_type(), 2);

    // A ticker that is not a key empties the selection; a later list holding it does not select it.
    push(*client, 17106, "SOL");
    EXPECT_EQ(client->current_instrument(), nullptr);
    push(*client, 60351, "[" + instrument_json("SOL", "SOLUSD", 3) + "]");
    EXPECT_EQ(client->current_instrument(), nullptr);
    push(*client, 17106, "SOL");
    EXPECT_EQ(client->get_contract_type(), 3);
}

TEST(InstrumentSelection, PicksTheEntryOfALargeListWithoutChangingTheList) {
    // With i % 3 + 1, instrument I2000 has type 3 (2000 % 3 = 2), I1999 has type 2 and I3999 has
    // type 1.
    constexpr int COUNT = 4000;
    std::string list = "[";
    for (int i = 0; i < COUNT; ++i) {
        if (i > 0) list += ",";
        list += instrument_json("I" + std::to_string(i), "T" + std::to_string(i), i % 3 + 1);
    }
    list += "]";
    auto client = idle_client();
    push(*client, 60351, list);
    // A copy of the map taken before any selection. It is compared with the held map at the end,
    // and its entries serve as the pointers the selection must equal.
    const auto held = client->instruments.get();
    ASSERT_EQ(held.size(), static_cast<std::size_t>(COUNT));

    struct Case {
        std::string ticker;
        std::string selected;  // the selected instrument's ticker; "" for none
        int contract_type;
    };
    // Cases include "I4000", one past the last id, and "i2000", which differs only in case, so the
    // match is exact and case-sensitive. The empty ticker selects nothing. I1234 has type 2
    // because 1234 % 3 = 1.
    const std::vector<Case> cases{
        {"I0", "T0", 1},  {"I3999", "T3999", 1}, {"I2000", "T2000", 3}, {"I1999", "T1999", 2}, {"I4000", "", 0},
        {"i2000", "", 0}, {"I1", "T1", 2},       {"", "", 0},           {"I1234", "T1234", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticker);
        push(*client, 17106, c.ticker);
        const auto selected = client->current_instrument();
        if (c.selected.empty()) {
            EXPECT_EQ(selected, nullptr);
        } else {
            ASSERT_NE(selected, nullptr);
            EXPECT_EQ(selected->ticker, c.selected);
            // This compares pointers, so the selection must be the very entry held in the map.
            EXPECT_EQ(selected, held.at(c.ticker)) << "the held entry itself, not a copy";
        }
        EXPECT_EQ(client->get_contract_type(), c.contract_type);
    }
    EXPECT_EQ(client->instruments.get(), held) << "selection leaves the list as it was";
}

// The list holder announces every list it receives, even one equal to the list it already holds.
TEST(InstrumentsList, AnEqualListStillCountsAsAChange) {
    auto client = idle_client();
    int changes = 0;
    client->instruments.hook_update_callback([&](Client*) { ++changes; });
    const std::string list = "[" + instrument_json("BTC", "XBTUSD", 2) + "]";
    push(*client, 60351, list);
    push(*client, 60351, list);
    EXPECT_EQ(changes, 2);
}

TEST(Wallets, EmptyTextMeansNoConsistentListAndEmptyArrayAConsistentEmptyOne) {
    auto client = idle_client();
    push(*client, 43386, R"([["BTC","1"]])");
    EXPECT_TRUE(client->is_consistent_wallets());
    // Empty text clears the map and also marks it not consistent.
    push(*client, 43386, "");
    EXPECT_EQ(amounts(client->consistent_wallets()), "");
    EXPECT_FALSE(client->is_consistent_wallets());
    // An empty JSON array gives the same empty map, but it is marked consistent.
    push(*client, 43386, "[]");
    EXPECT_EQ(amounts(client->consistent_wallets()), "");
    EXPECT_TRUE(client->is_consistent_wallets());
}

TEST(EquityMarks, GiveTheAssetMarkOrNaN) {
    auto client = idle_client();
    // A map that was never received and an asset missing from a received map both give NaN.
    EXPECT_TRUE(std::isnan(client->get_asset_equity_mark("BTC").value));
    push(*client, 13472, R"({"BTC":1.25})");
    EXPECT_EQ(client->get_asset_equity_mark("BTC").value, 1.25);
    EXPECT_TRUE(std::isnan(client->get_asset_equity_mark("ETH").value));
    EXPECT_TRUE(client->is_consistent_equity_marks());
}

// The code 0 never overwrites the current letter, even when that letter is NONE. Any other code is
// stored as given, including 9, which has no named letter and is kept as the raw value 9.
TEST(Letter, ZeroNeverReplacesAKnownLetter) {
    struct Case {
        zelto::Letter start;
        std::string payload;
        zelto::Letter expected;
    };
    const std::vector<Case> cases{
        {zelto::Letter::B, "0", zelto::Letter::B},
        {zelto::Letter::NONE, "0", zelto::Letter::NONE},
        {zelto::Letter::A, "3", zelto::Letter::C},
        {zelto::Letter::NONE, "4", zelto::Letter::D},
        {zelto::Letter::A, "9", static_cast<zelto::Letter>(9)},
    };
    for (const auto& c : cases) {
        // Each case needs its own starting letter, so it gets a fresh client.
        auto client = idle_client(c.start);
        push(*client, 62098, c.payload);
        EXPECT_EQ(client->letter.load(), c.expected) << c.payload;
    }
}

// Every field but the letter is fixed. An empty letter exercises the fall-back to the client's own
// letter.
std::string trade_json(const std::string& letter) {
    return R"({"id":"T1","timestamp":1700000000000,"letter":")" + letter +
           R"(","exchange":"okx","symbol":"BTC-USDT","side":1,"market_role":2,"amount":100,)"
           R"("price":64000.5,"fee":0.0001,"external_order_id":"E1","internal_order_id":"I1","routine_id":"0"})";
}

// The client's letter is C, so a trade without a letter reads "T1:C", while one with "A" keeps A.
// For each trade, both hooks run in the order they were added.
TEST(Trade, WithoutALetterTakesTheClientsAndKeepsItsOwnOtherwise) {
    auto client = idle_client(zelto::Letter::C);
    std::vector<std::string> seen;
    client->hook_on_trade([&](Client*, zelto::statistics::Trade trade) {
        seen.push_back(trade.id + ":" + zelto::LetterHelper::code_to_str(trade.letter()));
    });
    client->hook_on_trade([&](Client*, zelto::statistics::Trade trade) { seen.push_back("second:" + trade.id); });
    ConsoleRecorder console;
    // A trade with only an id is rejected: no hook runs, and one report names Client[C].
    push(*client, 18460, R"({"id":"T0"})");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(console.count("zelto::adapters::Client[C]::Broadcast_Trade()"), 1u) << console.text();
    push(*client, 18460, trade_json(""));
    push(*client, 18460, trade_json("A"));
    EXPECT_EQ(seen, (std::vector<std::string>{"T1:C", "second:T1", "T1:A", "second:T1"}));
}

// Two reports name the handler. One is for the short message, which runs no hook. The other is for
// the first hook's throw, after which the second hook still gets the price 64000, printed as
// "64000.00000000".
TEST(Hooks, OneThatThrowsIsReportedAndTheNextStillRuns) {
    auto client = idle_client();
    std::vector<std::string> seen;
    client->hook_on_mam_conversion([&](Client*, const std::string&, const std::string&, const Client::price&) {
        throw std::runtime_error("hook failed");
    });
    client->hook_on_mam_conversion(
        [&](Client*, const std::string& from, const std::string& to, const Client::price& price) {
            seen.push_back(from + ">" + to + "@" + price.as_string(false));
        });
    ConsoleRecorder console;
    push(*client, 54490, "BTC" + US + "USDT");  // short: no hook runs
    push(*client, 54490, "BTC" + US + "USDT" + US + "64000");
    EXPECT_EQ(seen, std::vector<std::string>{"BTC>USDT@64000.00000000"});
    EXPECT_EQ(console.count("hook failed"), 1u) << console.text();
    EXPECT_EQ(console.count("Broadcast_MAM_Autoconversion()"), 2u) << console.text();
}

// Each line marked "reported, no hook" adds one report and no entry to seen.
TEST(OrderReports, ReachTheirHooksWithTheirItems) {
    auto client = idle_client(zelto::Letter::A);
    std::vector<std::string> seen;
    client->on_order_amend_succeed([&](Client*, const std::string& o, const std::string& e, const std::string& r) {
        seen.push_back("amended " + o + " " + e + " " + r);
    });
    client->on_order_amend_failed(
        [&](Client*, const std::string& o, const std::string& e, const std::string& r, const std::string& why) {
            seen.push_back("amend failed " + o + " " + e + " " + r + " " + why);
        });
    client->hook_on_order_cancellation_request_sent(
        [&](Client*, const zelto::uid& id) { seen.push_back("sent " + id.as_string()); });
    client->hook_on_order_cancellation_request_accepted(
        [&](Client*, const zelto::uid& id, const zelto::InternalOrderID& i, const zelto::ExternalOrderID& e) {
            seen.push_back("accepted " + id.as_string() + " " + i + " " + e);
        });
    client->hook_on_order_cancellation_request_rejected([&](Client*, const zelto::uid& id, const std::string& why) {
        seen.push_back("rejected " + id.as_string() + " " + why);
    });
    client->hook_on_funding([&](Client*, const std::chrono::system_clock::time_point& t,
                                const zelto::currency::Currency<zelto::currency::PERCENT>& rate,
                                const zelto::currency::Currency<zelto::currency::ASSET>& cost) {
        seen.push_back(
            "funding " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) + " " +
            rate.as_string(false) + " " + cost.as_string(false));
    });
    client->hook_on_order_moving_initiated([&](Client*, const zelto::InternalOrderID& o, const Client::price& a,
                                               const Client::price& b, zelto::MovingMethod m) {
        seen.push_back("moving " + o + " " + a.as_string(false) + " " + b.as_string(false) + " " +
                       std::to_string(static_cast<int>(m)));
    });
    client->hook_on_order_moving_succeed(
        [&](Client*, const zelto::InternalOrderID& o, const Client::price&, const Client::price& b) {
            seen.push_back("moved " + o + " " + b.as_string(false));
        });
    client->hook_on_order_moving_failed([&](Client*, const zelto::InternalOrderID& o, const Client::price&,
                                            const Client::price&,
                                            const std::string& why) { seen.push_back("not moved " + o + " " + why); });

    ConsoleRecorder console;
    push(*client, 22307, "I1" + US + "E1" + US + "R1");
    push(*client, 11066, "I2" + US + "E2" + US + "R2" + US + "too late");
    push(*client, 11066, "I2" + US + "E2" + US + "R2");  // no reason: reported, no hook
    push(*client, 58154, "Req00001");
    push(*client, 58154, "bad id!");  // not an identifier: reported, no hook
    push(*client, 46503, "Req00002" + US + "I3" + US + "E3");
    push(*client, 46503, "Req00002" + US + "I3");  // short: reported, no hook
    push(*client, 33723, "Req00003" + US + "unknown order");
    push(*client, 59575, "1000" + US + "0.0001" + US + "-0.5");
    // A negative time before the epoch is rejected, while 1000 reaches the hook as 1000 ms.
    push(*client, 59575, "-1000" + US + "0.0001" + US + "-0.5");  // before the epoch: reported, no hook
    push(*client, 19088, "I4" + US + "100" + US + "101" + US + "2");
    // Without its fourth item, the moving method reads 0 and the hook still runs, unlike the short
    // messages above.
    push(*client, 19088, "I4" + US + "100" + US + "101");
    push(*client, 19089, "I4" + US + "100" + US + "101");
    push(*client, 19090, "I5" + US + "100" + US + "101" + US + "post only");
    push(*client, 19090, "I5" + US + "100" + US + "x" + US + "post only");  // bad price: reported, no hook
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "amended I1 E1 R1",
                        "amend failed I2 E2 R2 too late",
                        "sent Req00001",
                        "accepted Req00002 I3 E3",
                        "rejected Req00003 unknown order",
                        "funding 1000 0.00010000 -0.50000000",
                        "moving I4 100.00000000 101.00000000 2",
                        "moving I4 100.00000000 101.00000000 0",
                        "moved I4 101.00000000",
                        "not moved I5 post only",
                    }));
    // Five, one for each rejected line: the amend without a reason, the bad id, the short
    // acceptance, the time before the epoch and the bad price.
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 5u) << console.text();
}

// Each request replaces the reply callback, so both replies reach the second one and none reach
// the first.
TEST(FundingHistory, TheLatestCallbackReceivesEveryReply) {
    auto client = idle_client();
    std::vector<std::string> seen;
    client->request_funding_history({}, {}, [&](Client*, const std::string* text) { seen.push_back("1:" + *text); });
    client->request_funding_history({}, {}, [&](Client*, const std::string* text) { seen.push_back("2:" + *text); });
    push(*client, 44659, "[first]");
    push(*client, 44659, "[second]");
    EXPECT_EQ(seen, (std::vector<std::string>{"2:[first]", "2:[second]"}));
}

// Neither a short payload nor a full one prints anything while the journal is not initialised.
TEST(JournalRecord, IsNotReadWhileTheJournalIsNotInitialised) {
    auto client = idle_client();
    ConsoleRecorder console;
    push(*client, 36425, "only one item");
    push(*client, 36425, "text" + US + "x");
    EXPECT_EQ(console.text(), "");
}

// ---- Reset ----

TEST(Reset, InoperativeAdapterResetsTheMirroredStateAndKeepsFiveValues) {
    auto client = idle_client();
    std::vector<std::string> order;
    client->exchange.hook_update_callback([&](Client*) { order.push_back("exchange"); });
    client->second_funding_rate.hook_update_callback([&](Client*) { order.push_back("second_funding_rate"); });
    // Reads the wallet count while the reset runs, to show the maps are already empty when the
    // position tokens are reset.
    client->position_token_id.hook_update_callback([&](Client* c) {
        // The maps are emptied before the position tokens.
        order.push_back("position_token_id, wallets " + std::to_string(c->consistent_wallets().object->size()));
    });
    client->operative.hook_update_callback(
        [&](Client* c) { order.push_back("operative " + std::to_string(c->operative.get())); });

    push(*client, 30595, "1");
    push(*client, 47141, "2");
    push(*client, 30654, "acc");
    push(*client, 60351, "[" + instrument_json("BTC", "XBTUSD", 2) + "]");
    push(*client, 17106, "BTC");
    push(*client, 21059, "0.1");
    push(*client, 41601, "0.01");
    push(*client, 43386, R"([["BTC","1"]])");
    push(*client, 13472, R"({"BTC":1})");
    push(*client, 36155, "6" + US + "9" + US + "9" + US + "9" + US + "9");
    push(*client, 45999, "17");
    push(*client, 60798, "0.3");
    push(*client, 43395, "0.5");
    push(*client, 29653, "CORE7");
    // Set directly rather than by a message. It is one of the values the reset must keep.
    client->emergency_mode.set(true);
    // From here on, only the callbacks fired by the reset are recorded.
    order.clear();

    // Operative going from true to false starts the reset. The holders announce in this order:
    // exchange, second funding rate, position token id, and operative last.
    push(*client, 30595, "0");
    EXPECT_EQ(order, (std::vector<std::string>{"exchange", "second_funding_rate", "position_token_id, wallets 0",
                                               "operative 0"}));
    EXPECT_EQ(client->exchange.get(), zelto::Exchange::UNDEFINED);
    EXPECT_EQ(client->account.get(), "");
    EXPECT_EQ(client->ticker.get(), "");
    EXPECT_TRUE(client->instruments.get().empty());
    EXPECT_EQ(client->current_instrument(), nullptr);
    EXPECT_TRUE(std::isnan(client->tick_size.get()));
    EXPECT_TRUE(std::isnan(client->second_funding_rate.get().value));
    EXPECT_EQ(amounts(client->consistent_wallets()), "");
    EXPECT_FALSE(client->is_consistent_wallets());
    EXPECT_FALSE(client->is_consistent_equity_marks());
    EXPECT_EQ(client->position_token_id.get(), 0);
    EXPECT_TRUE(std::isnan(client->position_amount0.get().value));
    // Kept.
    EXPECT_EQ(client->adapter_unit_id.get(), 17);
    EXPECT_FALSE(client->operative.get());
    EXPECT_TRUE(client->emergency_mode.get());
    EXPECT_EQ(client->margin_ratio.get(), 0.3);
    EXPECT_EQ(client->base_fee_per_gas.get().value, 0.5);
    EXPECT_EQ(client->get_core_id(), "CORE7");
    EXPECT_EQ(client->letter.load(), zelto::Letter::B);
}

// Only a change from true to false resets. A 0 while already false keeps the account, and a second
// 1 fires no second change.
TEST(Reset, OperativeAgainOrFalseWhileFalseChangesNothing) {
    auto client = idle_client();
    push(*client, 30654, "acc");
    int operative_changes = 0;
    client->operative.hook_update_callback([&](Client*) { ++operative_changes; });
    push(*client, 30595, "0");  // already false: no reset
    EXPECT_EQ(client->account.get(), "acc");
    push(*client, 30595, "1");
    push(*client, 30595, "1");
    EXPECT_EQ(client->account.get(), "acc");
    EXPECT_EQ(operative_changes, 1);
}

// ---- Reports of messages that fail ----

TEST(FailureReport, NamesTheMessageAndQuotesThePayloadPrintable) {
    auto client = idle_client();
    ConsoleRecorder console;
    push(*client, 61802, "abc\x1B[2J\r\nforged");  // Broadcast_Leverage
    EXPECT_EQ(console.count("Adapter message Broadcast_Leverage (topic 61802) from " + client->peer() +
                            " could not be handled"),
              1u)
        << console.text();
    // The cause is quoted as the exception's own text, here "stod".
    EXPECT_EQ(console.count("stod"), 1u);
    EXPECT_EQ(console.count("ORIGINAL MESSAGE:"), 1u);
    EXPECT_EQ(console.count("abc?[2J??forged"), 1u) << console.text();
    EXPECT_EQ(console.count("zelto::adapters::Client[B]::Broadcast_Leverage()"), 1u);
    EXPECT_EQ(console.raw().find("\x1B[2J"), std::string::npos);
    EXPECT_EQ(console.raw().find("\nforged"), std::string::npos);
}

TEST(FailureReport, QuotesNothingOfACredentialMessage) {
    auto client = idle_client();
    const std::string secret = "S3cr3t-API-k3y-0123456789";
    // For each credential topic, the report keeps the thrown trace and the client's frame but
    // drops both the message and the payload. The report is built inside the catch, while the
    // exception it describes is in flight.
    for (const std::uint16_t topic : zelto::ipn::adapters::secret_topics) {
        const std::string name(zelto::ipn::adapters::inbound_message_name(topic));
        SCOPED_TRACE(name);
        // Whatever a failure while one is handled would say, the report says only where it failed.
        try {
            // The secret sits in both the message and the second argument, so the check below
            // covers both.
            throw zelto::exception("cannot read " + secret, secret, "zelto::somewhere()");
        } catch (...) {
            const auto report = zelto::adapters::Inbound::failure_report(*client, RawEvent(topic, secret));
            EXPECT_EQ(std::string(report.what()), "Adapter message " + name + " (topic " + std::to_string(topic) +
                                                      ") from " + client->peer() + " could not be handled");
            EXPECT_EQ(report.input_text, "");
            EXPECT_EQ(report.trace,
                      (std::vector<std::string>{"zelto::somewhere()", "zelto::adapters::Client[B]::" + name + "()"}));
        }
        // And a credential message is taken without a word on the console.
        ConsoleRecorder console;
        // Even with control bytes added, the message leaves the console empty.
        push(*client, topic, secret + "\x1B\r\n");
        EXPECT_EQ(console.raw(), "");
    }
    // Another message's failure quotes its cause and its payload.
    try {
        throw std::invalid_argument("stod");
    } catch (...) {
        // A message that is not a credential gets "\r" and the cause appended to what(), its
        // payload as input_text, and only the client's frame in the trace, since
        // std::invalid_argument carries none.
        const auto report = zelto::adapters::Inbound::failure_report(*client, RawEvent(61802, "abc"));
        EXPECT_EQ(std::string(report.what()), "Adapter message Broadcast_Leverage (topic 61802) from " +
                                                  client->peer() + " could not be handled\rstod");
        EXPECT_EQ(report.input_text, "abc");
        EXPECT_EQ(report.trace, (std::vector<std::string>{"zelto::adapters::Client[B]::Broadcast_Leverage()"}));
    }
}

TEST(FailureReport, AHugePayloadIsQuotedBounded) {
    auto client = idle_client();
    // That is 3 × 1024 × 1024 = 3145728 bytes, the count each of the two bounded quotes must end
    // with.
    const std::string huge(3 * 1024 * 1024, '{');
    ConsoleRecorder console;
    push(*client, 61690, huge);  // BlockchainSwapTaskUpdate: the task reader keeps the whole text as its input
    push(*client, 18460, huge);  // Broadcast_Trade
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 2u) << console.text().substr(0, 4096);
    EXPECT_EQ(console.count("... (3145728 bytes)"), 2u);
    // Both reports together stay under 4096 bytes, whatever the payload's size.
    EXPECT_LT(console.raw().size(), 4096u);
}

TEST(FailureReport, AFloodFromOneAdapterCostsAFewReportsAndOneSummaryLine) {
    // Real time, as the process-wide throttle runs: a thousand failures take well under a second.
    auto client = idle_client();
    ConsoleRecorder console;
    // The throttle lets default_per_second reports through and counts the rest. Since 1000 −
    // default_per_second = 995, as the summary says, that makes five.
    for (int i = 0; i < 1000; ++i) push(*client, 17157, "abc");  // Broadcast_LastPrice
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), zelto::commons::report_throttle::default_per_second);
    // The summary line comes later than the failures, so the test waits for it instead of counting
    // at once.
    EXPECT_TRUE(console.wait_for("[failed adapter message from " + client->peer() +
                                 "] 995 more reports in the last second were not shown"));
    // Another adapter is throttled on its own.
    auto other = idle_client();
    // A new client has a new port and peer, so its first failure is shown despite the flood from
    // the first client.
    push(*other, 17157, "abc");
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), zelto::commons::report_throttle::default_per_second + 1);
    EXPECT_EQ(console.count("from " + other->peer() + " could not be handled"), 1u);
}

// ---- Tick precision ----

TEST(TickPrecision, CountsDecimalPlacesAndAlwaysReturns) {
    struct Case {
        std::string tick;
        int expected;
    };
    // The result follows the tick's first significant decimal, so 0.25 gives 1 and 0.005 gives 3,
    // rather than a count of written digits. Zero, negative, NaN and infinite ticks all give 0.
    const std::vector<Case> cases{
        {"0.01", 2}, {"0.005", 3}, {"0.25", 1}, {"1", 0},    {"5", 0},   {"0.00000001", 8},
        {"0", 0},    {"-0.5", 0},  {"nan", 0},  {"-inf", 0}, {"inf", 0},
    };
    for (const auto& c : cases) {
        // A fresh client per case, so no earlier tick remains.
        auto client = idle_client();
        push(*client, 41601, c.tick);
        EXPECT_EQ(static_cast<int>(client->get_tick_precision()), c.expected) << c.tick;
    }
    EXPECT_EQ(idle_client()->get_tick_precision(), 0);  // never published: NaN
}

}  // namespace
