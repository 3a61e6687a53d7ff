/*
 * Checks the adapter message catalogue against the protocol tables and tests the accessors of the
 * inbound message classes. inbound_rows and outbound_rows are compared by index with
 * inbound_catalogue and outbound_catalogue. visit_inbound then dispatches each inbound topic to
 * its class, so the test can check the class's topic constant and base. outcome() builds one
 * message from a payload via raw() and reads one accessor, and text_of() or thrown() turns the
 * result into text, so one list of cases can compare plain strings. Further tests check that
 * topics never collide across catalogues, that accessors convert on each call, that exceptions
 * reach the caller unchanged, and that log_dump masks credential topics.
 */
#include "adapters/catalogue/inbound_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "adapters/catalogue/outbound_messages.hpp"
#include "dashboard/core_messages.hpp"
#include "dashboard/dashboard_events.hpp"
#include "framework/common/exception.hpp"
#include "framework/ipn/session_messages.hpp"
#include "framework/messaging/bus_events.hpp"

namespace {

using namespace zelto::ipn;
using namespace zelto::ipn::adapters;
namespace currency = zelto::currency;

// Appears only in the credential test, as a byte placed inside a secret payload.
const std::string FS = "\x1C";
// items() puts this byte between list items, so every multi-item payload below is built with it.
const std::string US = "\x1F";

// Each call makes a fresh RawEvent, so no two messages built here share an event. This
// shared-pointer form is what every message constructor in this file takes.
std::shared_ptr<RawEvent> raw(std::uint16_t topic, const std::string& payload) {
    return std::make_shared<RawEvent>(topic, payload);
}

// The base of a message class, named as the table of the adapter's messages names it.
template <typename M>
std::string base_of() {
    // The checks run in order and the first matching base wins. A class derived from none of them
    // gets "Event", as the Broadcast_Orderbook row expects.
    if constexpr (std::is_base_of_v<BooleanEvent, M>) return "BooleanEvent";
    if constexpr (std::is_base_of_v<IntegerEvent, M>) return "IntegerEvent";
    if constexpr (std::is_base_of_v<DoubleEvent, M>) return "DoubleEvent";
    if constexpr (std::is_base_of_v<StringEvent, M>) return "StringEvent";
    if constexpr (std::is_base_of_v<StringVectorEvent, M>) return "StringVectorEvent";
    if constexpr (std::is_base_of_v<CurrencyEvent<currency::ASSET>, M>) return "CurrencyEvent (ASSET)";
    if constexpr (std::is_base_of_v<CurrencyEvent<currency::USD>, M>) return "CurrencyEvent (USD)";
    if constexpr (std::is_base_of_v<CurrencyEvent<currency::PERCENT>, M>) return "CurrencyEvent (PERCENT)";
    return "Event";
}

// The catalogue's base text in the table's words: "CurrencyEvent<currency::USD>" is "CurrencyEvent (USD)".
std::string table_words(std::string_view base) {
    // Rewrites only names that start with the currency prefix. Any other base, such as
    // "StringEvent", is returned unchanged.
    const std::string text(base);
    const std::string prefix = "CurrencyEvent<currency::";
    if (text.rfind(prefix, 0) != 0) return text;
    // Drops the prefix and the closing '>'. For "CurrencyEvent<currency::USD>" (28 chars, prefix
    // 24), substr(24, 28-24-1=3) gives "USD", so the result is "CurrencyEvent (USD)".
    return "CurrencyEvent (" + text.substr(prefix.size(), text.size() - prefix.size() - 1) + ")";
}

// One transcribed table row. The base is in the table's words, which base_of() and table_words()
// produce for comparison.
struct Row {
    std::uint16_t topic;
    // Holds the same number as topic, written in hex as the table writes it. expect_rows checks
    // that the two agree, which catches a mistyped digit in either column.
    std::uint16_t hex;
    std::string name;
    std::string base;
};

// Transcribed from the adapter protocol's table of messages from the adapter, in subscription order.
const std::vector<Row> inbound_rows{
    {30595, 0x7783, "Broadcast_ExchangeOperative", "BooleanEvent"},
    {47141, 0xB825, "Broadcast_ExchangeCode", "IntegerEvent"},
    {30654, 0x77BE, "Broadcast_ExchangeAccount", "StringEvent"},
    {15818, 0x3DCA, "Broadcast_OrderbookChannelsList", "StringVectorEvent"},
    {61757, 0xF13D, "Broadcast_OrderbookChannel", "StringEvent"},
    {60351, 0xEBBF, "Broadcast_InstrumentsList", "StringEvent"},
    {17106, 0x42D2, "Broadcast_Instrument", "StringEvent"},
    {54417, 0xD491, "Broadcast_Orderbook", "Event"},
    {61802, 0xF16A, "Broadcast_Leverage", "DoubleEvent"},
    {15983, 0x3E6F, "Broadcast_MaxLeverage", "DoubleEvent"},
    {35273, 0x89C9, "Broadcast_CV", "DoubleEvent"},
    {60656, 0xECF0, "Broadcast_CS", "CurrencyEvent (ASSET)"},
    {13472, 0x34A0, "Broadcast_EquityMarks", "StringEvent"},
    {11194, 0x2BBA, "Broadcast_Equity_Mark", "CurrencyEvent (ASSET)"},
    {31990, 0x7CF6, "Broadcast_MaxPrice", "DoubleEvent"},
    {59089, 0xE6D1, "Broadcast_MinPrice", "DoubleEvent"},
    {58011, 0xE29B, "Broadcast_IndexPrice", "DoubleEvent"},
    {17157, 0x4305, "Broadcast_LastPrice", "DoubleEvent"},
    {32726, 0x7FD6, "Broadcast_MarkPrice", "DoubleEvent"},
    {50763, 0xC64B, "Broadcast_OpenedPositionsQuantity", "DoubleEvent"},
    {12862, 0x323E, "Broadcast_Position", "DoubleEvent"},
    {36155, 0x8D3B, "Broadcast_PositionTokens", "StringVectorEvent"},
    {35660, 0x8B4C, "Broadcast_Wallet", "CurrencyEvent (ASSET)"},
    {43386, 0xA97A, "Broadcast_Wallets", "StringEvent"},
    {16576, 0x40C0, "Broadcast_UPL_Mark", "CurrencyEvent (ASSET)"},
    {48828, 0xBEBC, "Broadcast_UPL_Marks", "StringEvent"},
    {61865, 0xF1A9, "Broadcast_UPL_Best", "CurrencyEvent (ASSET)"},
    {26945, 0x6941, "Broadcast_AVL", "CurrencyEvent (ASSET)"},
    {41718, 0xA2F6, "Broadcast_AVLS", "StringEvent"},
    {24906, 0x614A, "Broadcast_EntryPrice", "CurrencyEvent (USD)"},
    {14390, 0x3836, "Broadcast_LiquidationPrice", "CurrencyEvent (USD)"},
    {60798, 0xED7E, "Broadcast_MarginRatio", "DoubleEvent"},
    {23629, 0x5C4D, "Broadcast_WithdrawableMargin", "CurrencyEvent (ASSET)"},
    {15086, 0x3AEE, "Broadcast_AvailableMargin", "CurrencyEvent (USD)"},
    {42596, 0xA664, "Broadcast_LockedMargin", "CurrencyEvent (USD)"},
    {42595, 0xA663, "Broadcast_MarginBalance", "CurrencyEvent (USD)"},
    {11761, 0x2DF1, "Broadcast_FrozenMargin", "CurrencyEvent (USD)"},
    {64542, 0xFC1E, "Broadcast_AdjustedEquity", "CurrencyEvent (USD)"},
    {59132, 0xE6FC, "Broadcast_BXBT", "CurrencyEvent (USD)"},
    {12948, 0x3294, "Broadcast_FirstFundingRate", "CurrencyEvent (PERCENT)"},
    {36006, 0x8CA6, "Broadcast_MaintenanceMarginRatio", "CurrencyEvent (PERCENT)"},
    {21059, 0x5243, "Broadcast_SecondFundingRate", "CurrencyEvent (PERCENT)"},
    {62909, 0xF5BD, "Broadcast_OrderAccepted", "StringVectorEvent"},
    {59922, 0xEA12, "Broadcast_OrderRejected", "StringVectorEvent"},
    {54490, 0xD4DA, "Broadcast_MAM_Autoconversion", "StringVectorEvent"},
    {22307, 0x5723, "Broadcast_AmendOrderSucceed", "StringVectorEvent"},
    {18460, 0x481C, "Broadcast_Trade", "StringEvent"},
    {11066, 0x2B3A, "Broadcast_AmendOrderFailed", "StringVectorEvent"},
    {58154, 0xE32A, "Broadcast_OrderCancellationRequestSent", "StringEvent"},
    {46503, 0xB5A7, "Broadcast_OrderCancellationRequestAccepted", "StringVectorEvent"},
    {33723, 0x83BB, "Broadcast_OrderCancellationRequestRejected", "StringVectorEvent"},
    {55708, 0xD99C, "Broadcast_OrderInfo", "StringEvent"},
    {18135, 0x46D7, "Broadcast_OrderGone", "StringEvent"},
    {62840, 0xF578, "Broadcast_OrderCancelled", "StringVectorEvent"},
    {41601, 0xA281, "Broadcast_TickSize", "DoubleEvent"},
    {20480, 0x5000, "Broadcast_LotSize", "DoubleEvent"},
    {45999, 0xB3AF, "Broadcast_UnitID", "DoubleEvent"},
    {62098, 0xF292, "Broadcast_Letter", "IntegerEvent"},
    {29653, 0x73D5, "Broadcast_CoreID", "StringEvent"},
    {45024, 0xAFE0, "Broadcast_CoreAddress", "StringEvent"},
    {51293, 0xC85D, "Broadcast_SymbolApiKey", "StringEvent"},
    {64108, 0xFA6C, "Broadcast_SymbolApiSecret", "StringEvent"},
    {26866, 0x68F2, "Broadcast_SymbolApiPassphrase", "StringEvent"},
    {24654, 0x604E, "Broadcast_EG_RestApiAddress", "StringEvent"},
    {36103, 0x8D07, "Broadcast_EG_WSApiPrivateAddress", "StringEvent"},
    {29102, 0x71AE, "Broadcast_EG_WSApiPublicAddress", "StringEvent"},
    {59575, 0xE8B7, "Broadcast_Funding", "StringVectorEvent"},
    {33854, 0x843E, "Broadcast_MaxBuyOrderQuantity", "CurrencyEvent (ASSET)"},
    {51682, 0xC9E2, "Broadcast_MaxSellOrderQuantity", "CurrencyEvent (ASSET)"},
    {44659, 0xAE73, "Broadcast_FundingHistory", "StringEvent"},
    {36425, 0x8E49, "Broadcast_JournalRecord", "StringVectorEvent"},
    {19088, 0x4A90, "Broadcast_OrderMovingInitiated", "StringVectorEvent"},
    {19089, 0x4A91, "Broadcast_OrderMovingSucceed", "StringVectorEvent"},
    {19090, 0x4A92, "Broadcast_OrderMovingFailed", "StringVectorEvent"},
    {40881, 0x9FB1, "Broadcast_MovingEnabled", "BooleanEvent"},
    {40887, 0x9FB7, "Broadcast_MovingMethod", "IntegerEvent"},
    {61690, 0xF0FA, "BlockchainSwapTaskUpdate", "StringEvent"},
    {60288, 0xEB80, "BlockchainMintTaskUpdate", "StringEvent"},
    {60290, 0xEB82, "BlockchainRemoveTaskUpdate", "StringEvent"},
    {43395, 0xA983, "Broadcast_BaseFeePerGas", "CurrencyEvent (ASSET)"},
};

// Transcribed from the adapter protocol's table of messages to the adapter.
const std::vector<Row> outbound_rows{
    {47544, 0xB9B8, "Set_Letter", "IntegerEvent"},
    {39263, 0x995F, "Set_UnitID", "DoubleEvent"},
    {43517, 0xA9FD, "Set_CoreAddress", "StringEvent"},
    {18185, 0x4709, "Set_CoreID", "StringEvent"},
    {23888, 0x5D50, "Set_FundingsRequestInterval", "IntegerEvent"},
    {58254, 0xE38E, "Set_Instrument", "StringEvent"},
    {31735, 0x7BF7, "Set_OrderbookChannel", "StringEvent"},
    {16375, 0x3FF7, "Set_Leverage", "DoubleEvent"},
    {40880, 0x9FB0, "Set_MovingEnabled", "BooleanEvent"},
    {40888, 0x9FB8, "Set_MovingMethod", "IntegerEvent"},
    {18349, 0x47AD, "PlaceOrder", "StringEvent"},
    {52964, 0xCEE4, "CancelOrder", "StringVectorEvent"},
    {10064, 0x2750, "CancelAllOrders", "VoidEvent"},
    {10490, 0x28FA, "CloseAllPositions", "VoidEvent"},
    {61692, 0xF0FC, "BlockchainSwapTask", "StringVectorEvent"},
    {60287, 0xEB7F, "BlockchainMintTask", "StringVectorEvent"},
    {60289, 0xEB81, "BlockchainRemoveTask", "StringVectorEvent"},
    {37501, 0x927D, "RequestFundingHistory", "StringVectorEvent"},
};

// A payload that the row's class reads.
std::string readable_payload(const Row& row) {
    // Picks a payload that the row's class accepts in its constructor. The marks classes parse a
    // JSON object there, and OrderInfo and OrderGone parse an order array, so they get "{}" and a
    // default Order's dump. Orderbook gets a single byte.
    if (row.name == "Broadcast_Orderbook") return "\x1D";
    if (row.name == "Broadcast_EquityMarks" || row.name == "Broadcast_UPL_Marks" || row.name == "Broadcast_AVLS") {
        return "{}";
    }
    if (row.name == "Broadcast_OrderInfo" || row.name == "Broadcast_OrderGone") return zelto::Order().dump();
    // String and string-vector bases accept an empty payload. Every other base here reads a
    // number, and "1" suits the boolean, integer, double and currency bases alike.
    if (row.base == "StringEvent" || row.base == "StringVectorEvent") return "";
    return "1";
}

// The catalogue entries expose topic, name and base and are indexable, so the comparison is
// positional. A reordered catalogue fails even when its contents are the same.
template <typename Catalogue>
void expect_rows(const Catalogue& catalogue, const std::vector<Row>& rows) {
    // ASSERT stops the test when the sizes differ, so catalogue[i] below never indexes past the
    // end.
    ASSERT_EQ(catalogue.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].topic, rows[i].hex) << rows[i].name;
        // Failures name the 1-based row so the mismatch can be found in the transcribed table.
        EXPECT_EQ(catalogue[i].topic, rows[i].topic) << "row " << i + 1;
        EXPECT_EQ(catalogue[i].name, rows[i].name) << "row " << i + 1;
        EXPECT_EQ(table_words(catalogue[i].base), rows[i].base) << "row " << i + 1;
    }
}

