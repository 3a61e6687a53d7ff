/*
 * Checks that an Instrument built from a JSON object copies each key into its field, and that it
 * throws std::invalid_argument for objects it refuses. Every case starts from one complete, valid
 * object and changes a single key. A table pairs each changed object with either a predicate on
 * the built Instrument or, when the predicate is empty, an expected throw.
 */
#include "adapters/model/instrument.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace {

using nlohmann::json;
using zelto::Instrument;

// The base object: every key the constructor reads, each with a valid value of its expected JSON
// type. Each table case changes exactly one key of it, so a throw can only come from that key.
json full() {
    return json::parse(R"({"id":"BTC-USDT-SWAP","ticker":"BTCUSDT","tick_size":0.1,"lot_size":0.01,)"
                       R"("contract_type":2,"multiplier":0.001,"is_futures":true,"favorite":true,"currency":"USDT"})");
}

// Returns a fresh copy of the base object with one key replaced. operator[] inserts the key if it
// is absent, which is how the "extra keys ignored" case adds a key the constructor does not read.
json with(const char* key, const json& value) {
    auto object = full();
    object[key] = value;
    return object;
}

// Returns a fresh copy of the base object with one key removed. Erasing a key that is absent
// leaves the object unchanged.
json without(const char* key) {
    auto object = full();
    object.erase(key);
    return object;
}

TEST(Instrument, ReadsEveryKey) {
    const Instrument i(full());
    EXPECT_EQ(i.id, "BTC-USDT-SWAP");
    EXPECT_EQ(i.ticker, "BTCUSDT");
    EXPECT_EQ(i.tick_size, 0.1);
    EXPECT_EQ(i.lot_size, 0.01);
    EXPECT_EQ(i.contract_type, 2);
    EXPECT_EQ(i.multiplier, 0.001);
    EXPECT_TRUE(i.is_futures);
    EXPECT_TRUE(i.favorite);
    EXPECT_EQ(i.currency, "USDT");
    // The four aux fields have no key in the object; they keep their zero or empty defaults.
    EXPECT_EQ(i.aux_int1, 0);
    EXPECT_EQ(i.aux_text, "");
    EXPECT_EQ(i.aux_double, 0.0);
    EXPECT_EQ(i.aux_int2, 0);
}

TEST(Instrument, Table) {
    struct Case {
        const char* name;
        json object;
        std::function<bool(const Instrument&)> check;  // empty: the object is refused
    };
    // The rules these cases fix: favorite may be missing (then false), but when present it must be
    // a boolean. The other keys tested here are required. A fractional contract_type truncates
    // toward zero (2.7 gives 2, -2.7 gives -2), while 2147483648, one past the largest 32-bit int,
    // is refused. Integers are accepted where a double is expected, even the largest unsigned
    // 64-bit value. Booleans, numbers and texts never stand in for one another.
    const std::vector<Case> cases{
        {"without favorite", without("favorite"), [](const Instrument& i) { return !i.favorite; }},
        {"favorite false", with("favorite", false), [](const Instrument& i) { return !i.favorite; }},
        {"favorite the number 1", with("favorite", 1), nullptr},
        {"favorite null", with("favorite", nullptr), nullptr},
        {"without multiplier", without("multiplier"), nullptr},
        {"without id", without("id"), nullptr},
        {"without currency", without("currency"), nullptr},
        {"without is_futures", without("is_futures"), nullptr},
        {"contract_type 2.7", with("contract_type", 2.7), [](const Instrument& i) { return i.contract_type == 2; }},
        {"contract_type -2.7", with("contract_type", -2.7), [](const Instrument& i) { return i.contract_type == -2; }},
        {"contract_type true", with("contract_type", true), nullptr},
        {"contract_type past 32 bits", with("contract_type", 2147483648LL), nullptr},
        {"contract_type a text", with("contract_type", "2"), nullptr},
        {"tick_size an integer", with("tick_size", 1), [](const Instrument& i) { return i.tick_size == 1.0; }},
        {"tick_size unsigned 64-bit", with("tick_size", 18446744073709551615ULL),
         [](const Instrument& i) { return i.tick_size == 18446744073709551615.0; }},
        {"tick_size a text", with("tick_size", "0.1"), nullptr},
        {"lot_size a boolean", with("lot_size", false), nullptr},
        {"is_futures the number 1", with("is_futures", 1), nullptr},
        {"ticker a number", with("ticker", 5), nullptr},
        {"extra keys ignored", with("extra", json::array()),
         [](const Instrument& i) { return i.id == "BTC-USDT-SWAP"; }},
        {"an array", json::array({full()}), nullptr},
        {"a text", json("BTC"), nullptr},
        {"null", json(), nullptr},
    };
    for (const auto& c : cases) {
        if (c.check) {
            // Each case is built independently, so a failed case does not stop the rest. The case
            // name is streamed into any failure message.
            EXPECT_TRUE(c.check(Instrument(c.object))) << c.name;
        } else {
            // A case with no predicate passes only if construction throws exactly
            // std::invalid_argument; any other exception type fails it.
            EXPECT_THROW(Instrument{c.object}, std::invalid_argument) << c.name;
        }
    }
}

}  // namespace
