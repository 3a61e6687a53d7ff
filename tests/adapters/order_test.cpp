/*
 * Tests the Order model: order ids that cannot be mixed up, a fresh order's defaults, the
 * 18-element JSON array that dump writes and parse reads, the rule parse applies at each position,
 * and parse refusing a bad array as a whole. It also covers setters and the modified flag, the
 * mark operations, update_exec_data, and the copying of on_update. The fixture swaps the clock for
 * a counting source, so a test can say exactly which reading landed in which time field. Most dump
 * and parse checks start from one golden text, filled_dump, or from with(), which replaces one
 * position of it.
 */
#include "adapters/model/order.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "framework/common/clock.hpp"
#include "framework/common/exception.hpp"

namespace {

using namespace zelto;
using namespace std::chrono;
using nlohmann::json;

// Quiet NaN, passed to mark_cancelled as an average price that is not known.
const double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The two ids are texts that cannot be mixed up.
static_assert(!std::is_convertible_v<InternalOrderID, ExternalOrderID>);
// Each id type is a distinct text type: neither converts to the other, builds from the other, or
// is assigned from the other.
static_assert(!std::is_convertible_v<ExternalOrderID, InternalOrderID>);
static_assert(!std::is_constructible_v<InternalOrderID, ExternalOrderID>);
static_assert(!std::is_constructible_v<ExternalOrderID, InternalOrderID>);
static_assert(!std::is_assignable_v<InternalOrderID&, ExternalOrderID>);
// A std::string does not become an InternalOrderID implicitly, but the id turns back into a
// std::string.
static_assert(!std::is_convertible_v<std::string, InternalOrderID>);
static_assert(std::is_convertible_v<InternalOrderID, std::string>);
// True when a == b compiles for the two const types; the asserts below use it to prove that the
// two id kinds cannot be compared with each other.
template <typename A, typename B>
concept comparable = requires(const A& a, const B& b) {
    a == b;
};
static_assert(!comparable<InternalOrderID, ExternalOrderID>);
static_assert(!comparable<ExternalOrderID, InternalOrderID>);
static_assert(comparable<InternalOrderID, InternalOrderID>);
static_assert(comparable<ExternalOrderID, const char*>);

// A clock that moves one millisecond at each reading, from 1700000000000 ms plus 456789 ns.
class OrderTest : public ::testing::Test {
protected:
    // Each reading first counts itself and then builds its value, so the first reading is
    // 1700000000001 ms plus 456789 ns.
    void SetUp() override {
        clock::set_source([this] {
            ++readings_;
            return system_clock::time_point(milliseconds(1700000000000 + readings_) + nanoseconds(456789));
        });
    }
    // Clears the source before the fixture, which the lambda captures by this, goes away.
    void TearDown() override { clock::set_source(nullptr); }

    // Recomputes the value the n-th reading returned, without counting a reading.
    static system_clock::time_point reading(int n) {
        return system_clock::time_point(milliseconds(1700000000000 + n) + nanoseconds(456789));
    }