// Inbound rows are listed in subscription order, so the catalogue must keep that order as well as
// the same contents.
TEST(AdapterCatalogue, InboundRowsMatchTheProtocolTable) { expect_rows(inbound_catalogue, inbound_rows); }

TEST(AdapterCatalogue, OutboundRowsMatchTheProtocolTable) { expect_rows(outbound_catalogue, outbound_rows); }

// Each class, reached through its topic, has that topic as its constant and from get_topic(), its
// base is the row's, and a message built from a payload its base reads names the same topic again.
TEST(AdapterCatalogue, EveryInboundClassCarriesItsRow) {
    // Collects the names whose visitor ran. Its final size equals the row count only if every
    // row's topic reached a class.
    std::set<std::string> visited;
    for (const auto& row : inbound_rows) {
        // visit_inbound calls the generic lambda with std::type_identity<M> for the class of the
        // topic, and returns whether the topic was known. M is therefore the concrete message
        // class inside the body.
        const bool known = visit_inbound(row.topic, [&]<typename M>(std::type_identity<M>) {
            visited.insert(row.name);
            EXPECT_EQ(M::topic, row.topic) << row.name;
            EXPECT_EQ(base_of<M>(), row.base) << row.name;
            // Construction alone proves the class accepts a payload its base reads. Its
            // get_topic() and the stored raw event must both report the row's topic.
            const M message(raw(row.topic, readable_payload(row)));
            EXPECT_EQ(message.get_topic(), row.topic) << row.name;
            EXPECT_EQ(message.raw_event()->topic, row.topic) << row.name;
        });
        EXPECT_TRUE(known) << row.name;
        EXPECT_EQ(inbound_message_name(row.topic), row.name);
    }
    EXPECT_EQ(visited.size(), inbound_rows.size());
    // Topic 0 is unknown, and Set_Letter's topic (47544 in the outbound table) must not be
    // dispatched as an inbound message.
    EXPECT_FALSE(visit_inbound(0, [](auto) {}));
    EXPECT_FALSE(visit_inbound(Set_Letter(zelto::Letter::A).get_topic(), [](auto) {}));
    // An unknown topic has an empty name rather than a failure.
    EXPECT_EQ(inbound_message_name(1), "");
}

