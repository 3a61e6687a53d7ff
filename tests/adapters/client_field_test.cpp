/*
 * Tests ClientField, a value holder with an owner Client that, when set or reset stores a value
 * unequal to the held one, first runs its on-change callback and then each hooked update callback
 * with the owner. set_over and changes build a fresh field per case and count callback runs, so
 * one table can state the equality rule for each value type: plain comparison for numbers, text
 * and enums, pointer identity for instrument maps, level comparison for order books, and rounded
 * comparison for currencies, where NaN equals NaN. Later tests cover callback order, nesting and
 * exceptions, reset, the last-set time read from the replaceable clock source, read, and
 * concurrent use from several threads.
 */
#include "adapters/client_field.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/model/instrument.hpp"
#include "adapters/model/orderbook.hpp"
#include "adapters/model/trading_enumerations.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/currency.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::adapters::Client;
using zelto::adapters::ClientField;
namespace currency = zelto::currency;

// A quiet NaN, used to show which value types treat NaN as equal to itself.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The holders only pass the owner on; any address serves as one.
Client* owner_at(int& marker) { return reinterpret_cast<Client*>(&marker); }

// How many times the callbacks run when `next` is set over `initial`, and the value held afterwards.
template <typename T>
struct Outcome {
    int on_change_runs = 0;
    int update_runs = 0;
    // The value read back through get after the set.
    T held;
};

// Both callbacks capture outcome by reference and run inside set, so the counts are final when set
// returns.
template <typename T>
Outcome<T> set_over(const T& initial, const T& next) {
    int marker = 0;
    Outcome<T> outcome{};
    ClientField<T> field(initial, owner_at(marker), [&](const ClientField<T>*) { ++outcome.on_change_runs; });
    field.hook_update_callback([&](Client*) { ++outcome.update_runs; });
    field.set(next);
    outcome.held = field.get();
    return outcome;
}

// Whether setting `next` over `initial` counts as a change: both callbacks run once, or neither runs.
template <typename T>
bool changes(const T& initial, const T& next) {
    const auto outcome = set_over(initial, next);
    // Both callbacks must agree; a change that ran only one of them fails here.
    EXPECT_EQ(outcome.on_change_runs, outcome.update_runs);
    // True only when the update callbacks ran exactly once.
    return outcome.update_runs == 1;
}