    // Number of clock readings taken so far in this test.
    int readings_ = 0;
};

TEST_F(OrderTest, OrderIdsAreTextsAndJsonStrings) {
    InternalOrderID internal("o-1");
    ExternalOrderID external = "x-1";
    EXPECT_EQ(internal, "o-1");
    EXPECT_EQ(internal, InternalOrderID(std::string("o-1")));
    // Ids order by their text, so "o-1" sorts before "o-2".
    EXPECT_LT(internal, InternalOrderID("o-2"));
    EXPECT_EQ(json(internal).dump(), R"("o-1")");
    EXPECT_EQ(json(external).dump(), R"("x-1")");
    EXPECT_EQ(json::parse(R"("ab")").get<ExternalOrderID>(), ExternalOrderID("ab"));
    // A JSON number is not read as an id; nlohmann reports this as a type_error.
    EXPECT_THROW(json(5).get<InternalOrderID>(), json::type_error);
    // An id hashes like the std::string with the same text, so it can key unordered containers.
    EXPECT_EQ(std::hash<InternalOrderID>{}(internal), std::hash<std::string>{}("o-1"));
}

TEST_F(OrderTest, AFreshOrder) {
    // Constructing an Order reads the clock once.
    const Order order;
    EXPECT_EQ(readings_, 1);  // the three time points share one reading
    EXPECT_EQ(order.sent_at, reading(1));
    EXPECT_EQ(order.created_at, reading(1));
    EXPECT_EQ(order.updated_at, reading(1));
    EXPECT_TRUE(order.modified);
    EXPECT_EQ(order.state, OrderState::NONE);
    EXPECT_EQ(order.result, OrderResult::NONE);
    for (double v : {order.price.value, order.moving_price.value, order.amount.value, order.filled_amount.value,
                     order.avg_price.value, order.fee.value, order.rpl.value}) {
        EXPECT_TRUE(std::isnan(v));
        EXPECT_FALSE(std::signbit(v));  // a quiet NaN that prints "nan"
    }
    // Positions 0–2 are empty texts, 3–7 are the money fields as "nan", then come zero codes and
    // false flags. created_at is dumped in whole milliseconds: 1700000000001 ms plus 456789 ns
    // prints as 1700000000001.
    EXPECT_EQ(order.dump(),
              R"(["","","","nan","nan","nan","nan","nan",0,0,false,0,0,1700000000001,"nan",false,"nan",false])");
}

// Sets every dumped position to a value other than its default, so any position lost in dump or
// parse shows. The price has more decimals than the dump keeps (27123.456789012 becomes
// "27123.45678901"). The 999 extra microseconds of created_at are dropped (1700000000123).
Order filled_order() {
    Order order;
    order.id = InternalOrderID("o-1");
    order.external_id = ExternalOrderID("x-9");
    order.aux_text = "aux \"quoted\"";
    order.amount = 0.5;
    order.price = 27123.456789012;
    order.filled_amount = 0.5;
    order.avg_price = 27123.5;
    order.fee = -0.01;
    order.result = OrderResult::FILLED;
    order.market_role = MarketRole::TAKER;
    order.reduce_only = true;
    order.side = OrderSide::SELL;
    order.type = OrderType::LIMIT;
    order.created_at = system_clock::time_point(milliseconds(1700000000123) + microseconds(999));
    order.rpl = inf;
    order.placed_by_client = true;
    order.moving_price = -inf;
    order.aux_flag = true;
    return order;
}

// The money texts by position: own form at 3, 5 and 16 ("inf", "-inf"), fixed form with eight
// decimals at 4, 6, 7 and 14 ("Infinity").
constexpr const char* filled_dump =
    R"(["o-1","x-9","aux \"quoted\"","0.50000000","27123.45678901","0.50000000","27123.50000000","-0.01000000",)"
    R"(1,2,true,2,2,1700000000123,"Infinity",true,"-inf",true])";

TEST_F(OrderTest, DumpOfAFilledOrder) {
    EXPECT_EQ(filled_order().dump(), filled_dump);
    auto order = filled_order();
    order.rpl = -inf;
    order.moving_price = inf;
    // amount sits at position 3, which uses the own form, so infinity prints "inf".
    order.amount = inf;
    // 1.5 ms before the epoch; the dump truncates this toward zero, to -1.
    order.created_at = system_clock::time_point(nanoseconds(-1500000));
    // Parsed back as JSON so that single positions can be checked.
    const auto array = json::parse(order.dump());
    EXPECT_EQ(array[3], "inf");
    EXPECT_EQ(array[13], -1);  // truncated toward zero
    EXPECT_EQ(array[14], "Infinity");
    EXPECT_EQ(array[16], "inf");
}

// The byte 0xFF on its own is not UTF-8; nlohmann's dump throws type_error when it meets it in a
// string.
TEST_F(OrderTest, ADumpOfTextThatIsNotUtf8Fails) {
    auto order = filled_order();
    order.aux_text = "\xFF";
    EXPECT_THROW(order.dump(), json::type_error);
}