// IPN topics (session, core and adapter messages) share one space, bus topics (the framework's and
// the dashboard's events) another. Within each no two classes share a topic, and no adapter topic is
// a bus topic either. The IPN session's handshake and ready messages have their bus twins on purpose.
TEST(AdapterCatalogue, NoTopicOfTheSystemCollides) {
    // Pairs each topic with a label that says which catalogue holds it, so a collision report
    // names both holders.
    std::vector<std::pair<int, std::string>> ipn;
    for (const auto& e : ev::session_catalogue) ipn.emplace_back(e.topic, "session " + std::string(e.name));
    for (const auto& e : cores::catalogue) ipn.emplace_back(e.topic, "core " + std::string(e.name));
    for (const auto& e : inbound_catalogue) ipn.emplace_back(e.topic, "adapter " + std::string(e.name));
    for (const auto& e : outbound_catalogue) ipn.emplace_back(e.topic, "adapter " + std::string(e.name));

    namespace dbd = zelto::messaging::dashboard;
    std::vector<std::pair<int, std::string>> bus;
    for (const auto& e : zelto::messaging::bus_event_catalogue()) bus.emplace_back(e.topic, std::string(e.name));
    // The dashboard events have no catalogue here, so their TOPIC constants are listed by hand. A
    // new dashboard event must be added here to be checked.
    for (const auto topic :
         {dbd::ev_broadcast_dbd_record::TOPIC, dbd::ev_broadcast_dbd_unit::TOPIC,
          dbd::ev_broadcast_dbd_fundings_layout::TOPIC, dbd::ev_broadcast_dbd_fundings_content::TOPIC,
          dbd::ev_dbd_start_instance::TOPIC, dbd::ev_dbd_stop_instance::TOPIC, dbd::ev_dbd_restart_instance::TOPIC,
          dbd::ev_dbd_kill_instance::TOPIC, dbd::ev_dbd_unregister_instance::TOPIC, dbd::ev_dbd_switch_to_manual::TOPIC,
          dbd::ev_dbd_switch_to_auto::TOPIC, dbd::ev_dbd_start_calc::TOPIC,
          dbd::ev_dbd_rebuild_fundings_table::TOPIC}) {
        bus.emplace_back(topic, "dashboard event");
    }
    // any_topic is reserved in the bus space as well, so no bus event may use its value.
    bus.emplace_back(zelto::messaging::any_topic, "every topic");

    // Keeps the first holder of each topic. When emplace fails, `at` points to that holder, so the
    // message names both classes.
    const auto expect_distinct = [](const std::vector<std::pair<int, std::string>>& topics) {
        std::map<int, std::string> seen;
        for (const auto& [topic, name] : topics) {
            const auto [at, fresh] = seen.emplace(topic, name);
            EXPECT_TRUE(fresh) << topic << ": " << at->second << " and " << name;
        }
    };
    expect_distinct(ipn);
    expect_distinct(bus);
    // The inbound and outbound tables hold 80 and 18 rows, so the session and core catalogues must
    // hold 9 between them. Adding any IPN message means updating this sum.
    EXPECT_EQ(ipn.size(), 7u + 2u + 80u + 18u);

    std::set<int> bus_topics;
    for (const auto& [topic, name] : bus) bus_topics.insert(topic);
    // Only adapter entries are tested against the bus. Session entries are skipped because their
    // handshake and ready messages share topics with bus events.
    for (const auto& [topic, name] : ipn) {
        if (name.rfind("adapter ", 0) == 0) {
            EXPECT_FALSE(bus_topics.count(topic)) << name;
        }
    }
}

// ---- Accessors ------------------------------------------------------------------------------------

std::string items(const std::vector<std::string>& list) {
    // Joins with US and no leading or trailing separator: items({"a","b"}) is "a"+US+"b". An empty
    // list gives "", the same payload as no items.
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? US : "") + list[i];
    return text;
}

