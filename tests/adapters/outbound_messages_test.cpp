/*
 * Checks the exact text each outbound adapter message puts on the wire, read by dumping the raw
 * event it holds, and checks which inputs the builders refuse. Every expected text is a topic
 * marker, the ASCII file separator, then a payload whose fields are joined by the unit separator;
 * an order is written as one JSON array instead. A compile-time test asserts that these message
 * types cannot be built from a raw event and carry no topic constant. The refusal test runs each
 * builder inside a try block and compares the thrown exception's text, its one-entry trace and its
 * input text.
 */
#include "adapters/catalogue/outbound_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "adapters/model/blockchain_task.hpp"
#include "adapters/model/order.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/exception.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelto::ipn;
using namespace zelto::ipn::adapters;

// FS ends the topic marker and US joins payload fields, as in "@52964" + FS + "ord-1" + US + "x-9"
// + US + "7kQ2xB9a".
const std::string FS = "\x1C";
const std::string US = "\x1F";
// A default-constructed system_clock time point is the clock's epoch, so an offset from it is the
// millisecond count the texts show: epoch + 1s becomes "1000" in a funding history request.
const auto epoch = std::chrono::system_clock::time_point{};

// Compares the serialised raw event rather than the message object, so every case checks the exact
// bytes that are sent.
std::string wire(const Event& message) { return message.raw_event()->dump(); }

// An order made at a fixed time.
std::shared_ptr<zelto::Order> order_made_at(std::chrono::system_clock::time_point at) {
    // The order takes its creation time from the clock, so the source is pinned only around the
    // construction. The fresh-order case shows this: epoch + 1700000000001ms appears as
    // 1700000000001 in the JSON.
    zelto::clock::set_source([at] { return at; });
    auto order = std::make_shared<zelto::Order>();
    zelto::clock::set_source(nullptr);
    return order;
}

std::shared_ptr<zelto::Order> filled_order() {
    // Every field set here differs from a fresh order's text, so each array position is checked.
    // Fresh fields show "" for ids, "nan" for doubles, 0 for enums and false for flags; here 2.0
    // becomes "2.00000000" and -0.01 becomes "-0.01000000".
    auto order = order_made_at(epoch + 1700000000123ms);
    order->id = zelto::InternalOrderID("ord-1");
    order->external_id = zelto::ExternalOrderID("x-9");
    order->amount = 2.0;
    order->price = 100.5;
    order->filled_amount = 0.5;
    order->avg_price = 100.25;
    order->fee = -0.01;
    order->rpl = 1.5;
    order->side = zelto::OrderSide::SELL;
    order->type = zelto::OrderType::POST_ONLY;
    order->market_role = zelto::MarketRole::MAKER;
    order->result = zelto::OrderResult::FILLED;
    order->reduce_only = true;
    order->placed_by_client = true;
    return order;
}

// The note "not sent" never shows in the expected text: a swap carries only the id, both token
// names and the amount, written with eight decimals.
std::shared_ptr<zelto::blockchain::SwapTaskOnClient> swap_task(double amount) {
    auto task = std::make_shared<zelto::blockchain::SwapTaskOnClient>();
    task->id = zelto::uid("7kQ2xB9a");
    task->token_in = zelto::blockchain::Tokens::WETH;
    task->token_out = zelto::blockchain::Tokens::USDC;
    task->amount = amount;
    task->note = "not sent";
    return task;
}

// The mint text writes both amounts with eight decimals, so 1000.0 becomes "1000.00000000", and
// the bandwidth as a plain integer, "60".
std::shared_ptr<zelto::blockchain::MintTask> mint_task() {
    auto task = std::make_shared<zelto::blockchain::MintTask>();
    task->id = zelto::uid("Z");
    task->token0 = zelto::blockchain::Tokens::USDC;
    task->token1 = zelto::blockchain::Tokens::ETH;
    task->amount0 = 1000.0;
    task->amount1 = 0.125;
    task->bandwidth = 60;
    return task;
}

// A removal carries only the task id and the position id, "abc" US "4711".
std::shared_ptr<zelto::blockchain::RemoveTask> remove_task() {
    auto task = std::make_shared<zelto::blockchain::RemoveTask>();
    task->id = zelto::uid("abc");
    task->position_id = 4711;
    return task;
}

// True when M has a member named topic; it lets the static assertions below prove that the message
// types lack one.
template <typename M>
concept has_topic_constant = requires {
    M::topic;
};