TEST_F(OrderTest, ParseRoundTrip) {
    // state, note, rejection_reason and updated_at are set before parsing, to show that parse
    // leaves members outside the array alone.
    Order read;
    read.state = OrderState::OPEN;
    read.note = "kept";
    read.rejection_reason = OrderRejectionReason::TIMEOUT;
    const auto updated = read.updated_at;
    // Parse fills the 18 array positions from the golden text; rounding and the millisecond cut
    // happen on the earlier dump, so the values read back dump to the same text.
    read.parse(filled_dump);
    EXPECT_EQ(read.dump(), filled_dump);
    EXPECT_EQ(read.id, "o-1");
    EXPECT_EQ(read.external_id, "x-9");
    EXPECT_DOUBLE_EQ(read.price.value, 27123.45678901);  // rounded to eight decimals on the way
    EXPECT_EQ(read.created_at, system_clock::time_point(milliseconds(1700000000123)));  // whole milliseconds
    EXPECT_TRUE(read.reduce_only);
    EXPECT_TRUE(read.placed_by_client);
    EXPECT_TRUE(read.aux_flag);
    EXPECT_EQ(read.rpl.value, inf);
    EXPECT_EQ(read.moving_price.value, -inf);
    // Fields outside the array are not touched.
    EXPECT_EQ(read.state, OrderState::OPEN);
    EXPECT_EQ(read.note, "kept");
    EXPECT_EQ(read.rejection_reason, OrderRejectionReason::TIMEOUT);
    EXPECT_EQ(read.updated_at, updated);

    // A fresh order's dump, with its empty texts and "nan" money, also survives a parse.
    Order fresh;
    Order again;
    again.parse(fresh.dump());
    EXPECT_EQ(again.dump(), fresh.dump());
}

// A valid array with one position replaced.
std::string with(std::size_t position, const json& value) {
    // Parsed anew for each call, so no two cases share an array.
    auto array = json::parse(filled_dump);
    array[position] = value;
    return array.dump();
}

TEST_F(OrderTest, ParseReadsEachPositionByItsRule) {
    struct Case {
        const char* name;
        std::string text;
        std::function<bool(const Order&)> check;
    };
    // By position: 10 gives true only for the boolean true or the text "1"; false, "0", the number
    // 1 and null give false. Money texts skip leading blanks, ignore trailing text and take "nan",
    // "INFINITY" and "-0". Codes at 9, 11 and 12 drop a fraction (2.9 reads as 2, SELL) and keep
    // values outside their enums. The time at 13 drops its fraction. Elements after 17 are
    // ignored, even an object.
    const std::vector<Case> cases{
        {"reduce_only from \"1\"", with(10, "1"), [](const Order& o) { return o.reduce_only; }},
        {"reduce_only false", with(10, false), [](const Order& o) { return !o.reduce_only; }},
        {"reduce_only from \"0\"", with(10, "0"), [](const Order& o) { return !o.reduce_only; }},
        {"reduce_only from 1", with(10, 1), [](const Order& o) { return !o.reduce_only; }},
        {"reduce_only from null", with(10, nullptr), [](const Order& o) { return !o.reduce_only; }},
        {"price with text after it", with(4, "12.5xyz"), [](const Order& o) { return o.price.value == 12.5; }},
        {"price with leading blanks", with(4, " \t7"), [](const Order& o) { return o.price.value == 7.0; }},
        {"price nan", with(4, "nan"), [](const Order& o) { return std::isnan(o.price.value); }},
        {"amount INFINITY", with(3, "INFINITY"), [](const Order& o) { return o.amount.value == inf; }},
        {"amount negative zero", with(3, "-0"),
         [](const Order& o) { return o.amount.value == 0.0 && std::signbit(o.amount.value); }},
        {"code with a fraction", with(11, 2.9), [](const Order& o) { return o.side == OrderSide::SELL; }},
        {"code outside its table kept", with(9, 77),
         [](const Order& o) { return static_cast<int>(o.market_role) == 77; }},
        {"negative code kept", with(12, -3), [](const Order& o) { return static_cast<int>(o.type) == -3; }},
        {"time with a fraction", with(13, 1700000000123.9),
         [](const Order& o) { return o.created_at == system_clock::time_point(milliseconds(1700000000123)); }},
        {"the last time the clock holds", with(13, 9223372036854),
         [](const Order& o) { return o.created_at == system_clock::time_point(milliseconds(9223372036854)); }},
        {"elements after 17 ignored",
         R"(["a","b","c","1","2","3","4","5",0,0,false,0,0,0,"6",false,"7",false,{"x":1},8])",
         [](const Order& o) { return o.id == "a" && o.moving_price.value == 7.0; }},
    };
    // Each case starts from a fresh order, so only the tested position decides the check.
    for (const auto& c : cases) {
        Order order;
        EXPECT_NO_THROW(order.parse(c.text)) << c.name;
        // The dump is printed on failure to show what was actually read.
        EXPECT_TRUE(c.check(order)) << c.name << ": " << order.dump();
    }
}

