#include "adapters/catalogue/outbound_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/common/exception.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelto::ipn;
using namespace zelto::ipn::adapters;

const std::string FS = "\x1C";
const std::string US = "\x1F";
const auto epoch = std::chrono::system_clock::time_point{};

std::string wire(const Event& message) { return message.raw_event()->dump(); }

template <typename M>
concept has_topic_constant = requires { M::topic; };

TEST(AdapterOutbound, WireTexts) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"letter", wire(Set_Letter(zelto::Letter::C)), "@47544" + FS + "3"},
        {"no letter", wire(Set_Letter(zelto::Letter::NONE)), "@47544" + FS + "0"},
        {"unit id", wire(Set_UnitID(12.0)), "@39263" + FS + "12.000000"},
        {"core address", wire(Set_CoreAddress("127.0.0.1:9001")), "@43517" + FS + "127.0.0.1:9001"},
        {"core id", wire(Set_CoreID("7kQ2xB9a")), "@18185" + FS + "7kQ2xB9a"},
        {"empty core id", wire(Set_CoreID("")), "@18185" + FS},
        {"interval", wire(Set_FundingsRequestInterval(90s)), "@23888" + FS + "90"},
        {"interval of an hour", wire(Set_FundingsRequestInterval(1h)), "@23888" + FS + "3600"},
        {"interval: longest 32-bit", wire(Set_FundingsRequestInterval(std::chrono::seconds(2147483647))),
         "@23888" + FS + "2147483647"},
        {"interval beyond 32 bits saturates", wire(Set_FundingsRequestInterval(std::chrono::seconds(4294967386))),
         "@23888" + FS + "2147483647"},
        {"negative interval beyond 32 bits saturates",
         wire(Set_FundingsRequestInterval(std::chrono::seconds(-5000000000))), "@23888" + FS + "-2147483648"},
        {"instrument", wire(Set_Instrument("BTC-USDT-SWAP")), "@58254" + FS + "BTC-USDT-SWAP"},
        {"order-book channel", wire(Set_OrderbookChannel("books5")), "@31735" + FS + "books5"},
        {"leverage", wire(Set_Leverage(12.5)), "@16375" + FS + "12.500000"},
        {"moving enabled", wire(Set_MovingEnabled(true)), "@40880" + FS + "1"},
        {"moving disabled", wire(Set_MovingEnabled(false)), "@40880" + FS + "0"},
        {"cancel all orders", wire(CancelAllOrders()), "@10064" + FS},
        {"close all positions", wire(CloseAllPositions()), "@10490" + FS},
        {"funding history", wire(RequestFundingHistory(zelto::uid("7kQ2xB9a"), epoch + 1s, epoch + 2s)),
         "@37501" + FS + "7kQ2xB9a" + US + "1000" + US + "2000"},
        {"funding history: whole milliseconds, truncated",
         wire(RequestFundingHistory(zelto::uid("Z"), epoch + 1999999us, epoch - 1500us)),
         "@37501" + FS + "Z" + US + "1999" + US + "-1"},
        {"funding history: a real range",
         wire(RequestFundingHistory(zelto::uid("abc"), epoch + 1700000000000ms, epoch + 1700086400000ms)),
         "@37501" + FS + "abc" + US + "1700000000000" + US + "1700086400000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(AdapterOutbound, BuiltFromValuesOnlyAndWithoutATopicConstant) {
    static_assert(!std::is_constructible_v<Set_CoreID, std::shared_ptr<RawEvent>>);
    static_assert(!std::is_constructible_v<Set_Leverage, std::shared_ptr<RawEvent>>);
    static_assert(!std::is_constructible_v<CancelAllOrders, std::shared_ptr<RawEvent>>);
    static_assert(!std::is_constructible_v<Set_Letter, std::shared_ptr<RawEvent>>);
    static_assert(!has_topic_constant<Set_CoreID>);
    static_assert(!has_topic_constant<CancelAllOrders>);
    static_assert(!has_topic_constant<RequestFundingHistory>);
    static_assert(std::is_base_of_v<VoidEvent, CloseAllPositions>);
    static_assert(std::is_base_of_v<StringVectorEvent, RequestFundingHistory>);
    SUCCEED();
}

TEST(AdapterOutbound, ItemsThatWouldSplitAreRefused) {
    struct Case {
        std::string text;
        bool refused;
    };
    const std::vector<Case> cases{
        {"ord-1", false},       {"", false},           {"with space", false},   {"tab\there", false},
        {"a" + US + "b", true}, {"a\x1E" "b", true},   {"a\x1D" "b", true},     {"a" + FS + "b", true},
        {US, true},             {"\x1B[0m", false},
    };
    for (const auto& c : cases) {
        bool refused = false;
        try {
            EXPECT_EQ(checked_item(c.text, "Order id", "zelto::ipn::adapters::CancelOrder::CancelOrder()"), c.text);
        } catch (const zelto::exception& e) {
            refused = true;
            EXPECT_EQ(std::string(e.what()), "Order id holds a message separator\r");
            EXPECT_EQ(e.trace, (std::vector<std::string>{"zelto::ipn::adapters::CancelOrder::CancelOrder()"}));
            EXPECT_EQ(e.input_text.find_first_of("\x1C\x1D\x1E\x1F"), std::string::npos);
        }
        EXPECT_EQ(refused, c.refused) << c.text;
    }
}

}  // namespace
