/*
 * Checks how zelto::statistics::Trade is read from a JSON object and how its letter and modified
 * flag behave. full() builds one object that holds every key. with() and without() each start from
 * a fresh copy and change exactly one key, so each table case differs from the complete object in
 * a single place. A table case either carries a predicate to check on the constructed Trade or,
 * with an empty predicate, expects the constructor to throw std::invalid_argument.
 */
#include "adapters/model/trade.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

using nlohmann::json;
using zelto::Exchange;
using zelto::Letter;
using zelto::statistics::Trade;
using namespace std::chrono;

// Each value is chosen so ReadsEveryKey can recognise it; the timestamp is in milliseconds, as
// that test compares it with milliseconds(1700000000123).
json full() {
    return json::parse(R"({"id":"t-1","timestamp":1700000000123,"letter":"A","symbol":"BTCUSDT","exchange":"okx",)"
                       R"("side":1,"market_role":2,"amount":1234.567,"price":27123.5,"fee":-0.0001,)"
                       R"("external_order_id":"x-9","internal_order_id":"o-1","routine_id":"Ab3"})");
}

// An existing key is overwritten and the others stay intact.
json with(const char* key, const json& value) {
    auto object = full();
    object[key] = value;
    return object;
}

// Erasing a key the object does not hold removes nothing, so a misspelt key would leave the object
// whole.
json without(const char* key) {
    auto object = full();
    object.erase(key);
    return object;
}

TEST(Trade, AFreshTrade) {
    // Default construction gives zero time, no letter, an undefined exchange, a zero amount and a
    // routine_id whose number is 0.
    const Trade t;
    EXPECT_FALSE(t.modified);
    EXPECT_EQ(t.timestamp, system_clock::time_point{});
    EXPECT_EQ(t.letter(), Letter::NONE);
    EXPECT_EQ(t.exchange, Exchange::UNDEFINED);
    EXPECT_EQ(t.amount.value, 0.0);
    EXPECT_EQ(t.routine_id.as_number(), 0u);
}

TEST(Trade, ReadsEveryKey) {
    // Reading from JSON leaves modified false; LetterAndModifiedFlag shows that only a changed
    // letter or setModifiedFlag sets it.
    const Trade t(full());
    EXPECT_FALSE(t.modified);
    EXPECT_EQ(t.id, "t-1");
    EXPECT_EQ(t.timestamp, system_clock::time_point(milliseconds(1700000000123)));
    EXPECT_EQ(t.letter(), Letter::A);
    EXPECT_EQ(t.symbol, "BTCUSDT");
    EXPECT_EQ(t.exchange, Exchange::OKX);
    EXPECT_EQ(t.side, zelto::OrderSide::BUY);
    EXPECT_EQ(t.market_role, zelto::MarketRole::TAKER);
    EXPECT_EQ(t.amount.value, 1234.567);  // stored as received, whatever the unit's decimals
    // The string form here rounds to two decimals, so 1234.567 prints as "1234.57" while value
    // keeps every digit.
    EXPECT_EQ(std::string(t.amount), "1234.57");
    EXPECT_EQ(t.price.value, 27123.5);
    EXPECT_EQ(t.fee.value, -0.0001);
    EXPECT_EQ(t.external_order_id, "x-9");
    EXPECT_EQ(t.internal_order_id, "o-1");
    EXPECT_EQ(t.routine_id.as_string(), "Ab3");
}