TEST(AdapterOutbound, WireTexts) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // Worked cases: 4294967386 s is past the 32-bit signed limit, so the text saturates at
    // 2147483647, and -5000000000 s saturates at -2147483648. Funding times truncate toward zero,
    // so 1999999us gives 1999 and -1500us gives -1, not -2. An empty cancel id is written as one
    // space. Unit id and leverage print six decimals, amounts print eight, so 0.123456789 rounds
    // to 0.12345679.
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
        {"moving method", wire(Set_MovingMethod(zelto::MovingMethod::MAKER_TICK)), "@40888" + FS + "2"},
        {"moving method: undefined", wire(Set_MovingMethod(zelto::MovingMethod::UNDEFINED)), "@40888" + FS + "0"},
        {"place a fresh order", wire(PlaceOrder(order_made_at(epoch + 1700000000001ms))),
         "@18349" + FS +
             R"(["","","","nan","nan","nan","nan","nan",0,0,false,0,0,1700000000001,"nan",false,"nan",false])"},
        {"place a filled order", wire(PlaceOrder(filled_order())),
         "@18349" + FS +
             R"(["ord-1","x-9","","2.00000000","100.50000000","0.50000000","100.25000000","-0.01000000",1,1,true,)"
             R"(2,3,1700000000123,"1.50000000",true,"nan",false])"},
        {"cancel by both ids",
         wire(CancelOrder(zelto::InternalOrderID("ord-1"), zelto::ExternalOrderID("x-9"), zelto::uid("7kQ2xB9a"))),
         "@52964" + FS + "ord-1" + US + "x-9" + US + "7kQ2xB9a"},
        {"cancel by internal id",
         wire(CancelOrder(zelto::InternalOrderID("ord-1"), zelto::ExternalOrderID(), zelto::uid("7kQ2xB9a"))),
         "@52964" + FS + "ord-1" + US + " " + US + "7kQ2xB9a"},
        {"cancel by external id",
         wire(CancelOrder(zelto::InternalOrderID(), zelto::ExternalOrderID("x-9"), zelto::uid("Q"))),
         "@52964" + FS + " " + US + "x-9" + US + "Q"},
        {"cancel all orders", wire(CancelAllOrders()), "@10064" + FS},
        {"close all positions", wire(CloseAllPositions()), "@10490" + FS},
        {"swap task", wire(BlockchainSwapTask(swap_task(1.5))),
         "@61692" + FS + "7kQ2xB9a" + US + "WETH" + US + "USDC" + US + "1.50000000"},
        {"swap task: amount with the currency's own text", wire(BlockchainSwapTask(swap_task(0.123456789))),
         "@61692" + FS + "7kQ2xB9a" + US + "WETH" + US + "USDC" + US + "0.12345679"},
        {"mint task", wire(BlockchainMintTask(mint_task())),
         "@60287" + FS + "Z" + US + "USDC" + US + "ETH" + US + "1000.00000000" + US + "0.12500000" + US + "60"},
        {"remove task", wire(BlockchainRemoveTask(remove_task())), "@60289" + FS + "abc" + US + "4711"},
        {"funding history", wire(RequestFundingHistory(zelto::uid("7kQ2xB9a"), epoch + 1s, epoch + 2s)),
         "@37501" + FS + "7kQ2xB9a" + US + "1000" + US + "2000"},
        {"funding history: whole milliseconds, truncated",
         wire(RequestFundingHistory(zelto::uid("Z"), epoch + 1999999us, epoch - 1500us)),
         "@37501" + FS + "Z" + US + "1999" + US + "-1"},
        {"funding history: a real range",
         wire(RequestFundingHistory(zelto::uid("abc"), epoch + 1700000000000ms, epoch + 1700086400000ms)),
         "@37501" + FS + "abc" + US + "1700000000000" + US + "1700086400000"},
    };
    // EXPECT rather than ASSERT, so every mismatch is reported with its case name instead of the
    // loop stopping at the first.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(AdapterOutbound, BuiltFromValuesOnlyAndWithoutATopicConstant) {
    // None of these builds if a message can be made from a raw event, so these types can only be
    // built from values. SUCCEED just records the run.
    static_assert(!std::is_constructible_v<Set_CoreID, std::shared_ptr<RawEvent>>);
    static_assert(!std::is_constructible_v<Set_Leverage, std::shared_ptr<RawEvent>>);
    static_assert(!std::is_constructible_v<CancelAllOrders, std::shared_ptr<RawEvent>>);
    static_assert(!std::is_constructible_v<Set_Letter, std::shared_ptr<RawEvent>>);
    static_assert(!has_topic_constant<Set_CoreID>);
    static_assert(!has_topic_constant<CancelAllOrders>);
    static_assert(!has_topic_constant<RequestFundingHistory>);
    // Matches the wire texts above: CloseAllPositions writes nothing after FS, and the funding
    // request writes US-joined fields.
    static_assert(std::is_base_of_v<VoidEvent, CloseAllPositions>);
    static_assert(std::is_base_of_v<StringVectorEvent, RequestFundingHistory>);
    SUCCEED();
}

