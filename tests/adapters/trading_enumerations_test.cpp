/*
 * Fixes the text each trading enumeration helper gives for every defined code and for codes
 * outside that range, and how ExchangeHelper parses exchange names. The static_asserts pin every
 * underlying type to std::int32_t, which keeps the static_casts of arbitrary int32 codes below
 * valid. Codes out of range fall back to a default that differs per enumeration: "undefined" for
 * OrderSide, MarketRole and MovingMethod, and an empty text for OrderType and both reason
 * enumerations.
 */
#include "adapters/model/trading_enumerations.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace zelto;

// Pairs a raw code with its expected text; code is int32, so the extreme values below fit without
// narrowing.
struct Case {
    std::int32_t code;
    std::string text;
};

// The extremes of the underlying type, used to show that even the outermost codes map to the
// fallback text.
constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
constexpr auto highest = std::numeric_limits<std::int32_t>::max();

// Every enumeration keeps any 32-bit code it is given.
static_assert(std::is_same_v<std::underlying_type_t<OrderSide>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<OrderType>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<OrderResult>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<OrderState>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<MarketRole>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<MovingMethod>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<OrderRejectionReason>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<OrderCancellationReason>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<Exchange>, std::int32_t>);

// Code 0 and codes outside 1..2 share the text "undefined", so the text alone cannot tell an unset
// side from an unknown one.
TEST(TradingEnumerations, OrderSideTexts) {
    const std::vector<Case> cases{
        {0, "undefined"}, {1, "buy"}, {2, "sell"}, {3, "undefined"}, {-1, "undefined"}, {highest, "undefined"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrderSideHelper::code_to_str(static_cast<OrderSide>(c.code)), c.text) << c.code;
}

// Code 0 and any code past 7 give an empty text; IOC, FOK and STOP keep their upper case while the
// other texts are lower case.
TEST(TradingEnumerations, OrderTypeTexts) {
    const std::vector<Case> cases{
        {0, ""},     {1, "market"},   {2, "limit"}, {3, "post only"}, {4, "IOC"},   {5, "FOK"},
        {6, "STOP"}, {7, "imitated"}, {8, ""},      {-1, ""},         {lowest, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrderTypeHelper::code_to_str(static_cast<OrderType>(c.code)), c.text) << c.code;
}

// MarketRoleHelper names its converter to_string, unlike the code_to_str of the other helpers;
// codes 3 and 4 give the combined texts in both orders.
TEST(TradingEnumerations, MarketRoleTexts) {
    const std::vector<Case> cases{
        {0, "undefined"},   {1, "maker"},     {2, "taker"},      {3, "maker_taker"},
        {4, "taker_maker"}, {5, "undefined"}, {-1, "undefined"}, {highest, "undefined"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarketRoleHelper::to_string(static_cast<MarketRole>(c.code)), c.text) << c.code;
}

// Only 1 and 2 have texts here; 0, 3 and -1 all read "undefined".
TEST(TradingEnumerations, MovingMethodTexts) {
    const std::vector<Case> cases{
        {0, "undefined"}, {1, "maker"}, {2, "maker tick"}, {3, "undefined"}, {-1, "undefined"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MovingMethodHelper::code_to_str(static_cast<MovingMethod>(c.code)), c.text) << c.code;
    }
}

// Code 0 reads "none", which differs from the empty text given for the unknown codes 8, -1 and
// lowest.
TEST(TradingEnumerations, OrderRejectionReasonTexts) {
    const std::vector<Case> cases{
        {0, "none"},
        {1, "unspecified"},
        {2, "transport error"},
        {3, "emergency mode"},
        {4, "order type unsupported"},
        {5, "participate do not initiate"},
        {6, "timeout"},
        {7, "malformed"},
        {8, ""},
        {-1, ""},
        {lowest, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrderRejectionReasonHelper::code_to_str(static_cast<OrderRejectionReason>(c.code)), c.text) << c.code;
    }
}

// Same scheme as the rejection reasons, with defined codes only up to 3.
TEST(TradingEnumerations, OrderCancellationReasonTexts) {
    const std::vector<Case> cases{
        {0, "none"}, {1, "unspecified"}, {2, "user request"}, {3, "participate do not initiate"}, {4, ""}, {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrderCancellationReasonHelper::code_to_str(static_cast<OrderCancellationReason>(c.code)), c.text)
            << c.code;
    }
}

// str_to_code trims white space at both ends (spaces, tabs, CR, LF) and ignores ASCII case. Any
// text that is not then an exact name gives UNDEFINED instead of an error. That covers an inner
// space, punctuation, an embedded NUL and non-ASCII letters.
TEST(TradingEnumerations, ExchangeFromText) {
    struct TextCase {
        std::string text;
        Exchange expected;
    };
    const std::vector<TextCase> cases{
        {"okx", Exchange::OKX},
        {" OKX ", Exchange::OKX},
        {"\t\r\nbitmex\n", Exchange::BITMEX},
        {"Bybit", Exchange::BYBIT},
        {"UniSwap", Exchange::UNISWAP},
        {"", Exchange::UNDEFINED},
        {"   ", Exchange::UNDEFINED},
        {"binance", Exchange::UNDEFINED},
        {"ok x", Exchange::UNDEFINED},
        {"okx.", Exchange::UNDEFINED},
        {std::string("okx\0", 4), Exchange::UNDEFINED},
        {"\xC3\x96KX", Exchange::UNDEFINED},  // only ASCII letters change case
    };
    for (const auto& c : cases) EXPECT_EQ(ExchangeHelper::str_to_code(c.text), c.expected) << c.text;
}

}  // namespace