TEST(ClientField, ChangeRulesPerValueType) {
    using Asset = currency::Currency<currency::ASSET>;
    using Cont = currency::Currency<currency::CONT>;
    using Usd = currency::Currency<currency::USD>;
    using Percent = currency::Currency<currency::PERCENT>;
    using TextMap = std::map<std::string, std::string>;
    using Instruments = std::map<std::string, std::shared_ptr<zelto::Instrument>>;
    const double inf = std::numeric_limits<double>::infinity();

    // Each call builds a new object, so held and same_content have equal contents but different
    // pointers.
    const auto instrument = [](const std::string& id) {
        auto made = std::make_shared<zelto::Instrument>();
        made->id = id;
        made->tick_size = 0.5;
        return made;
    };
    const Instruments held{{"BTC", instrument("BTC")}, {"ETH", instrument("ETH")}};
    const Instruments same_content{{"BTC", instrument("BTC")}, {"ETH", instrument("ETH")}};

    // The books differ only where the caller asks, and aux_text is set so one case can show that
    // it is left out of the comparison.
    const auto book = [](double quantity, const std::string& aux_text) {
        zelto::Orderbook made;
        made.asks[101.0] = {101.0, quantity, 3};
        made.bids[100.0] = {100.0, 2.0, 1};
        made.aux_text = aux_text;
        return made;
    };

    struct Case {
        const char* name;
        bool changed;
        bool expected;
    };
    // -0.0 equals +0.0 and infinity equals itself, as with ==. Asset compares to eight decimals
    // (0.5 and 0.500000004 are equal, 0.5 and 0.50000001 are not), and Usd compares to two
    // decimals (10.001 and 10.004 are equal, 10.0 and 10.01 are not).
    const std::vector<Case> cases{
        {"double: same value", changes(1.5, 1.5), false},
        {"double: other value", changes(1.5, 1.25), true},
        {"double: NaN over a number", changes(1.5, NaN), true},
        {"double: NaN over NaN differs every time", changes(NaN, NaN), true},
        {"double: -0 over +0 is equal", changes(0.0, -0.0), false},
        {"double: infinity over itself", changes(inf, inf), false},
        {"bool: same", changes(true, true), false},
        {"bool: other", changes(false, true), true},
        {"int: same", changes(7, 7), false},
        {"int: other", changes(7, -7), true},
        {"text: same", changes<std::string>("BTC-USD", "BTC-USD"), false},
        {"text: other", changes<std::string>("BTC-USD", "BTC-USDT"), true},
        {"text: empty over empty", changes<std::string>("", ""), false},
        {"text map: same entries", changes(TextMap{{"a", "1"}, {"b", "2"}}, TextMap{{"a", "1"}, {"b", "2"}}), false},
        {"text map: other text", changes(TextMap{{"a", "1"}}, TextMap{{"a", "2"}}), true},
        {"text map: other key", changes(TextMap{{"a", "1"}}, TextMap{{"b", "1"}}), true},
        {"text map: one more entry", changes(TextMap{{"a", "1"}}, TextMap{{"a", "1"}, {"b", "2"}}), true},
        {"exchange: same", changes(zelto::Exchange::OKX, zelto::Exchange::OKX), false},
        {"exchange: other", changes(zelto::Exchange::OKX, zelto::Exchange::BYBIT), true},
        {"moving method: same", changes(zelto::MovingMethod::MAKER, zelto::MovingMethod::MAKER), false},
        {"moving method: other", changes(zelto::MovingMethod::MAKER, zelto::MovingMethod::MAKER_TICK), true},
        {"instruments: the same pointers", changes(held, Instruments(held)), false},
        {"instruments: fresh objects with the same content differ", changes(held, same_content), true},
        {"instruments: one fewer", changes(held, Instruments{{"BTC", held.at("BTC")}}), true},
        {"instruments: empty over empty", changes(Instruments{}, Instruments{}), false},
        {"order book: same levels", changes(book(1.0, ""), book(1.0, "")), false},
        {"order book: aux text is not compared", changes(book(1.0, "a"), book(1.0, "b")), false},
        {"order book: other quantity", changes(book(1.0, ""), book(1.5, "")), true},
        {"order book: NaN quantities never equal", changes(book(NaN, ""), book(NaN, "")), true},
        {"order book: empty over empty", changes(zelto::Orderbook{}, zelto::Orderbook{}), false},
        {"asset: NaN over NaN is equal", changes(Asset(NaN), Asset(NaN)), false},
        {"asset: NaN over a number", changes(Asset(1.0), Asset(NaN)), true},
        {"asset: equal to eight decimals", changes(Asset(0.5), Asset(0.500000004)), false},
        {"asset: differs in the eighth decimal", changes(Asset(0.5), Asset(0.50000001)), true},
        {"cont: NaN over NaN is equal", changes(Cont(NaN), Cont(NaN)), false},
        {"cont: other value", changes(Cont(2.0), Cont(3.0)), true},
        {"usd: equal to two decimals", changes(Usd(10.001), Usd(10.004)), false},
        {"usd: differs in the second decimal", changes(Usd(10.0), Usd(10.01)), true},
        {"usd: NaN over NaN is equal", changes(Usd(NaN), Usd(NaN)), false},
        {"percent: NaN over NaN is equal", changes(Percent(NaN), Percent(NaN)), false},
        {"percent: other value", changes(Percent(0.0001), Percent(0.0002)), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.changed, c.expected) << c.name;
}

TEST(ClientField, AChangeIsStoredAndAnEqualValueIsNot) {
    using Asset = currency::Currency<currency::ASSET>;
    // An equal value leaves the held one as it was (a currency equal to eight decimals is not copied).
    EXPECT_EQ(set_over(Asset(0.5), Asset(0.500000004)).held.value, 0.5);
    // A change replaces the held currency.
    EXPECT_EQ(set_over(Asset(0.5), Asset(0.75)).held.value, 0.75);
    // NaN over a number is a change for a plain double, so the NaN is stored.
    EXPECT_TRUE(std::isnan(set_over(1.0, NaN).held));
    EXPECT_EQ(set_over<std::string>("a", "b").held, "b");
}

TEST(ClientField, OnChangeRunsBeforeTheUpdateCallbacksInRegistrationOrder) {
    int marker = 0;
    Client* const owner = owner_at(marker);
    std::vector<std::string> calls;
    const ClientField<int>* seen_field = nullptr;
    // on_change receives the field itself and already sees the new value through get.
    ClientField<int> field(0, owner, [&](const ClientField<int>* f) {
        seen_field = f;
        calls.push_back("on_change " + std::to_string(f->get()));
    });
    for (const std::string name : {"first", "second", "third"}) {
        field.hook_update_callback([&, name](Client* c) {
            EXPECT_EQ(c, owner);
            calls.push_back(name + " " + std::to_string(field.get()));
        });
    }
    field.set(4);
    EXPECT_EQ(seen_field, &field);
    // on_change runs first, then the update callbacks in the order they were hooked, and every one
    // of them sees the stored 4.
    EXPECT_EQ(calls, (std::vector<std::string>{"on_change 4", "first 4", "second 4", "third 4"}));
}

TEST(ClientField, WithoutCallbacksSetOnlyStoresTheValue) {
    // With a null owner and no callbacks, set and reset only store the value.
    ClientField<std::string> field("start", nullptr, nullptr);
    field.set("next");
    EXPECT_EQ(field.get(), "next");
    field.reset();
    EXPECT_EQ(field.get(), "start");
}

TEST(ClientField, ResetReturnsToTheInitialValueWithTheSameRules) {
    int marker = 0;
    int on_change_runs = 0;
    int update_runs = 0;
    ClientField<double> field(2.0, owner_at(marker), [&](const ClientField<double>*) { ++on_change_runs; });
    field.hook_update_callback([&](Client*) { ++update_runs; });

    field.reset();  // already initial
    EXPECT_EQ(update_runs, 0);
    EXPECT_EQ(on_change_runs, 0);

    field.set(3.0);
    field.reset();
    EXPECT_EQ(field.get(), 2.0);
    // The set and the reset each count as one change, for both callback kinds.
    EXPECT_EQ(update_runs, 2);
    EXPECT_EQ(on_change_runs, 2);

    // A NaN initial value differs from itself: every reset is a change.
    ClientField<double> nan_field(NaN, owner_at(marker), nullptr);
    int nan_runs = 0;
    nan_field.hook_update_callback([&](Client*) { ++nan_runs; });
    nan_field.reset();
    nan_field.reset();
    EXPECT_EQ(nan_runs, 2);
}

TEST(ClientField, ACallbackMaySetTheSameHolderAndItsCallbacksRunNested) {
    int marker = 0;
    std::vector<std::string> calls;
    ClientField<int> field(0, owner_at(marker), nullptr);
    field.hook_update_callback([&](Client*) {
        const int seen = field.get();
        calls.push_back("A enter " + std::to_string(seen));
        if (seen == 1) field.set(2);  // runs the whole list again, inside this pass
        calls.push_back("A leave " + std::to_string(seen));
    });
    field.hook_update_callback([&](Client*) { calls.push_back("B " + std::to_string(field.get())); });

    field.set(1);
    EXPECT_EQ(field.get(), 2);
    // set(1) runs A, which sees 1 and calls set(2); that nested set runs the whole list again (A
    // sees 2 and sets nothing, then B) before the outer A leaves and B runs, so B runs twice, both
    // times seeing 2.
    EXPECT_EQ(calls, (std::vector<std::string>{"A enter 1", "A enter 2", "A leave 2", "B 2", "A leave 1", "B 2"}));
}

TEST(ClientField, ACallbackMayResetOtherHoldersOfTheSameClient) {
    int marker = 0;
    ClientField<std::string> account("", owner_at(marker), nullptr);
    ClientField<double> leverage(1.0, owner_at(marker), nullptr);
    // Only a change to false resets the other holders; setting true leaves them as they were.
    ClientField<bool> operative(false, owner_at(marker), [&](const ClientField<bool>* f) {
        if (!f->get()) {
            account.reset();
            leverage.reset();
        }
    });
    account.set("main");
    leverage.set(5.0);
    operative.set(true);
    EXPECT_EQ(account.get(), "main");
    operative.set(false);
    EXPECT_EQ(account.get(), "");
    EXPECT_EQ(leverage.get(), 1.0);
}

TEST(ClientField, AThrowingCallbackEndsTheSetAndReleasesTheLock) {
    int marker = 0;
    int later_runs = 0;
    ClientField<int> field(0, owner_at(marker), nullptr);
    field.hook_update_callback([](Client*) { throw std::runtime_error("callback failed"); });
    field.hook_update_callback([&](Client*) { ++later_runs; });

    // The exception leaves set at once, so callbacks hooked after the throwing one do not run.
    EXPECT_THROW(field.set(1), std::runtime_error);
    EXPECT_EQ(later_runs, 0);
    EXPECT_EQ(field.get(), 1);  // the value was stored before the callbacks ran
    field.set(1);               // the lock is free again, and an equal value runs nothing
    EXPECT_EQ(later_runs, 0);
}

TEST(ClientField, LastSetFollowsEverySetChangedOrNot) {
    auto now = std::chrono::system_clock::time_point{} + 1000h;
    // The field takes its time from this source, so each set below has a known timestamp.
    zelto::clock::set_source([&] { return now; });

    ClientField<int> field(5, nullptr, nullptr);
    // A field that was never set reports the default time point.
    EXPECT_EQ(field.get_last_set(), std::chrono::system_clock::time_point{});

    field.set(5);  // no change, still a set
    EXPECT_EQ(field.get_last_set(), now);

    now += 3s;
    field.set(6);
    EXPECT_EQ(field.get_last_set(), now);

    now += 250ms;
    field.reset();
    // A reset counts as a set and stamps the time too.
    EXPECT_EQ(field.get_last_set(), now);
    EXPECT_EQ(field.get(), 5);

    // Hand nullptr to set_source so that no source capturing this test's local now is left in
    // place.
    zelto::clock::set_source(nullptr);
}

// Writers store values no one else stores, so every set is a change; readers must only ever see
// whole values that some writer stored.
TEST(ClientField, ReadLooksIntoTheHeldValueItself) {
    int marker = 0;
    using Entries = std::map<std::string, std::shared_ptr<int>>;
    ClientField<Entries> field({}, owner_at(marker), nullptr);
    const auto seven = std::make_shared<int>(7);
    field.set({{"a", std::make_shared<int>(1)}, {"b", seven}});
    // Builds a function from a key that returns the held pointer for that key, or nullptr when the
    // key is absent; read runs it on the held map and hands back its result.
    const auto entry = [](const std::string& key) {
        return [key](const Entries& held) {
            const auto at = held.find(key);
            return at == held.end() ? nullptr : at->second;
        };
    };
    EXPECT_EQ(field.read(entry("b")), seven) << "the held pointer, not a copy of a copy";
    EXPECT_EQ(field.read(entry("c")), nullptr);
    // read returns whatever the function returns, here the entry count.
    EXPECT_EQ(field.read([](const Entries& held) { return held.size(); }), 2u);
}

TEST(ClientField, ConcurrentSetsAndGetsStayWhole) {
    constexpr int writers = 4;
    constexpr int readers = 4;
    constexpr int sets_per_writer = 2000;

    int marker = 0;
    std::atomic<int> update_runs{0};
    std::atomic<int> on_change_runs{0};
    ClientField<std::string> field("initial", owner_at(marker),
                                   [&](const ClientField<std::string>*) { ++on_change_runs; });
    field.hook_update_callback([&](Client*) {
        ++update_runs;
        (void)field.get();  // callbacks read through get while others write
    });

    // Each value is unique to its writer and step, so every set is a change, and each ends in 64
    // 'x' characters, so a torn read would lack the full tail.
    const auto value_of = [](int writer, int n) {
        return "writer " + std::to_string(writer) + " value " + std::to_string(n) + std::string(64, 'x');
    };
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int n = 0; n < sets_per_writer; ++n) field.set(value_of(w, n));
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            // Readers keep going until every writer has finished, checking both get and read.
            while (writing) {
                const auto seen = field.get();
                if (seen != "initial" && (seen.size() < 64 || seen.substr(seen.size() - 64) != std::string(64, 'x'))) {
                    ++torn;
                }
                const bool whole = field.read([](const std::string& held) {
                    return held == "initial" ||
                           (held.size() >= 64 && held.substr(held.size() - 64) == std::string(64, 'x'));
                });
                if (!whole) ++torn;
                (void)field.get_last_set();
            }
        });
    }
    // The writers are joined first; only then are the readers told to stop.
    for (int w = 0; w < writers; ++w) threads[w].join();
    writing = false;
    for (std::size_t t = writers; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(torn, 0);
    // No value repeats, so every one of the 8000 sets counts as a change for both callback kinds.
    EXPECT_EQ(update_runs, writers * sets_per_writer);
    EXPECT_EQ(on_change_runs, writers * sets_per_writer);
    const auto last = field.get();
    std::set<std::string> finals;
    for (int w = 0; w < writers; ++w) finals.insert(value_of(w, sets_per_writer - 1));
    // Each writer sets its values in order, so whichever set came last overall is the final value
    // of some writer.
    EXPECT_TRUE(finals.count(last)) << last;
}

}  // namespace