TEST_F(OrderTest, BadArraysAreRefusedWholeWithTheirLocation) {
    // 200 nested arrays, which parse refuses as too deep.
    const auto nested = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty array", "[]"},
        {"object", "{}"},
        {"null", "null"},
        {"a number", "5"},
        {"not JSON", "[\"a\","},
        {"comment", "/* c */ " + std::string(filled_dump)},
        {"17 elements",
         [] {
             // Erasing index 17 leaves 17 elements; parse needs 18.
             auto a = json::parse(filled_dump);
             a.erase(17);
             return a.dump();
         }()},
        {"nested too deep", nested},
        {"id a number", with(0, 5)},
        {"external id missing (null)", with(1, nullptr)},
        {"price a number", with(4, 12.5)},
        {"price not a number", with(4, "abc")},
        {"price empty", with(4, "")},
        {"price out of range", with(4, "1e999")},
        {"fee a boolean", with(7, true)},
        {"result a boolean", with(8, true)},
        {"result a text", with(8, "1")},
        {"side out of range", with(11, 2147483648LL)},
        {"type out of range", with(12, -2147483649LL)},
        {"type huge", with(12, 1e300)},
        {"time negative", with(13, -1)},
        {"time negative with a fraction", with(13, -1700000000000.5)},
        {"time past the clock's range", with(13, 9223372036855LL)},
        {"time past 64 bits", with(13, 18446744073709551615ULL)},
        {"time a text", with(13, "1700000000123")},
        {"time a boolean", with(13, false)},
        {"placed_by_client a text", with(15, "1")},
        {"aux_flag a number", with(17, 1)},
        {"moving price missing", with(16, nullptr)},
    };
    // Each case prints its name on failure so the refused kind can be told apart.
    for (const auto& [name, text] : cases) {
        Order order = filled_order();
        // A valid parse first gives the order a known state ("keep" and small numbers) that
        // differs from filled_order, so a partial read of a refused array would show in the dump.
        order.parse(R"(["keep","x","","1","2","3","4","5",0,0,false,0,0,0,"6",false,"7",false])");
        const auto before = order.dump();
        try {
            order.parse(text);
            ADD_FAILURE() << name << " was read";
        } catch (const zelto::exception& e) {
            // The exception carries one trace entry naming the method, and a non-empty message.
            EXPECT_EQ(e.trace, std::vector<std::string>{"zelto::Order::parse()"}) << name;
            EXPECT_FALSE(std::string(e.what()).empty()) << name;
        }
        EXPECT_EQ(order.dump(), before) << name;  // nothing of a refused array is taken
    }
}