// The text_of overloads turn each accessor's result type into text, so one string comparison
// covers all of them. A currency uses its own string conversion, which prints 8 decimals for most
// kinds in the cases below ("1.50000000") and 2 for the USD entry price.
template <typename Tag>
std::string text_of(const currency::Currency<Tag>& value) {
    return static_cast<std::string>(value);
}
std::string text_of(const std::string& value) { return value; }
std::string text_of(const char* value) { return value; }
std::string text_of(std::int32_t value) { return std::to_string(value); }
template <typename E>
requires std::is_enum_v<E> std::string text_of(E value) {
    // Enumerations print as their integer code, so codes without a named enumerator still print:
    // Broadcast_ExchangeCode "9" gives "code 9".
    return "code " + std::to_string(static_cast<std::int32_t>(value));
}
std::string text_of(const zelto::uid& value) { return "uid " + value.as_string(); }
std::string text_of(std::chrono::system_clock::time_point value) {
    // Truncates to whole milliseconds since the epoch; a funding time of "1000" prints "1000 ms".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(value.time_since_epoch()).count()) +
           " ms";
}
template <typename Entry>
std::string text_of(const std::map<std::string, Entry>& value) {
    // std::map iterates in key order, so the output order is fixed: {"USDT":..,"BTC":..} prints
    // BTC first.
    std::string text;
    for (const auto& [key, entry] : value) text += "[" + key + "=" + text_of(entry) + "]";
    return text;
}

// What was thrown, by its exact type: a zelto::exception with its trace (and its input text when it
// has one), a standard conversion error (a uid's own marked as such), the JSON library's parse error.
std::string thrown(const std::exception_ptr& failure) {
    // Rethrowing lets the catch clauses sort the failure by type. zelto::exception and the JSON
    // parse_error are caught before std::exception, which also derives from std::exception in
    // nlohmann's library and would otherwise swallow them.
    try {
        std::rethrow_exception(failure);
    } catch (const zelto::exception& e) {
        std::string text = "zelto::exception [";
        // The trace lists the locations the exception records, joined with ", ". The input text is
        // appended only when it is non-empty, so an empty report adds nothing.
        for (std::size_t i = 0; i < e.trace.size(); ++i) text += (i ? ", " : "") + e.trace[i];
        text += "]";
        if (!e.input_text.empty()) text += " input " + e.input_text;
        return text;
    } catch (const nlohmann::json::parse_error&) {
        return "nlohmann::json::parse_error";
    } catch (const std::exception& e) {
        // typeid compares exact types, so a class derived from invalid_argument is not reported as
        // one and falls through to the last line.
        if (typeid(e) == typeid(std::invalid_argument)) {
            // A uid's conversion failure is told apart from other invalid_argument errors by the
            // start of its message.
            const bool uid = std::string(e.what()).rfind("Unexpected character in UID <", 0) == 0;
            return std::string("std::invalid_argument") + (uid ? " (uid)" : "");
        }
        if (typeid(e) == typeid(std::out_of_range)) return "std::out_of_range";
        // Any other type yields text that no expected value holds. The case then fails and shows
        // the type name and message.
        return std::string("unexpected ") + typeid(e).name() + ": " + e.what();
    }
}

// The failure kinds, as thrown() names them.
const std::string IA = "std::invalid_argument";
const std::string OOR = "std::out_of_range";
const std::string UID = "std::invalid_argument (uid)";
const std::string JSON_PARSE = "nlohmann::json::parse_error";
// What thrown() yields when a list item is absent: a zelto::exception whose one trace entry is
// StringVectorEvent::item(), with no input text.
const std::string MISSING = "zelto::exception [zelto::ipn::StringVectorEvent::item()]";
const std::string ORDER = "zelto::exception [zelto::Order::parse()]";
// Expected text for a failed blockchain task parse. task("RemoveTask", "") has no " input" suffix,
// matching thrown(), which omits an empty input text.
std::string task(const std::string& kind, const std::string& report) {
    return "zelto::exception [zelto::blockchain::" + kind + "::parse()]" + (report.empty() ? "" : " input " + report);
}
// Thrown by the message's constructor, or by the accessor read from it.
std::string built(const std::string& kind) { return "!built: " + kind; }
std::string read(const std::string& kind) { return "!read: " + kind; }

// Builds message M from `payload` and reads one accessor: its value as text, or what the constructor
// or the accessor threw (built(), read()).
template <typename M, typename Read>
std::string outcome(const std::string& payload, Read read_one) {
    // The optional lets construction run in its own try block, without M needing a default
    // constructor.
    std::optional<M> message;
    try {
        // The topic comes from M itself, so the payload is the only input a case varies.
        message.emplace(raw(M::topic, payload));
    } catch (...) {
        return built(thrown(std::current_exception()));
    }
    try {
        // The accessor's result goes through the matching text_of overload. Its exceptions are
        // caught separately so they carry the read() prefix.
        return text_of(read_one(*message));
    } catch (...) {
        return read(thrown(std::current_exception()));
    }
}