// Builders refuse what the adapter would read wrongly or what they cannot write: a refusal is a
// zelto::exception naming what was wrong, with the builder's location.
TEST(AdapterOutbound, RefusedRecords) {
    using zelto::ExternalOrderID;
    using zelto::InternalOrderID;
    const zelto::uid request("7kQ2xB9a");
    // Returns a deferred builder, so the throw happens inside the loop's try block. The inner
    // closure copies the ids so it outlives this call.
    const auto cancel = [&](const std::string& internal_id, const std::string& external_id) {
        return [=] { (void)CancelOrder(InternalOrderID(internal_id), ExternalOrderID(external_id), request); };
    };
    // Nulls only one token of an otherwise complete task, so only that token's check can fire.
    const auto swap_without = [](bool token_in) {
        return [=] {
            auto task = swap_task(1.0);
            (token_in ? task->token_in : task->token_out) = nullptr;
            (void)BlockchainSwapTask(task);
        };
    };
    // Same as swap_without, for the mint task's first or second token.
    const auto mint_without = [](bool token0) {
        return [=] {
            auto task = mint_task();
            (token0 ? task->token0 : task->token1) = nullptr;
            (void)BlockchainMintTask(task);
        };
    };

    struct Case {
        const char* name;
        std::function<void()> build;
        std::string message;  // "" when the record is written
        std::string location;
    };
    // The single trace entry each refusal carries: the qualified name of the builder that refused.
    const std::string cancel_at = "zelto::ipn::adapters::CancelOrder::CancelOrder()";
    const std::string swap_at = "zelto::ipn::adapters::BlockchainSwapTask::BlockchainSwapTask()";
    const std::string mint_at = "zelto::ipn::adapters::BlockchainMintTask::BlockchainMintTask()";
    // Space and tab pass in the "plain ids" case. Each of the four separator characters 0x1C to
    // 0x1F is refused in whichever id holds it, even when the other id is empty.
    const std::vector<Case> cases{
        {"plain ids", cancel("ord-1", "x 9\tz"), "", ""},
        {"item separator in the internal id", cancel("ord" + US + "1", ""),
         "Internal order id holds a message separator\r", cancel_at},
        {"record separator in the internal id", cancel("ord\x1E", "x"), "Internal order id holds a message separator\r",
         cancel_at},
        {"group separator in the external id", cancel("ord-1", "\x1Dx"),
         "External order id holds a message separator\r", cancel_at},
        {"file separator in the external id", cancel("", "x" + FS), "External order id holds a message separator\r",
         cancel_at},
        {"no order", [] { (void)PlaceOrder(nullptr); }, "Order is not set",
         "zelto::ipn::adapters::PlaceOrder::PlaceOrder()"},
        {"no swap task", [] { (void)BlockchainSwapTask(nullptr); }, "Task is not set", swap_at},
        {"swap without the token given", swap_without(true), "Token In is not set", swap_at},
        {"swap without the token received", swap_without(false), "Token Out is not set", swap_at},
        {"no mint task", [] { (void)BlockchainMintTask(nullptr); }, "Task is not set", mint_at},
        {"mint without the first token", mint_without(true), "Token0 is not set", mint_at},
        {"mint without the second token", mint_without(false), "Token1 is not set", mint_at},
        {"no remove task", [] { (void)BlockchainRemoveTask(nullptr); }, "Task is not set",
         "zelto::ipn::adapters::BlockchainRemoveTask::BlockchainRemoveTask()"},
    };
    for (const auto& c : cases) {
        try {
            c.build();
            // Reached only when the builder did not throw, which passes only for a case that
            // expects no message.
            EXPECT_EQ(c.message, "") << c.name << ": built";
        } catch (const zelto::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
            // Exactly one location, the builder's own, with nothing added by callers.
            EXPECT_EQ(e.trace, (std::vector<std::string>{c.location})) << c.name;
            // The input text kept in the exception must hold none of the separators, so logging it
            // cannot split a record.
            EXPECT_EQ(e.input_text.find_first_of("\x1C\x1D\x1E\x1F"), std::string::npos) << c.name;
        }
    }

    // An order whose text is not UTF-8 cannot become JSON: the JSON library refuses it.
    auto order = filled_order();
    // An id that is not valid UTF-8; every other field stays valid, so only the JSON encoding can
    // fail.
    order->id = InternalOrderID("\xC3\x28");
    // Any std::exception is accepted because the JSON library's exception type is not checked.
    EXPECT_THROW((void)PlaceOrder(order), std::exception);
}

}  // namespace