TEST_F(OrderTest, SettersMarkTheOrderModified) {
    Order order;
    // Assigned directly, so the loop below can check that setting the same value back still marks
    // the order.
    order.price = 5.0;
    const std::vector<std::pair<const char*, std::function<void(Order&)>>> setters{
        {"the same price", [](Order& o) { o.set_price(o.get_price()); }},
        {"a moving price", [](Order& o) { o.set_moving_price(1.0); }},
        {"a result", [](Order& o) { o.set_result(OrderResult::FILLED); }},
    };
    for (const auto& [name, set] : setters) {
        // The flag is cleared before each setter, so each setter is judged alone.
        order.clear_modified_flag();
        ASSERT_FALSE(order.is_modified());
        set(order);
        EXPECT_TRUE(order.is_modified()) << name;
    }
    // After the loop the last setters' values are readable through the getters.
    EXPECT_EQ(order.get_result(), OrderResult::FILLED);
    EXPECT_EQ(order.get_price().value, 5.0);
}

// Each case starts from a given state with result FILLED, note "previous" and moving price 10.
// Accept moves only SENT to ACCEPTED and keeps the other states. Reject and cancel set both state
// and result and replace the note only with a non-empty one. Reject, cancel and done reset the
// moving price to a NaN without a sign bit. Done reaches DONE even from CANCELLED. Every operation
// marks the order, reads the clock once into updated_at and keeps created_at.
TEST_F(OrderTest, MarkOperations) {
    enum class Op { accept, reject, reject_without_note, cancel, cancel_without_note, done };
    struct Case {
        OrderState start;
        Op op;
        OrderState state;
        OrderResult result;
        std::string note;
        bool moving_price_nan;
    };
    using S = OrderState;
    using R = OrderResult;
    const std::vector<Case> cases{
        {S::SENT, Op::accept, S::ACCEPTED, R::FILLED, "previous", false},
        {S::NEW, Op::accept, S::NEW, R::FILLED, "previous", false},
        {S::OPEN, Op::accept, S::OPEN, R::FILLED, "previous", false},
        {S::DONE, Op::accept, S::DONE, R::FILLED, "previous", false},
        {S::SENT, Op::reject, S::REJECTED, R::REJECTED, "too late", true},
        {S::OPEN, Op::reject_without_note, S::REJECTED, R::REJECTED, "previous", true},
        {S::OPEN, Op::cancel, S::CANCELLED, R::CANCELLED, "by user", true},
        {S::SENT, Op::cancel_without_note, S::CANCELLED, R::CANCELLED, "previous", true},
        {S::OPEN, Op::done, S::DONE, R::FILLED, "previous", true},
        {S::CANCELLED, Op::done, S::DONE, R::FILLED, "previous", true},
    };
    for (const auto& c : cases) {
        Order order;
        order.state = c.start;
        order.result = OrderResult::FILLED;
        order.note = "previous";
        order.moving_price = 10.0;
        order.clear_modified_flag();
        // Construction took the reading counted here, which is why created_at must equal
        // reading(before).
        const int before = readings_;
        switch (c.op) {
            case Op::accept: order.mark_accepted(ExternalOrderID("x-7")); break;
            case Op::reject: order.mark_rejected(OrderRejectionReason::TIMEOUT, "too late"); break;
            case Op::reject_without_note: order.mark_rejected(OrderRejectionReason::MALFORMED, ""); break;
            case Op::cancel:
                order.mark_cancelled(0.25, 99.5, MarketRole::MAKER, 0.01, -2.5, OrderCancellationReason::USER_REQUEST,
                                     "by user");
                break;
            case Op::cancel_without_note:
                order.mark_cancelled(0.0, nan, MarketRole::TAKER, 0.0, 0.0, OrderCancellationReason::UNSPECIFIED, "");
                break;
            case Op::done: order.mark_done(); break;
        }
        // Labels use the enum numbers of the start state and the operation.
        const auto label = std::to_string(static_cast<int>(c.start)) + " / " + std::to_string(static_cast<int>(c.op));
        EXPECT_EQ(order.state, c.state) << label;
        EXPECT_EQ(order.result, c.result) << label;
        EXPECT_EQ(order.note, c.note) << label;
        EXPECT_EQ(std::isnan(order.moving_price.value), c.moving_price_nan) << label;
        EXPECT_FALSE(std::signbit(order.moving_price.value)) << label;
        EXPECT_TRUE(order.is_modified()) << label;
        EXPECT_EQ(readings_, before + 1) << label;  // one reading of the clock per operation
        EXPECT_EQ(order.updated_at, reading(readings_)) << label;
        EXPECT_EQ(order.created_at, reading(before)) << label;
    }
}