TEST(AdapterCatalogue, AccessorsReadGoodPayloadsAndRefuseBadOnes) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    using Channels = Broadcast_OrderbookChannelsList;
    using Tokens = Broadcast_PositionTokens;
    using Conversion = Broadcast_MAM_Autoconversion;
    using Amended = Broadcast_AmendOrderSucceed;
    using AmendFailed = Broadcast_AmendOrderFailed;
    using Refused = Broadcast_OrderCancellationRequestRejected;
    using Funding = Broadcast_Funding;
    using Journal = Broadcast_JournalRecord;
    // Case lambdas take the message by reference and return the accessor's value unconverted,
    // leaving the text to text_of().
    const auto channels = [](const Channels& m) { return m.get_list(); };
    // Five items in the order the Position tokens cases read them: id, amount0, amount1, fee0,
    // fee1.
    const std::string tokens = items({"42", "1.5", "2.25", "0.001", "-0.002"});
    const std::string conversion = items({"BTC", "USDT", "65000.5"});
    const std::string refused = items({"7kQ2xB9a", "too late"});
    const std::string funding = items({"1000", "0.0001", "-1.5"});
    const std::string cancelled = items({"o-1", "0.5", "27123.5", "1", "-0.01", "2.5", "2", "user"});
    // An order array with 18 elements, the count Order::parse demands. short_order below has 17
    // and so fails in the constructor.
    const std::string order =
        R"(["o-7","x-7","","2","100.5","1","100.25","0.01",1,2,true,1,2,1700000000123,"0.5",true,"nan",false])";
    const std::string short_order = R"(["a","b","c","1","2","3","4","5",0,0,false,0,0,0,"6",false,"7"])";
    const std::string trade =
        R"({"id":"t-1","timestamp":1700000000123,"letter":"B","symbol":"BTCUSDT","exchange":"okx","side":1,)"
        R"("market_role":2,"amount":1000.5,"price":65000.25,"fee":0.0001,"external_order_id":"x-1",)"
        R"("internal_order_id":"o-1","routine_id":"7kQ2xB9a"})";
    const std::string swap = R"({"id":"7kQ2xB9a","state":7,"token_in":"WETH","token_out":"DAI","amount":1.5,)"
                             R"("result":1,"fail_reason":0,"note":"done"})";
    const std::string mint = R"({"id":"Z","state":3,"token0":"USDC","token1":"USDT","amount0":10,"amount1":20.5,)"
                             R"("bandwidth":60,"result":0,"fail_reason":0,"note":""})";
    const std::string remove = R"({"id":"abc","state":7,"position_id":4711,"result":2,"fail_reason":2,"note":"gas"})";
    // Calls get() once and formats the parsed task. A token that is not found leaves an empty
    // pointer, printed as "-". "DAI" does this in the swap case.
    const auto swap_text = [](auto& m) {
        const auto task = m.get();
        return task.id.as_string() + " " + std::to_string(static_cast<int>(task.state)) + " " +
               (task.token_in ? task.token_in->symbol : "-") + " " + (task.token_out ? task.token_out->symbol : "-") +
               " " + static_cast<std::string>(task.amount) + " " + task.note;
    };
    const auto order_text = [](auto& m) {
        return m.order.id + " " + m.order.external_id + " " + static_cast<std::string>(m.order.amount) + " " +
               static_cast<std::string>(m.order.price) + " " + std::to_string(static_cast<int>(m.order.side));
    };
    // The marks classes hold the parsed map, so get() returns it and text_of prints it as
    // "[key=value]" entries.
    const auto marks = [](auto& m) { return m.get(); };
    using Initiated = Broadcast_OrderMovingInitiated;
    const auto method = [](const Initiated& m) { return m.get_method(); };

    // Each Case's actual value is computed as the vector is built. Every message is therefore
    // constructed and read before any comparison runs, and one failing case cannot stop the
    // others.
    const std::vector<Case> cases{
        // Channel list: key, TAB, value; the first TAB splits; no TAB: the item is key and value.
        {"channels", outcome<Channels>(items({"a\tb\tc", "d"}), channels), "[a=b\tc][d=d]"},
        {"channels: later key wins", outcome<Channels>(items({"k\t1", "k\t2"}), channels), "[k=2]"},
        {"channels: none", outcome<Channels>("", channels), ""},
        {"channels: empty item", outcome<Channels>(items({" ", "x\t"}), channels), "[=][x=]"},

        // Position: a CONT currency from the double value.
        {"position", outcome<Broadcast_Position>("1.5", [](auto& m) { return m.get_value(); }), "1.50000000"},
        {"position: negative zero", outcome<Broadcast_Position>("-0", [](auto& m) { return m.get_value(); }),
         "0.00000000"},
        {"position: not a number", outcome<Broadcast_Position>("abc", [](auto& m) { return m.get_value(); }),
         built(IA)},

        // Position tokens: id, amounts, fees.
        {"tokens id", outcome<Tokens>(tokens, [](auto& m) { return m.id(); }), "42"},
        {"tokens amount0", outcome<Tokens>(tokens, [](auto& m) { return m.amount0(); }), "1.50000000"},
        {"tokens amount1", outcome<Tokens>(tokens, [](auto& m) { return m.amount1(); }), "2.25000000"},
        {"tokens fee0", outcome<Tokens>(tokens, [](auto& m) { return m.fee0(); }), "0.00100000"},
        {"tokens fee1", outcome<Tokens>(tokens, [](auto& m) { return m.fee1(); }), "-0.00200000"},
        {"tokens id: blanks, sign and a tail", outcome<Tokens>(" -7abc", [](auto& m) { return m.id(); }), "-7"},
        {"tokens id: no digits", outcome<Tokens>("x", [](auto& m) { return m.id(); }), read(IA)},
        {"tokens id: beyond 32 bits", outcome<Tokens>("4294967296", [](auto& m) { return m.id(); }), read(OOR)},
        {"tokens: fee1 missing", outcome<Tokens>(items({"1", "2", "3", "4"}), [](auto& m) { return m.fee1(); }),
         read(MISSING)},
        {"tokens: no items", outcome<Tokens>("", [](auto& m) { return m.id(); }), read(MISSING)},
        {"tokens: amount not a number", outcome<Tokens>(items({"1", "many"}), [](auto& m) { return m.amount0(); }),
         read(IA)},

        // Automatic conversion: two assets and a price.
        {"conversion from", outcome<Conversion>(conversion, [](auto& m) { return m.asset_from(); }), "BTC"},
        {"conversion to", outcome<Conversion>(conversion, [](auto& m) { return m.asset_to(); }), "USDT"},
        {"conversion price", outcome<Conversion>(conversion, [](auto& m) { return m.price(); }), "65000.50000000"},
        {"conversion price: nan", outcome<Conversion>(items({"A", "B", "nan"}), [](auto& m) { return m.price(); }),
         "nan"},
        {"conversion: price missing", outcome<Conversion>(items({"BTC", "USDT"}), [](auto& m) { return m.price(); }),
         read(MISSING)},
        {"conversion: to missing", outcome<Conversion>("BTC", [](auto& m) { return m.asset_to(); }), read(MISSING)},

        // Amendments: three texts, and a reason when it failed.
        {"amended order id", outcome<Amended>(items({"o-1", "x-9", "r-3"}), [](auto& m) { return m.get_order_id(); }),
         "o-1"},
        {"amended external id",
         outcome<Amended>(items({"o-1", "x-9", "r-3"}), [](auto& m) { return m.get_order_external_id(); }), "x-9"},
        {"amended request id", outcome<Amended>(items({"o-1", " ", "r-3"}), [](auto& m) { return m.get_request_id(); }),
         "r-3"},
        {"amended: empty item",
         outcome<Amended>(items({"o-1", " ", "r-3"}), [](auto& m) { return m.get_order_external_id(); }), ""},
        {"amended: request id missing",
         outcome<Amended>(items({"o-1", "x-9"}), [](auto& m) { return m.get_request_id(); }), read(MISSING)},
        {"amend failed reason",
         outcome<AmendFailed>(items({"o-1", "x-9", "r-3", "out of band"}), [](auto& m) { return m.get_reason(); }),
         "out of band"},
        {"amend failed order id",
         outcome<AmendFailed>(items({"o-1", "x-9", "r-3", "why"}), [](auto& m) { return m.get_order_id(); }), "o-1"},
        {"amend failed: reason missing",
         outcome<AmendFailed>(items({"o-1", "x-9", "r-3"}), [](auto& m) { return m.get_reason(); }), read(MISSING)},

        // A refused cancellation request: request id and reason.
        {"refused request id", outcome<Refused>(refused, [](auto& m) { return m.get_req_id(); }), "uid 7kQ2xB9a"},
        {"refused reason", outcome<Refused>(refused, [](auto& m) { return m.get_reason(); }), "too late"},
        {"refused: bad request id", outcome<Refused>(items({"not-a-uid", "x"}), [](auto& m) { return m.get_req_id(); }),
         read(UID)},
        {"refused: reason missing", outcome<Refused>("7kQ2xB9a", [](auto& m) { return m.get_reason(); }),
         read(MISSING)},

        // Letter: the integer code as a letter.
        {"letter", outcome<Broadcast_Letter>("3", [](auto& m) { return m.get(); }), "code 3"},
        {"letter: none", outcome<Broadcast_Letter>("0", [](auto& m) { return m.get(); }), "code 0"},
        {"letter: not a number", outcome<Broadcast_Letter>("C", [](auto& m) { return m.get(); }), built(IA)},

        // Funding: time, rate, cost.
        {"funding time", outcome<Funding>(funding, [](auto& m) { return m.get_timestamp(); }), "1000 ms"},
        {"funding rate", outcome<Funding>(funding, [](auto& m) { return m.get_rate(); }), "0.00010000"},
        {"funding cost", outcome<Funding>(funding, [](auto& m) { return m.get_cost(); }), "-1.50000000"},
        {"funding time: negative", outcome<Funding>(items({"-1", "0", "0"}), [](auto& m) { return m.get_timestamp(); }),
         read(IA)},
        {"funding time: past the clock's range",
         outcome<Funding>(items({"9223372036855", "0", "0"}), [](auto& m) { return m.get_timestamp(); }), read(OOR)},
        {"funding time: last of the clock's range",
         outcome<Funding>(items({"9223372036854", "0", "0"}), [](auto& m) { return m.get_timestamp(); }),
         "9223372036854 ms"},
        {"funding time: beyond 64 bits",
         outcome<Funding>(items({"99999999999999999999", "0", "0"}), [](auto& m) { return m.get_timestamp(); }),
         read(OOR)},
        {"funding time: empty", outcome<Funding>(items({" ", "0", "0"}), [](auto& m) { return m.get_timestamp(); }),
         read(IA)},
        {"funding: cost missing", outcome<Funding>(items({"1000", "0.0001"}), [](auto& m) { return m.get_cost(); }),
         read(MISSING)},

        // Journal record: text and kind.
        {"journal message", outcome<Journal>(items({"disk full", "2"}), [](auto& m) { return m.message(); }),
         "disk full"},
        {"journal type", outcome<Journal>(items({"disk full", "2"}), [](auto& m) { return m.type(); }), "2"},
        {"journal type: unknown code kept", outcome<Journal>(items({"m", "17"}), [](auto& m) { return m.type(); }),
         "17"},
        {"journal type: not a number", outcome<Journal>(items({"m", "warn"}), [](auto& m) { return m.type(); }),
         read(IA)},
        {"journal: type missing", outcome<Journal>("m", [](auto& m) { return m.type(); }), read(MISSING)},

        // Exchange code and moving method: the integer as the enumeration, unknown codes kept.
        {"exchange code", outcome<Broadcast_ExchangeCode>("1", [](auto& m) { return m.get_value(); }), "code 1"},
        {"exchange code: unknown kept", outcome<Broadcast_ExchangeCode>("9", [](auto& m) { return m.get_value(); }),
         "code 9"},
        {"moving method", outcome<Broadcast_MovingMethod>("2", [](auto& m) { return m.get(); }), "code 2"},

        // Marks: an object of numbers, read by the constructor.
        {"equity marks", outcome<Broadcast_EquityMarks>(R"({"USDT":10.5,"BTC":-0.0})", marks),
         "[BTC=-0.00000000][USDT=10.50000000]"},
        {"upl marks: empty", outcome<Broadcast_UPL_Marks>("{}", marks), ""},
        {"avls: integer amount", outcome<Broadcast_AVLS>(R"({"ETH":3})", marks), "[ETH=3.00000000]"},
        {"marks: a text value", outcome<Broadcast_EquityMarks>(R"({"BTC":"1.5"})", marks), built(IA)},
        {"marks: a boolean value", outcome<Broadcast_AVLS>(R"({"BTC":true})", marks), built(IA)},
        {"marks: not an object", outcome<Broadcast_UPL_Marks>("[1,2]", marks), built(IA)},
        {"marks: not JSON", outcome<Broadcast_UPL_Marks>("{BTC:1}", marks), built(JSON_PARSE)},
        {"marks: empty payload", outcome<Broadcast_UPL_Marks>("", marks), built(JSON_PARSE)},
        {"marks: nested too deep", outcome<Broadcast_EquityMarks>(std::string(200, '[') + std::string(200, ']'), marks),
         built(IA)},

        // Order accepted and rejected.
        {"accepted order id",
         outcome<Broadcast_OrderAccepted>(items({"o-1", "x-9"}), [](auto& m) { return m.get_order_id(); }), "o-1"},
        {"accepted external id",
         outcome<Broadcast_OrderAccepted>(items({"o-1", "x-9"}), [](auto& m) { return m.get_order_ext_id(); }), "x-9"},
        {"accepted: external id missing",
         outcome<Broadcast_OrderAccepted>("o-1", [](auto& m) { return m.get_order_ext_id(); }), read(MISSING)},
        {"rejected reason",
         outcome<Broadcast_OrderRejected>(items({"o-1", " 6", "slow"}), [](auto& m) { return m.get_reason(); }),
         "code 6"},
        {"rejected note",
         outcome<Broadcast_OrderRejected>(items({"o-1", "6", "slow"}), [](auto& m) { return m.get_note(); }), "slow"},
        {"rejected order id",
         outcome<Broadcast_OrderRejected>(items({"o-1", "6", " "}), [](auto& m) { return m.get_order_id(); }), "o-1"},
        {"rejected reason: not a number",
         outcome<Broadcast_OrderRejected>(items({"o-1", "x", "n"}), [](auto& m) { return m.get_reason(); }), read(IA)},
        {"rejected: note missing",
         outcome<Broadcast_OrderRejected>(items({"o-1", "6"}), [](auto& m) { return m.get_note(); }), read(MISSING)},

        // Trade: a trade JSON object, read on every call.
        {"trade",
         outcome<Broadcast_Trade>(trade,
                                  [](auto& m) {
                                      // get() parses the trade JSON on each call, so a malformed
                                      // payload fails at this read rather than in the constructor
                                      // ("trade: not JSON" expects read()).
                                      const auto t = m.get();
                                      // The letter "B" and the exchange "okx" come back as
                                      // enumeration codes 2 and 1, and the amount prints with two
                                      // decimals, as the expected text shows.
                                      return t.id + " " + text_of(std::chrono::system_clock::time_point(t.timestamp)) +
                                             " " + text_of(t.letter()) + " " + text_of(t.exchange) + " " +
                                             static_cast<std::string>(t.amount) + " " + t.routine_id.as_string();
                                  }),
         "t-1 1700000000123 ms code 2 code 1 1000.50 7kQ2xB9a"},
        {"trade: fee missing", outcome<Broadcast_Trade>(R"({"id":"t-1"})", [](auto& m) { return m.get().id; }),
         read(IA)},
        {"trade: not JSON", outcome<Broadcast_Trade>("trade", [](auto& m) { return m.get().id; }), read(JSON_PARSE)},
        {"trade: not an object", outcome<Broadcast_Trade>("[]", [](auto& m) { return m.get().id; }), read(IA)},

        // Cancellation request accepted: request id and the two order ids.
        {"cancellation accepted request",
         outcome<Broadcast_OrderCancellationRequestAccepted>(items({"7kQ2xB9a", "o-1", "x-1"}),
                                                             [](auto& m) { return m.get_req_id(); }),
         "uid 7kQ2xB9a"},
        {"cancellation accepted internal id",
         outcome<Broadcast_OrderCancellationRequestAccepted>(items({"7kQ2xB9a", "o-1", "x-1"}),
                                                             [](auto& m) { return m.get_int_id(); }),
         "o-1"},
        {"cancellation accepted external id",
         outcome<Broadcast_OrderCancellationRequestAccepted>(items({"7kQ2xB9a", " ", "x-1"}),
                                                             [](auto& m) { return m.get_ext_id(); }),
         "x-1"},
        {"cancellation accepted: bad request id",
         outcome<Broadcast_OrderCancellationRequestAccepted>(items({"7kQ2 xB9a", "o-1", "x-1"}),
                                                             [](auto& m) { return m.get_req_id(); }),
         read(UID)},
        {"cancellation accepted: external id missing",
         outcome<Broadcast_OrderCancellationRequestAccepted>(items({"7kQ2xB9a", "o-1"}),
                                                             [](auto& m) { return m.get_ext_id(); }),
         read(MISSING)},

        // Order reports: an order JSON array read by the constructor.
        {"order info", outcome<Broadcast_OrderInfo>(order, order_text), "o-7 x-7 2.00000000 100.50000000 1"},
        {"order gone", outcome<Broadcast_OrderGone>(order, order_text), "o-7 x-7 2.00000000 100.50000000 1"},
        {"order info: 17 elements", outcome<Broadcast_OrderInfo>(short_order, order_text), built(ORDER)},
        {"order gone: not JSON", outcome<Broadcast_OrderGone>("order", order_text), built(ORDER)},

        // Order cancelled: eight items.
        {"cancelled order id", outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_order_id(); }),
         "o-1"},
        {"cancelled filled", outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_filled(); }),
         "0.50000000"},
        {"cancelled fill price",
         outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_fill_price(); }), "27123.50000000"},
        {"cancelled market role",
         outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_market_role(); }), "code 1"},
        {"cancelled fee", outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_fee(); }),
         "-0.01000000"},
        {"cancelled rpl", outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_rpl(); }),
         "2.50000000"},
        {"cancelled reason", outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_reason(); }),
         "code 2"},
        {"cancelled note", outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.get_note(); }), "user"},
        {"cancelled: order and aux text not read",
         outcome<Broadcast_OrderCancelled>(cancelled, [](auto& m) { return m.order.id + m.aux_text; }), ""},
        {"cancelled: note missing",
         outcome<Broadcast_OrderCancelled>(items({"o-1", "0", "0", "0", "0", "0", "0"}),
                                           [](auto& m) { return m.get_note(); }),
         read(MISSING)},
        {"cancelled: role not a number",
         outcome<Broadcast_OrderCancelled>(items({"o-1", "0", "0", "maker"}),
                                           [](auto& m) { return m.get_market_role(); }),
         read(IA)},

        // Order moving: id, old and new price; a method only with exactly four items; a reason.
        {"moving initiated id",
         outcome<Initiated>(items({"o-1", "100", "101", "2"}), [](auto& m) { return m.get_order_id(); }), "o-1"},
        {"moving initiated prices",
         outcome<Initiated>(items({"o-1", "100", "101.5"}),
                            [](auto& m) {
                                // Old and new prices are items 2 and 3, so three items are enough.
                                // The method is read only when exactly four items are present, and
                                // otherwise comes back as code 0.
                                return static_cast<std::string>(m.get_old_price()) + " " +
                                       static_cast<std::string>(m.get_new_price());
                            }),
         "100.00000000 101.50000000"},
        {"moving method: four items", outcome<Initiated>(items({"o-1", "1", "2", "2"}), method), "code 2"},
        {"moving method: three items", outcome<Initiated>(items({"o-1", "1", "2"}), method), "code 0"},
        {"moving method: five items", outcome<Initiated>(items({"o-1", "1", "2", "2", "x"}), method), "code 0"},
        {"moving method: not a number", outcome<Initiated>(items({"o-1", "1", "2", "fast"}), method), read(IA)},
        {"moving initiated: new price missing",
         outcome<Initiated>(items({"o-1", "1"}), [](auto& m) { return m.get_new_price(); }), read(MISSING)},
        {"moving succeeded",
         outcome<Broadcast_OrderMovingSucceed>(
             items({"o-1", "1", "2"}),
             [](auto& m) { return m.get_order_id() + " " + static_cast<std::string>(m.get_new_price()); }),
         "o-1 2.00000000"},
        {"moving succeeded: old price not a number",
         outcome<Broadcast_OrderMovingSucceed>(items({"o-1", "-", "2"}), [](auto& m) { return m.get_old_price(); }),
         read(IA)},
        {"moving failed reason",
         outcome<Broadcast_OrderMovingFailed>(items({"o-1", "1", "2", "post only"}),
                                              [](auto& m) { return m.get_reason(); }),
         "post only"},
        {"moving failed: reason missing",
         outcome<Broadcast_OrderMovingFailed>(items({"o-1", "1", "2"}), [](auto& m) { return m.get_reason(); }),
         read(MISSING)},

        // Task reports, read on every call; an unknown token gives an empty pointer.
        {"swap task", outcome<BlockchainSwapTaskUpdate>(swap, swap_text), "7kQ2xB9a 7 WETH - 1.50000000 done"},
        {"mint task",
         outcome<BlockchainMintTaskUpdate>(mint,
                                           [](auto& m) {
                                               // Both tokens in the mint payload are found, so the
                                               // pointers are dereferenced directly, and the
                                               // expected text shows their symbols.
                                               const auto task = m.get();
                                               return task.id.as_string() + " " + task.token0->symbol + " " +
                                                      task.token1->symbol + " " +
                                                      static_cast<std::string>(task.amount1) + " " +
                                                      std::to_string(task.bandwidth);
                                           }),
         "Z USDC USDT 20.50000000 60"},
        {"remove task",
         outcome<BlockchainRemoveTaskUpdate>(remove,
                                             [](auto& m) {
                                                 // position_id is a plain integer, printed as 4711
                                                 // via std::to_string.
                                                 const auto task = m.get();
                                                 return task.id.as_string() + " " + std::to_string(task.position_id) +
                                                        " " + task.note;
                                             }),
         "abc 4711 gas"},
        {"swap task: note missing", outcome<BlockchainSwapTaskUpdate>(R"({"id":"7kQ2xB9a"})", swap_text),
         read(task("SwapTask", R"({"id":"7kQ2xB9a"})"))},
        {"mint task: bandwidth a text",
         outcome<BlockchainMintTaskUpdate>(R"({"bandwidth":"60"})", [](auto& m) { return m.get().note; }),
         read(task("MintTask", R"({"bandwidth":"60"})"))},
        {"remove task: not JSON", outcome<BlockchainRemoveTaskUpdate>("", [](auto& m) { return m.get().note; }),
         read(task("RemoveTask", ""))},

        // Single values read by their bases.
        {"leverage", outcome<Broadcast_Leverage>("20", [](auto& m) { return std::to_string(m.value); }), "20.000000"},
        {"leverage: empty", outcome<Broadcast_Leverage>("", [](auto& m) { return std::to_string(m.value); }),
         built(IA)},
        {"leverage: not a number", outcome<Broadcast_Leverage>("abc", [](auto& m) { return std::to_string(m.value); }),
         built(IA)},
        {"exchange code: not a number", outcome<Broadcast_ExchangeCode>("okx", [](auto& m) { return m.value; }),
         built(IA)},
        {"wallet", outcome<Broadcast_Wallet>("-0", [](auto& m) { return m.value; }), "-0.00000000"},
        {"entry price", outcome<Broadcast_EntryPrice>("65000.126", [](auto& m) { return m.value; }), "65000.13"},
        {"entry price: not a number", outcome<Broadcast_EntryPrice>("$1", [](auto& m) { return m.value; }), built(IA)},
        {"funding rate: beyond a double", outcome<Broadcast_FirstFundingRate>("1e999", [](auto& m) { return m.value; }),
         built(OOR)},
        {"moving enabled", outcome<Broadcast_MovingEnabled>("1", [](auto& m) { return m.value ? "yes" : "no"; }),
         "yes"},
        {"moving enabled: anything else is false",
         outcome<Broadcast_MovingEnabled>("true", [](auto& m) { return m.value ? "yes" : "no"; }), "no"},
        {"account", outcome<Broadcast_ExchangeAccount>("main" + US + "sub", [](auto& m) { return m.value; }),
         "main" + US + "sub"},
    };
    // Streaming the case name with each mismatch shows which payload and accessor disagreed.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(AdapterCatalogue, AccessorsConvertOnEveryCall) {
    // Builds with three items; get_cost reads the third.
    Broadcast_Funding funding(raw(Broadcast_Funding::topic, items({"1000", "0.5", "2"})));
    EXPECT_EQ(static_cast<std::string>(funding.get_cost()), "2.00000000");
    // items is reachable from the message. Changing it changes the next result, which shows
    // get_cost converts the stored text on each call instead of caching a value.
    funding.items[2] = "3";
    EXPECT_EQ(static_cast<std::string>(funding.get_cost()), "3.00000000");
    // Leaves two items, so the third is missing and get_cost throws the item list's
    // zelto::exception.
    funding.items.pop_back();
    EXPECT_THROW(funding.get_cost(), zelto::exception);
}