TEST(Trade, Table) {
    struct Case {
        const char* name;
        json object;
        std::function<bool(const Trade&)> check;  // empty: the object is refused
    };
    // The letter is read without regard to case ("b" gives B), and an unknown letter such as "E"
    // becomes NONE instead of being refused. The timestamp 1700000000123.0 is accepted because it
    // has no fractional part. 9223372036855 ms is one millisecond past 9223372036854, and as
    // nanoseconds it exceeds 9223372036854775807. A side of 2.9 is cut to 2 (SELL), and 5 is kept
    // as a raw code. -2147483649 is one below the int32 minimum.
    const std::vector<Case> cases{
        {"letter b", with("letter", "b"), [](const Trade& t) { return t.letter() == Letter::B; }},
        {"letter E", with("letter", "E"), [](const Trade& t) { return t.letter() == Letter::NONE; }},
        {"letter a number", with("letter", 1), nullptr},
        {"exchange OKX with blanks", with("exchange", " OKX "),
         [](const Trade& t) { return t.exchange == Exchange::OKX; }},
        {"exchange unknown", with("exchange", "binance"),
         [](const Trade& t) { return t.exchange == Exchange::UNDEFINED; }},
        {"exchange a number", with("exchange", 1), nullptr},
        {"timestamp 1", with("timestamp", 1),
         [](const Trade& t) { return t.timestamp == system_clock::time_point(milliseconds(1)); }},
        {"timestamp written with a fraction", with("timestamp", 1700000000123.0),
         [](const Trade& t) { return t.timestamp == system_clock::time_point(milliseconds(1700000000123)); }},
        {"timestamp negative", with("timestamp", -1), nullptr},
        {"timestamp past the clock's range", with("timestamp", 9223372036855LL), nullptr},
        {"timestamp past 64 bits", with("timestamp", 1e20), nullptr},
        {"timestamp a boolean", with("timestamp", true), nullptr},
        {"timestamp a text", with("timestamp", "1"), nullptr},
        {"side with a fraction", with("side", 2.9), [](const Trade& t) { return t.side == zelto::OrderSide::SELL; }},
        {"side outside its table kept", with("side", 5), [](const Trade& t) { return static_cast<int>(t.side) == 5; }},
        {"side a boolean", with("side", true), nullptr},
        {"market_role past 32 bits", with("market_role", -2147483649LL), nullptr},
        {"without fee", without("fee"), nullptr},
        {"fee null", with("fee", nullptr), nullptr},
        {"amount a text", with("amount", "1"), nullptr},
        {"price a boolean", with("price", false), nullptr},
        {"without symbol", without("symbol"), nullptr},
        {"routine_id empty", with("routine_id", ""), [](const Trade& t) { return t.routine_id.as_number() == 0; }},
        {"routine_id with a minus sign", with("routine_id", "a-b"), nullptr},
        {"routine_id a number", with("routine_id", 5), nullptr},
        {"internal_order_id a number", with("internal_order_id", 5), nullptr},
        {"an array", json::array({full()}), nullptr},
        {"null", json(), nullptr},
    };
    // Every case is labelled with its name in the failure message, because all the cases share one
    // test.
    for (const auto& c : cases) {
        if (c.check) {
            EXPECT_TRUE(c.check(Trade(c.object))) << c.name;
        } else {
            // A case without a predicate passes only if std::invalid_argument is thrown; any other
            // exception type fails it.
            EXPECT_THROW(Trade{c.object}, std::invalid_argument) << c.name;
        }
    }
}

TEST(Trade, ABadRoutineIdIsReportedPrintably) {
    try {
        // The id holds a control byte and a minus sign, which the table shows is refused; the
        // check is that the message does not repeat the raw byte.
        Trade t(with("routine_id", "a\x01-"));
        // Reached only when construction did not throw.
        FAIL() << "read";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find('\x01'), std::string::npos) << e.what();
    }
}

TEST(Trade, LetterAndModifiedFlag) {
    Trade t;
    // The letter of a fresh trade is already NONE.
    t.setLetter(Letter::NONE);
    EXPECT_FALSE(t.modified);  // the same letter changes nothing
    t.setLetter(Letter::C);
    EXPECT_TRUE(t.modified);
    EXPECT_EQ(t.letter(), Letter::C);

    // A trade read with letter A stays unmodified when A is set again, so setLetter compares with
    // the current letter and not with the default.
    Trade read(full());
    read.setLetter(Letter::A);
    EXPECT_FALSE(read.modified);
    // Sets the flag without any change to a field.
    read.setModifiedFlag();
    EXPECT_TRUE(read.modified);
}

}  // namespace