TEST_F(OrderTest, MarkOperationsStoreWhatTheyAreGiven) {
    Order accepted;
    accepted.mark_accepted(ExternalOrderID("x-7"));
    EXPECT_EQ(accepted.external_id, "x-7");

    Order rejected;
    // An empty note is stored as given on a fresh order.
    rejected.mark_rejected(OrderRejectionReason::EMERGENCY_MODE, "");
    EXPECT_EQ(rejected.rejection_reason, OrderRejectionReason::EMERGENCY_MODE);
    EXPECT_EQ(rejected.note, "");

    Order cancelled;
    // Every argument lands in its own member, checked one by one below.
    cancelled.mark_cancelled(0.25, 99.5, MarketRole::MAKER_TAKER, 0.01, -2.5,
                             OrderCancellationReason::PARTICIPATE_DO_NOT_INITIATE, "n");
    EXPECT_EQ(cancelled.filled_amount.value, 0.25);
    EXPECT_EQ(cancelled.avg_price.value, 99.5);
    EXPECT_EQ(cancelled.market_role, MarketRole::MAKER_TAKER);
    EXPECT_EQ(cancelled.fee.value, 0.01);
    EXPECT_EQ(cancelled.rpl.value, -2.5);
    EXPECT_EQ(cancelled.cancellation_reason, OrderCancellationReason::PARTICIPATE_DO_NOT_INITIATE);
}

// The report's fill data (filled amount, price, average and moving price, fee, rpl, market role)
// is copied into the stored order, which becomes modified. The clock is not read into updated_at,
// and id, note, state and amount are kept.
TEST_F(OrderTest, UpdateExecData) {
    Order stored;
    stored.id = InternalOrderID("mine");
    stored.note = "kept";
    stored.state = OrderState::OPEN;
    stored.clear_modified_flag();
    const auto updated = stored.updated_at;
    auto report = filled_order();
    report.moving_price = 27000.5;
    stored.update_exec_data(report);
    EXPECT_EQ(stored.filled_amount.value, 0.5);
    EXPECT_EQ(stored.price.value, 27123.456789012);
    EXPECT_EQ(stored.avg_price.value, 27123.5);
    EXPECT_EQ(stored.moving_price.value, 27000.5);
    EXPECT_EQ(stored.fee.value, -0.01);
    EXPECT_EQ(stored.rpl.value, inf);
    EXPECT_EQ(stored.market_role, MarketRole::TAKER);
    EXPECT_TRUE(stored.is_modified());
    EXPECT_EQ(stored.updated_at, updated);
    EXPECT_EQ(stored.id, "mine");
    EXPECT_EQ(stored.note, "kept");
    EXPECT_EQ(stored.state, OrderState::OPEN);
    EXPECT_TRUE(std::isnan(stored.amount.value));  // not execution data
}

// A copy holds the same callback, so calling it through the copy reaches the original's counter.
TEST_F(OrderTest, CopiesCarryTheCallback) {
    int calls = 0;
    Order order;
    order.on_update = [&calls](const std::shared_ptr<Order>&) { ++calls; };
    const Order copy = order;
    // Called with nullptr; the lambda ignores its argument.
    copy.on_update(nullptr);
    EXPECT_EQ(calls, 1);
}

}  // namespace