TEST(AdapterCatalogue, AFailureLeavesAsItsReaderThrewIt) {
    // A missing item: the item list's own report, its one location, no input text.
    try {
        (void)Broadcast_JournalRecord(raw(Broadcast_JournalRecord::topic, "only text")).type();
        FAIL() << "a missing item was read";
    } catch (const zelto::exception& e) {
        // type() reads the item after the text. With one item it reports "item 1 of a list of 1"
        // after a "\r" following the headline, and it adds only its own trace entry.
        EXPECT_EQ(std::string(e.what()), "Missing message item\ritem 1 of a list of 1");
        EXPECT_EQ(e.input_text, "");
        EXPECT_EQ(e.trace, (std::vector<std::string>{"zelto::ipn::StringVectorEvent::item()"}));
    }

    // An order array that is too short: Order::parse's exception as it is.
    try {
        // One element against the 18 required. The constructor passes Order::parse's exception on
        // unchanged, with no extra trace entry or input text.
        Broadcast_OrderInfo info(raw(Broadcast_OrderInfo::topic, "[1]"));
        FAIL() << "a short order array was read";
    } catch (const zelto::exception& e) {
        EXPECT_EQ(std::string(e.what()), "an order array holds 18 elements, not 1");
        EXPECT_EQ(e.input_text, "");
        EXPECT_EQ(e.trace, (std::vector<std::string>{"zelto::Order::parse()"}));
    }

    // A task report without keys: the task reader's exception, the report as its input text.
    try {
        (void)BlockchainSwapTaskUpdate(raw(BlockchainSwapTaskUpdate::topic, "{}")).get();
        FAIL() << "a swap report without keys was read";
    } catch (const zelto::exception& e) {
        // The task reader keeps the whole report as input text, so "{}" comes back with the
        // exception.
        EXPECT_EQ(e.input_text, "{}");
        EXPECT_EQ(e.trace, (std::vector<std::string>{"zelto::blockchain::SwapTask::parse()"}));
    }

    // A number its base cannot read: the standard conversion's own error.
    try {
        // "many" fails the currency base's standard conversion, and the standard invalid_argument
        // reaches the caller unwrapped.
        Broadcast_CS cs(raw(Broadcast_CS::topic, "many"));
        FAIL() << "a currency that is not a number was read";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "stod");
    }

    // No message at all is the caller's fault and stays a zelto::error.
    EXPECT_THROW(Broadcast_CS(std::shared_ptr<RawEvent>()), zelto::error);
}

// ---- Credentials ----------------------------------------------------------------------------------

TEST(AdapterCatalogue, CredentialsAreReadButNeverShown) {
    // The three credential topics are the SymbolApiKey, SymbolApiSecret and SymbolApiPassphrase
    // rows of the inbound table.
    EXPECT_EQ(secret_topics, (std::array<std::uint16_t, 3>{51293, 64108, 26866}));
    for (const auto topic : secret_topics) EXPECT_TRUE(is_secret_topic(topic));
    // CoreID is a plain string message, so it is shown unmasked.
    EXPECT_FALSE(is_secret_topic(Broadcast_CoreID::topic));

    // Payloads chosen to stress printing: control bytes and both separators, bytes the text labels
    // invalid UTF-8, and a long 5000-byte value.
    const std::vector<std::string> secrets{
        "k3y-5ecret-pa55",
        std::string("ctl\x01\x1B[31m") + US + "split" + FS + "fs",  // control bytes and separators
        "\xC3\x28\xFF invalid UTF-8",
        std::string(5000, 'S'),
    };
    for (const auto& secret : secrets) {
        // Reading one cannot fail, whatever its payload, so no exception can ever carry it.
        const Broadcast_SymbolApiKey key(raw(51293, secret));
        const Broadcast_SymbolApiSecret api_secret(raw(64108, secret));
        const Broadcast_SymbolApiPassphrase passphrase(raw(26866, secret));
        EXPECT_EQ(key.value, secret);
        EXPECT_EQ(api_secret.value, secret);
        EXPECT_EQ(passphrase.value, secret);
        // The mask is always eight asterisks after the topic, whether the secret is 15 bytes or
        // 5000.
        EXPECT_EQ(log_dump(RawEvent(51293, secret)), "@51293?********");
        EXPECT_EQ(log_dump(RawEvent(64108, secret)), "@64108?********");
        EXPECT_EQ(log_dump(RawEvent(26866, secret)), "@26866?********");
    }
    EXPECT_EQ(log_dump(RawEvent(51293, "")), "@51293?");
    // Other messages are shown whole, made printable.
    EXPECT_EQ(log_dump(RawEvent(29653, "core\x01" + US + "1")), "@29653?core??1");
}

}  // namespace
