// The order pipeline, one pass at a time against a fake link and a stepped clock: placing and
// validation, sending, the acknowledgement time-out, the adapter's reports, archiving and erasing,
// the callbacks, the exact console lines, and the journal texts read back from a journal in a
// temporary folder.
#include "adapters/order_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/common/exception.hpp"
#include "framework/common/paths.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/journal/journal.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/fake_pipeline_link.hpp"
#include "tests/support/isolated_run.hpp"
#include "tests/support/stepped_clock.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::MarketRole;
using zelto::Order;
using zelto::OrderCancellationReason;
using zelto::OrderRejectionReason;
using zelto::OrderResult;
using zelto::OrderSide;
using zelto::OrderState;
using zelto::OrderType;
using zelto::adapters::OrderPipeline;
using zelto::testing::ConsoleRecorder;
using zelto::testing::FakePipelineLink;
using zelto::testing::SteppedClock;

// A single 0x1C control byte. In a sent message it separates the leading tag from the JSON body,
// as the expected message in the sending test shows.
const std::string FS = "\x1C";
// The prefix of every line the pipeline's automaton writes, both on the console and in the
// journal. Warnings from the adapter's reports carry Broadcast_ prefixes instead.
const std::string P = "[zelto::adapters::Client::run()::orders_automaton] ";
// The stepped clock starts here. The same millisecond count appears in the body of the first sent
// message.
const auto T0 = std::chrono::system_clock::time_point(1700000000000ms);
// Stands for a price that is not set. It must be compared with std::isnan, because NaN never
// equals itself.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Maps a state to its name by the enumerator's integer value, so the list must follow the
// declaration order of OrderState. A value past the list's end prints as its number rather than
// reading out of range.
std::string state_name(OrderState state) {
    static const std::vector<std::string> names{"NONE", "NEW",    "VALIDATED", "SENT", "REJECTED", "ACCEPTED",
                                                "OPEN", "FILLED", "CANCELLED", "DONE", "ARCHIVED"};
    const auto n = static_cast<std::size_t>(state);
    return n < names.size() ? names[n] : std::to_string(n);
}

// An order as the adapter reports it in an order info.
Order info(const std::string& id, OrderResult result) {
    // Every execution field is filled with a distinct non-default value. This lets tests see which
    // fields a report copies onto an order. The external id is the internal id with an "EX-"
    // prefix, so tests can predict it.
    Order o;
    o.id = zelto::InternalOrderID(id);
    o.external_id = zelto::ExternalOrderID("EX-" + id);
    o.type = OrderType::LIMIT;
    o.side = OrderSide::BUY;
    o.amount = 2.0;
    o.price = 100.5;
    o.filled_amount = 2.0;
    o.avg_price = 100.4;
    o.fee = 0.001;
    o.rpl = 0.0;
    o.market_role = MarketRole::MAKER;
    o.result = result;
    return o;
}

// Each test gets a fresh recorder, a clock at T0, a connected fake link and a pipeline with no
// client. The pipeline's timestamps follow this clock: sent_at and updated_at equal the clock's
// times.
class OrderPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The client pointer is null because the pipeline was built with nullptr. Each callback
        // appends "id STATE", so a test can check exactly which states were reported, and how many
        // times.
        orders.hook_on_order_update([this](zelto::adapters::Client* client, const std::shared_ptr<Order>& o) {
            EXPECT_EQ(client, nullptr);
            reported.push_back(o->id + " " + state_name(o->state));
        });
    }

    // The console lines of the order pipeline: its log lines and its warnings.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const auto& line : console.lines())
            if (line.rfind("[zelto::adapters::Client", 0) == 0) result.push_back(line);
        return result;
    }
    // Counts every occurrence of "WARNING" on the console, so the late-report tests can check that
    // each report warns exactly once.
    std::size_t warnings() const { return console.count("WARNING"); }

    // Places a market order and passes once: SENT at the clock's time.
    std::shared_ptr<Order> sent_order(const std::string& id) {
        // The link is connected and the amount is valid, so the single pass validates and sends
        // the order. Its sent_at is therefore the clock's current time.
        orders.place_market_order(zelto::InternalOrderID(id), OrderSide::BUY, 1.0, false);
        orders.pass();
        auto order = orders.get_order(zelto::InternalOrderID(id));
        EXPECT_EQ(order->state, OrderState::SENT);
        return order;
    }

    // Members are built in declaration order. The link and the clock must exist before the
    // pipeline that uses them, and the recorder must exist before anything writes to the console.
    ConsoleRecorder console;
    SteppedClock clock{T0};
    FakePipelineLink link;
    OrderPipeline orders{link, nullptr};
    std::vector<std::string> reported;
};

// ---- Placing ----

TEST_F(OrderPipelineTest, EachPlaceOperationQueuesANewOrderAndSendsNothing) {
    struct Case {
        std::string id;
        std::function<void(OrderPipeline&, const zelto::InternalOrderID&)> place;
        OrderType type;
        double price;  // NaN: not set
    };
    const std::vector<Case> cases{
        {"market", [](OrderPipeline& p, const auto& id) { p.place_market_order(id, OrderSide::SELL, 1.5, true); },
         OrderType::MARKET, NaN},
        {"limit", [](OrderPipeline& p, const auto& id) { p.place_limit_order(id, OrderSide::SELL, 1.5, 99.5, true); },
         OrderType::LIMIT, 99.5},
        {"post only",
         [](OrderPipeline& p, const auto& id) { p.place_post_only_order(id, OrderSide::SELL, 1.5, 99.5, true); },
         OrderType::POST_ONLY, 99.5},
        {"ioc",
         [](OrderPipeline& p, const auto& id) {
             p.place_immediate_or_cancel_order(id, OrderSide::SELL, 1.5, 99.5, true);
         },
         OrderType::IOC, 99.5},
        {"fok",
         [](OrderPipeline& p, const auto& id) { p.place_fill_or_kill_order(id, OrderSide::SELL, 1.5, 99.5, true); },
         OrderType::FOK, 99.5},
    };
    // All cases share the fixture's pipeline under distinct ids, which is why its size at the end
    // equals the number of cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const zelto::InternalOrderID id(c.id);
        c.place(orders, id);
        const auto order = orders.get_order(id);
        ASSERT_NE(order, nullptr);
        EXPECT_EQ(order->state, OrderState::NEW);
        EXPECT_EQ(order->type, c.type);
        EXPECT_EQ(order->side, OrderSide::SELL);
        EXPECT_EQ(order->amount.value, 1.5);
        // A market order carries no price, so its price must be NaN. The other four types must
        // carry exactly the price they were given.
        EXPECT_EQ(std::isnan(order->price.value), std::isnan(c.price));
        if (!std::isnan(c.price)) {
            EXPECT_EQ(order->price.value, c.price);
        }
        EXPECT_TRUE(order->reduce_only);
        EXPECT_TRUE(order->placed_by_client);
        EXPECT_EQ(order->result, OrderResult::NONE);
    }
    EXPECT_EQ(orders.size(), cases.size());
    // Placing only queues the order: nothing is sent and no line is written until a pass runs.
    EXPECT_TRUE(link.sent().empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(orders.get_order(zelto::InternalOrderID("unknown")), nullptr);
}

TEST_F(OrderPipelineTest, AnIdIsTakenUntilItsOrderIsErased) {
    const zelto::InternalOrderID id("D1");
    orders.place_market_order(id, OrderSide::BUY, 1.0, false);
    try {
        orders.place_limit_order(id, OrderSide::SELL, 2.0, 10.0, false);
        ADD_FAILURE() << "a known id was placed again";
    } catch (const zelto::exception& e) {
        // The exact wording is checked, including its grammar, as is the empty trace.
        EXPECT_STREQ(e.what(), "Order with Int.ID \"D1\" is already exists in orders list");
        EXPECT_TRUE(e.trace.empty());
    }
    auto same = std::make_shared<Order>(info("D1", OrderResult::NONE));
    // add_order refuses both a second order under a taken id and a null pointer. Neither attempt
    // changes the count, and the first order keeps its type.
    EXPECT_THROW(orders.add_order(same), zelto::exception);
    std::shared_ptr<Order> none;
    EXPECT_THROW(orders.add_order(none), zelto::exception);
    EXPECT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders.get_order(id)->type, OrderType::MARKET);

    // Rejected in its first pass (the link is down): DONE at T0, ARCHIVED at T0 + 60 s, erased at
    // T0 + 24 h; each limit holds from its very time on.
    link.connected = false;
    // With the link down, validation rejects the order in this pass at T0. It becomes DONE in the
    // same pass, which starts both limits below.
    orders.pass();
    struct Step {
        std::chrono::nanoseconds at;
        bool present;
        OrderState state;
    };
    // Each limit is checked one nanosecond before it and exactly at it. The order is still DONE at
    // 60 s minus 1 ns and ARCHIVED at exactly 60 s; it is still present at 24 h minus 1 ns and
    // erased at exactly 24 h. So both comparisons include the limit.
    const std::vector<Step> steps{
        {60s - 1ns, true, OrderState::DONE},
        {60s, true, OrderState::ARCHIVED},
        {86400s - 1ns, true, OrderState::ARCHIVED},
        {86400s, false, OrderState::NONE},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        clock.set(T0 + s.at);
        orders.pass();
        const auto order = orders.get_order(id);
        ASSERT_EQ(order != nullptr, s.present);
        if (order) {
            EXPECT_EQ(order->state, s.state);
            // While the order is held, in any state, its id stays taken.
            EXPECT_THROW(orders.place_market_order(id, OrderSide::BUY, 1.0, false), zelto::exception);
        }
    }
    // Only DONE and ARCHIVED reach the callback; erasing an order is not reported.
    EXPECT_EQ(reported, (std::vector<std::string>{"D1 DONE", "D1 ARCHIVED"}));
    // After the erase the id is free again, and the new order is a separate one with its own
    // amount.
    orders.place_market_order(id, OrderSide::BUY, 3.0, false);
    EXPECT_EQ(orders.get_order(id)->amount.value, 3.0);
}

// ---- Validation ----

TEST_F(OrderPipelineTest, ValidationRejectsForTheFirstConditionThatHolds) {
    struct Case {
        const char* name;
        // Each setup breaks several conditions at once. The expected reason then shows which check
        // runs first: side, then type, then a zero amount, then a non-finite amount, then
        // emergency mode, then the closed link, and last the inoperative adapter.
        std::function<void(FakePipelineLink&, Order&)> setup;  // on a valid market order and a good link
        OrderRejectionReason reason;
        std::string note;
        std::string line;
    };
    const std::string head = P + "Order \"V1\" is REJECTED with reason ";
    const std::vector<Case> cases{
        {"side and type undefined, link down",
         [](FakePipelineLink& l, Order& o) {
             o.side = OrderSide::UNDEFINED;
             o.type = OrderType::UNDEFINED;
             l.connected = false;
         },
         OrderRejectionReason::MALFORMED, "Order Side is undefined",
         head + "\"malformed\" and note \"Order Side is undefined\""},
        {"type undefined, amount 0",
         [](FakePipelineLink&, Order& o) {
             o.type = OrderType::UNDEFINED;
             o.amount = 0.0;
         },
         OrderRejectionReason::MALFORMED, "Order Type is undefined",
         head + "\"malformed\" and note \"Order Type is undefined\""},
        {"amount 0 in emergency mode",
         [](FakePipelineLink& l, Order& o) {
             o.amount = 0.0;
             l.emergency = true;
         },
         OrderRejectionReason::MALFORMED, "Order Amount is 0", head + "\"malformed\" and note \"Order Amount is 0\""},
        {"amount below the last counted decimal", [](FakePipelineLink&, Order& o) { o.amount = 0.000000004; },
         OrderRejectionReason::MALFORMED, "Order Amount is 0", head + "\"malformed\" and note \"Order Amount is 0\""},
        {"amount not a number", [](FakePipelineLink&, Order& o) { o.amount = NaN; }, OrderRejectionReason::MALFORMED,
         "Order Amount is not a number", head + "\"malformed\" and note \"Order Amount is not a number\""},
        {"amount infinite", [](FakePipelineLink&, Order& o) { o.amount = -std::numeric_limits<double>::infinity(); },
         OrderRejectionReason::MALFORMED, "Order Amount is not a number",
         head + "\"malformed\" and note \"Order Amount is not a number\""},
        {"emergency mode, link down",
         [](FakePipelineLink& l, Order&) {
             l.emergency = true;
             l.connected = false;
         },
         OrderRejectionReason::EMERGENCY_MODE, "", head + "\"emergency mode\""},
        {"link down, adapter inoperative",
         [](FakePipelineLink& l, Order&) {
             l.connected = false;
             l.operative = false;
         },
         OrderRejectionReason::TRANSPORT_ERROR, "Connection to adapter is closed",
         head + "\"transport error\" and note \"Connection to adapter is closed\""},
        {"adapter inoperative", [](FakePipelineLink& l, Order&) { l.operative = false; },
         OrderRejectionReason::TRANSPORT_ERROR, "Adapter is inoperative",
         head + "\"transport error\" and note \"Adapter is inoperative\""},
    };
    // Each case gets its own recorder, link and pipeline, so no case sees another's lines or
    // rejections. The shared clock is never advanced here, so updated_at is T0 each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRecorder out;
        FakePipelineLink fake;
        OrderPipeline pipeline(fake, nullptr);
        std::vector<std::string> seen;
        pipeline.hook_on_order_update([&](auto*, const auto& o) { seen.push_back(state_name(o->state)); });
        pipeline.place_market_order("V1", OrderSide::BUY, 1.0, false);
        auto order = pipeline.get_order("V1");
        // The setup edits the queued order through its shared pointer and the fake link's flags
        // before the first pass, which is where validation runs.
        c.setup(fake, *order);

        pipeline.pass();
        EXPECT_EQ(order->state, OrderState::DONE) << "rejected and done within one pass";
        EXPECT_EQ(order->result, OrderResult::REJECTED);
        EXPECT_EQ(order->rejection_reason, c.reason);
        EXPECT_EQ(order->note, c.note);
        EXPECT_EQ(order->updated_at, T0);
        EXPECT_TRUE(fake.sent().empty());
        EXPECT_EQ(seen, std::vector<std::string>{"DONE"}) << "reported once";
        EXPECT_EQ(out.count(P), 2u) << "the new-order line and the rejected line";
        EXPECT_EQ(out.lines().back(), c.line);
    }
}

// ---- Sending and the acknowledgement time-out ----

TEST_F(OrderPipelineTest, AValidOrderIsSentInItsFirstPassAndReportedOnce) {
    orders.place_limit_order("L1", OrderSide::SELL, 1.5, 64000.5, true);
    orders.pass();
    const auto order = orders.get_order("L1");
    EXPECT_EQ(order->state, OrderState::SENT);
    EXPECT_EQ(order->sent_at, T0);
    // One message: the tag, the separator byte, then a JSON array. It holds the id, amount and
    // price printed with eight decimals, unset numbers as "nan", and the creation time in
    // milliseconds since the epoch.
    EXPECT_EQ(link.sent(),
              std::vector<std::string>{"@18349" + FS +
                                       R"(["L1","","","1.50000000","64000.50000000","nan","nan","nan",0,0,true,2,2,)"
                                       R"(1700000000000,"nan",true,"nan",false])"});
    // A limit order writes two lines: the new-order line, with amounts in eight decimals, and the
    // sending line.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           P + "A new order \"L1\" is processing on adapter B: Type: limit Side: sell Amount: "
                               "1.50000000 NTN Price: 64000.50000000 NTN Reduce Only: YES",
                           P + "Sending order \"L1\" to adapter"}));
    EXPECT_EQ(reported, std::vector<std::string>{"L1 SENT"});

    // Nothing more until the adapter answers or the time runs out.
    clock.advance(30s);
    orders.pass();
    EXPECT_EQ(link.sent().size(), 1u);
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(OrderPipelineTest, ASendThatFailsRejectsTheOrderWithTheFailure) {
    struct Case {
        const char* name;
        std::string id;
        bool refuse;
        std::string note;  // the whole note, or its beginning when it goes on with the JSON library's words
        bool whole;
    };
    const std::vector<Case> cases{
        {"the link refuses", "S1", true,
         "An exception catched while sending the order to adapter: link refused the message", true},
        {"an id that is not UTF-8", "S\xFF", false,
         "An exception catched while sending the order to adapter: [json.exception.type_error.316]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.refuse = c.refuse;
        orders.place_market_order(zelto::InternalOrderID(c.id), OrderSide::BUY, 1.0, false);
        orders.pass();
        const auto order = orders.get_order(zelto::InternalOrderID(c.id));
        // A failed send rejects the order with reason UNSPECIFIED and a note that names the
        // exception. The order is DONE in the same pass.
        EXPECT_EQ(order->state, OrderState::DONE);
        EXPECT_EQ(order->rejection_reason, OrderRejectionReason::UNSPECIFIED);
        if (c.whole) {
            EXPECT_EQ(order->note, c.note);
        } else {
            // Only the start of the note is checked, because the rest is the JSON library's own
            // text.
            EXPECT_EQ(order->note.rfind(c.note, 0), 0u) << order->note;
        }
        EXPECT_TRUE(link.sent().empty());
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"S1 DONE", "S\xFF DONE"}));
    // Each failure writes one rejected line; the two orders share the fixture's console.
    EXPECT_EQ(console.count("is REJECTED with reason \"unspecified\" and note \"An exception catched"), 2u);
}

TEST_F(OrderPipelineTest, AnUnacknowledgedOrderIsRejectedAtSixtySecondsAndDoneInTheSamePass) {
    const auto order = sent_order("M1");
    // One nanosecond before the limit, the order is still waiting.
    clock.set(T0 + 60s - 1ns);
    orders.pass();
    EXPECT_EQ(order->state, OrderState::SENT);
    clock.set(T0 + 60s);
    // At exactly 60 s after sent_at, the pass rejects the order for a time-out and ends it, both
    // at once. updated_at is the time of that pass.
    orders.pass();
    EXPECT_EQ(order->state, OrderState::DONE);
    EXPECT_EQ(order->result, OrderResult::REJECTED);
    EXPECT_EQ(order->rejection_reason, OrderRejectionReason::TIMEOUT);
    EXPECT_EQ(order->note, "There is no ACK to order from adapter");
    EXPECT_EQ(order->updated_at, T0 + 60s);
    EXPECT_EQ(reported, (std::vector<std::string>{"M1 SENT", "M1 DONE"}));
    EXPECT_EQ(
        lines().back(),
        P + "Order \"M1\" is REJECTED with reason \"timeout\" and note \"There is no ACK to order from adapter\"");
    // A timed-out order is never sent again.
    EXPECT_EQ(link.sent().size(), 1u);
}

// ---- The adapter's reports ----

TEST_F(OrderPipelineTest, AnAcceptedOrderBecomesOpen) {
    const auto order = sent_order("M1");
    // The acknowledgement sets the state and the external id as soon as it arrives. It does not
    // wait for a pass.
    orders.on_order_accepted("M1", "EX-7");
    EXPECT_EQ(order->state, OrderState::ACCEPTED);
    EXPECT_EQ(order->external_id, "EX-7");
    clock.advance(60s);  // acknowledged in time: no time-out any more
    // Once acknowledged, the order is not rejected when 60 s pass; instead the next pass opens it.
    orders.pass();
    EXPECT_EQ(order->state, OrderState::OPEN);
    EXPECT_EQ(lines().back(), P + "Order \"M1\" on adapter B is ACCEPTED");
    // ACCEPTED and OPEN are both set before the same callback, so only OPEN is reported.
    EXPECT_EQ(reported, (std::vector<std::string>{"M1 SENT", "M1 OPEN"}));
}

TEST_F(OrderPipelineTest, AnEndReportMakesTheOrderDoneInTheNextPass) {
    struct Case {
        const char* name;
        std::function<void(OrderPipeline&)> report;
        OrderState reported_state;
        OrderResult result;
        std::string line;
    };
    const std::vector<Case> cases{
        {"filled by an order info",
         [](OrderPipeline& p) {
             auto filled = info("M1", OrderResult::FILLED);
             filled.filled_amount = 1.5;
             filled.avg_price = 64001.25;
             filled.fee = 0.0003;
             filled.rpl = -2.5;
             filled.market_role = MarketRole::TAKER;
             p.on_order_info(filled);
         },
         OrderState::FILLED, OrderResult::FILLED,
         P + "Order \"M1\" on adapter B is FILLED: Filled Amount: 1.50000000 NTN AVG Price: 64001.25000000 NTN Fee: "
             "0.00030000 NTN RPL: -2.50000000 NTN Market Role: taker"},
        {"cancelled",
         [](OrderPipeline& p) {
             p.on_order_cancelled("M1", 0.5, 64000.0, MarketRole::MAKER, 0.0001, 0.0,
                                  OrderCancellationReason::USER_REQUEST, "by operator");
         },
         OrderState::CANCELLED, OrderResult::CANCELLED,
         P + "Order \"M1\" is CANCELLED with reason \"user request\" and note \"by operator\""},
        {"rejected by the adapter",
         [](OrderPipeline& p) {
             p.on_order_rejected("M1", OrderRejectionReason::PARTICIPATE_DO_NOT_INITIATE, "would take");
         },
         OrderState::REJECTED, OrderResult::REJECTED,
         P + "Order \"M1\" is REJECTED with reason \"participate do not initiate\" and note \"would take\""},
        {"rejected by an order info: the reason the order had",
         [](OrderPipeline& p) { p.on_order_info(info("M1", OrderResult::REJECTED)); }, OrderState::REJECTED,
         OrderResult::REJECTED, P + "Order \"M1\" is REJECTED with reason \"none\""},
    };
    // Each case has its own pipeline, but all share the fixture's clock, which moves 5 s further
    // per case. The order's end time is therefore compared with clock.now() rather than a fixed
    // value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRecorder out;
        FakePipelineLink fake;
        OrderPipeline pipeline(fake, nullptr);
        int callbacks = 0;
        pipeline.hook_on_order_update([&](auto*, const auto&) { ++callbacks; });
        pipeline.place_market_order("M1", OrderSide::BUY, 1.0, false);
        pipeline.pass();
        pipeline.on_order_accepted("M1", "EX-M1");
        pipeline.pass();
        const auto order = pipeline.get_order("M1");
        ASSERT_EQ(order->state, OrderState::OPEN);

        clock.advance(5s);
        // The report sets the ended state and the result at once; the next pass turns the order
        // DONE at that pass's time.
        c.report(pipeline);
        EXPECT_EQ(order->state, c.reported_state);
        EXPECT_EQ(order->result, c.result);
        pipeline.pass();
        EXPECT_EQ(order->state, OrderState::DONE);
        EXPECT_EQ(order->updated_at, clock.now());
        EXPECT_EQ(out.lines().back(), c.line);
        EXPECT_EQ(callbacks, 3) << "sent, open, done";
        EXPECT_EQ(fake.sent().size(), 1u);
    }
}

TEST_F(OrderPipelineTest, AnOrderInfoForAnUnknownIdAdoptsTheOrder) {
    struct Case {
        std::string id;
        OrderResult result;
        OrderState state;
    };
    const std::vector<Case> cases{
        {"A-open", OrderResult::NONE, OrderState::OPEN},
        {"A-filled", OrderResult::FILLED, OrderState::DONE},
        {"A-cancelled", OrderResult::CANCELLED, OrderState::DONE},
    };
    // Each info for an id the pipeline does not hold creates a new order. An info with no result
    // opens it, while an ended result makes it DONE immediately.
    for (const auto& c : cases) orders.on_order_info(info(c.id, c.result));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto order = orders.get_order(zelto::InternalOrderID(c.id));
        ASSERT_NE(order, nullptr);
        EXPECT_EQ(order->state, c.state);
        EXPECT_EQ(order->result, c.result);
        // The infos leave placed_by_client at its default and set no on_update. An adopted order
        // keeps both as they came.
        EXPECT_FALSE(order->placed_by_client) << "as carried";
        EXPECT_EQ(order->external_id, "EX-" + c.id);
        EXPECT_FALSE(order->on_update);
    }
    EXPECT_TRUE(reported.empty()) << "reported by the next pass";
    orders.pass();
    // Callbacks run in the order of the orders' addresses, not their ids, so the list is sorted
    // before comparing.
    std::vector<std::string> sorted = reported;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"A-cancelled DONE", "A-filled DONE", "A-open OPEN"}));
    EXPECT_TRUE(lines().empty()) << "an adopted order writes nothing";
    EXPECT_TRUE(link.sent().empty());

    // The ended ones are archived 60 s after their adoption; the open one waits for the adapter.
    clock.advance(60s);
    orders.pass();
    EXPECT_EQ(orders.get_order("A-filled")->state, OrderState::ARCHIVED);
    EXPECT_EQ(orders.get_order("A-open")->state, OrderState::OPEN);
    orders.on_order_info(info("A-open", OrderResult::FILLED));
    orders.pass();
    EXPECT_EQ(orders.get_order("A-open")->state, OrderState::DONE);
    // Once an adopted order ends, it writes the same FILLED line as an order the client placed.
    EXPECT_EQ(lines().back().rfind(P + "Order \"A-open\" on adapter B is FILLED:", 0), 0u);
}

TEST_F(OrderPipelineTest, AnOrderInfoForAnOrderThatHasEndedTakesOnlyTheExecutionData) {
    orders.on_order_info(info("E1", OrderResult::CANCELLED));
    orders.pass();
    const auto order = orders.get_order("E1");
    const auto ended_at = order->updated_at;
    clock.advance(10s);
    auto later = info("E1", OrderResult::FILLED);
    later.filled_amount = 1.25;
    // The order ended by its own report rather than by a time-out. A later info copies only the
    // execution fields: state, result and end time stay, and unlike the timed-out case below,
    // nothing is warned.
    orders.on_order_info(later);
    EXPECT_EQ(order->state, OrderState::DONE);
    EXPECT_EQ(order->result, OrderResult::CANCELLED);
    EXPECT_EQ(order->filled_amount.value, 1.25);
    EXPECT_EQ(order->updated_at, ended_at);
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(OrderPipelineTest, OrderGonePrunesOnlyTheActiveList) {
    auto first = std::make_shared<Order>(info("G1", OrderResult::NONE));
    auto second = std::make_shared<Order>(info("G2", OrderResult::NONE));
    {
        // Each view lives in its own block and ends before the next call on the pipeline.
        const auto view = orders.active_orders();
        view.object->push_back(first);
        view.object->push_back(second);
        // The same order is pushed twice, and both copies must go.
        view.object->push_back(first);
    }
    // The order is also added to the pipeline, because a report for an id the pipeline does not
    // hold changes nothing.
    orders.add_order(first);
    orders.on_order_gone(info("G1", OrderResult::FILLED));
    {
        // on_order_gone removed every active entry with G1's id and kept G2. The order itself
        // stays in the pipeline.
        const auto view = orders.active_orders();
        ASSERT_EQ(view.object->size(), 1u);
        EXPECT_EQ(view.object->front(), second);
    }
    EXPECT_EQ(orders.get_order("G1"), first);
}

// ---- Reports that are unknown, repeated or late ----

TEST_F(OrderPipelineTest, ReportsForUnknownIdsChangeNothing) {
    const auto order = sent_order("K1");
    orders.on_order_accepted("nope", "EX");
    orders.on_order_rejected("nope", OrderRejectionReason::UNSPECIFIED, "x");
    orders.on_order_cancelled("nope", 1.0, 1.0, MarketRole::MAKER, 0.0, 0.0, OrderCancellationReason::UNSPECIFIED, "x");
    orders.on_order_gone(info("nope", OrderResult::FILLED));
    orders.pass();
    EXPECT_EQ(orders.size(), 1u);
    EXPECT_EQ(order->state, OrderState::SENT);
    // Still only the new-order and sending lines: the unknown ids wrote nothing and warned
    // nothing.
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(OrderPipelineTest, LateAndRepeatedReportsChangeNothingThatHasEndedAndAreReportedOnceEach) {
    const auto order = sent_order("T1");
    clock.advance(60s);
    orders.pass();  // rejected for want of an acknowledgement
    ASSERT_EQ(order->state, OrderState::DONE);
    const auto ended_at = order->updated_at;
    reported.clear();
    // Each late report arrives one second after the end, so a change to updated_at would show.
    clock.advance(1s);

    struct Case {
        const char* name;
        std::function<void()> report;
        std::string warning;  // "" for none
    };
    const std::string who = "Order \"T1\" on adapter B ";
    // The cases run in order on the same order: the acknowledgement comes first, so its external
    // id is still present when the checks after the loop run.
    const std::vector<Case> cases{
        {"a late acknowledgement", [&] { orders.on_order_accepted("T1", "EX-late"); },
         "[zelto::adapters::Client::Broadcast_OrderAccepted] " + who +
             "is ACCEPTED by the adapter after its acknowledgement time-out; its result stays REJECTED"},
        {"a late fill",
         [&] {
             auto filled = info("T1", OrderResult::FILLED);
             filled.filled_amount = 1.0;
             orders.on_order_info(filled);
         },
         "[zelto::adapters::Client::Broadcast_OrderInfo] " + who +
             "is reported with the result FILLED after its acknowledgement time-out; only its execution data is "
             "taken"},
        {"a late cancellation",
         [&] {
             orders.on_order_cancelled("T1", 1.0, 1.0, MarketRole::MAKER, 0.0, 0.0,
                                       OrderCancellationReason::USER_REQUEST, "late");
         },
         "[zelto::adapters::Client::Broadcast_OrderCancelled] " + who +
             "is reported CANCELLED after it ended as REJECTED; the report is ignored"},
        {"a rejection repeated", [&] { orders.on_order_rejected("T1", OrderRejectionReason::UNSPECIFIED, "again"); },
         "[zelto::adapters::Client::Broadcast_OrderRejected] " + who +
             "is reported REJECTED after it ended as REJECTED; the report is ignored"},
        {"an earlier report with no result, arriving last",
         [&] {
             auto open = info("T1", OrderResult::NONE);
             open.filled_amount = 0.0;
             orders.on_order_info(open);
         },
         "[zelto::adapters::Client::Broadcast_OrderInfo] " + who +
             "is reported with no result after it ended as REJECTED; the report is ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto warned = warnings();
        c.report();
        EXPECT_EQ(order->state, OrderState::DONE);
        EXPECT_EQ(order->result, OrderResult::REJECTED);
        EXPECT_EQ(order->rejection_reason, OrderRejectionReason::TIMEOUT);
        EXPECT_EQ(order->note, "There is no ACK to order from adapter");
        // Each late report warns exactly once, and its warning is the last console line.
        EXPECT_EQ(warnings(), warned + 1);
        EXPECT_EQ(lines().back(), c.warning);
    }
    EXPECT_EQ(order->external_id, "EX-late") << "the acknowledgement's id is kept";
    EXPECT_EQ(order->filled_amount.value, 1.0) << "the fill's execution data is kept";
    // Of the late reports, the acknowledgement alone moves updated_at, so the order counts as
    // changed in the next pass.
    EXPECT_NE(order->updated_at, ended_at) << "the acknowledgement marks the order";
    orders.pass();
    // Five reports, but only one callback, in the next pass, because the acknowledgement marked
    // the order as changed.
    EXPECT_EQ(reported, std::vector<std::string>{"T1 DONE"}) << "the order changed: reported once";
    EXPECT_EQ(link.sent().size(), 1u) << "never sent again";
}

TEST_F(OrderPipelineTest, ARepeatedCancellationOfACancelledOrderIsIgnored) {
    const auto order = sent_order("C1");
    orders.on_order_accepted("C1", "EX-C1");
    orders.on_order_cancelled("C1", 0.0, NaN, MarketRole::UNDEFINED, 0.0, 0.0, OrderCancellationReason::USER_REQUEST,
                              "");
    // The cancellation came before any pass, so this pass takes the order from CANCELLED straight
    // to DONE.
    orders.pass();
    ASSERT_EQ(order->state, OrderState::DONE);
    const auto ended_at = order->updated_at;
    const auto cancelled_lines = console.count("is CANCELLED with reason");
    reported.clear();
    clock.advance(1s);

    orders.on_order_cancelled("C1", 0.0, NaN, MarketRole::UNDEFINED, 0.0, 0.0, OrderCancellationReason::USER_REQUEST,
                              "");
    orders.on_order_accepted("C1", "EX-C1");  // a repeated acknowledgement only marks the order
    orders.pass();
    EXPECT_EQ(order->state, OrderState::DONE);
    EXPECT_EQ(console.count("is CANCELLED with reason"), cancelled_lines) << "no second cancelled line";
    // Only the repeated cancellation warns. The repeated acknowledgement is silent, unlike a late
    // acknowledgement after a time-out.
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(reported, std::vector<std::string>{"C1 DONE"}) << "the acknowledgement marked it";
    EXPECT_NE(order->updated_at, ended_at);
}

// ---- Finding orders by id, and the bound on adoption ----

TEST_F(OrderPipelineTest, EveryOrderIsFoundByItsIdThroughItsLifeAndForgottenWhenErased) {
    // Many orders beside the ones followed, so that a lookup that mixed ids up would show.
    constexpr int FILLERS = 500;
    // 500 adopted orders, none of them ended, so none of them is ever archived or erased.
    for (int i = 0; i < FILLERS; ++i) orders.on_order_info(info("F" + std::to_string(i), OrderResult::NONE));

    // Each followed order ends at T0 in its own way; "kept" never ends.
    struct Case {
        std::string id;
        std::function<void(OrderPipeline&, const zelto::InternalOrderID&)> start;  // the order enters
        std::function<void(OrderPipeline&, const zelto::InternalOrderID&)> end;    // the adapter's report
    };
    const auto place = [](OrderPipeline& p, const zelto::InternalOrderID& id) {
        p.place_market_order(id, OrderSide::BUY, 1.0, false);
    };
    const auto adopt = [](OrderPipeline& p, const zelto::InternalOrderID& id) {
        p.on_order_info(info(id, OrderResult::NONE));
    };
    const auto fill = [](OrderPipeline& p, const zelto::InternalOrderID& id) {
        p.on_order_info(info(id, OrderResult::FILLED));
    };
    const std::vector<Case> cases{
        {"own-filled", place, fill},
        {"own-cancelled", place,
         [](OrderPipeline& p, const auto& id) {
             p.on_order_cancelled(id, 0.5, 100.0, MarketRole::TAKER, 0.0, 0.0, OrderCancellationReason::USER_REQUEST,
                                  "");
         }},
        {"own-rejected", place,
         [](OrderPipeline& p, const auto& id) { p.on_order_rejected(id, OrderRejectionReason::UNSPECIFIED, "no"); }},
        {"adopted-filled", adopt, fill},
        {"adopted-ended", [](OrderPipeline& p, const auto& id) { p.on_order_info(info(id, OrderResult::CANCELLED)); },
         nullptr},
        {"added",
         [](OrderPipeline& p, const auto& id) {
             auto order = std::make_shared<Order>(info(id, OrderResult::NONE));
             p.add_order(order);
         },
         nullptr},
        {"kept", adopt, nullptr},
    };
    // The first pointer found for each id. Later lookups must return this same object, not just an
    // object with the same id.
    std::map<std::string, std::shared_ptr<Order>> first_found;
    const auto expect_found = [&](const std::string& where) {
        SCOPED_TRACE(where);
        for (const auto& c : cases) {
            const auto order = orders.get_order(zelto::InternalOrderID(c.id));
            ASSERT_NE(order, nullptr) << c.id;
            EXPECT_EQ(order->id, c.id);
            EXPECT_EQ(order, first_found.at(c.id)) << c.id;
        }
        // Samples every 97th filler, 0, 97, … 485, so lookups of other orders are checked too.
        for (int i = 0; i < FILLERS; i += 97)
            EXPECT_EQ(orders.get_order(zelto::InternalOrderID("F" + std::to_string(i)))->id, "F" + std::to_string(i));
    };
    for (const auto& c : cases) {
        c.start(orders, zelto::InternalOrderID(c.id));
        first_found[c.id] = orders.get_order(zelto::InternalOrderID(c.id));
    }
    expect_found("entered");
    // The three placed orders are sent; the adopted and added ones have nothing to send.
    orders.pass();  // the placed ones are sent
    for (const auto& c : cases) {
        // Only the placed orders are acknowledged, which opens them in the next pass.
        if (c.id.rfind("own-", 0) == 0)
            orders.on_order_accepted(zelto::InternalOrderID(c.id), zelto::ExternalOrderID("EX-" + c.id));
    }
    orders.pass();
    expect_found("acknowledged");
    for (const auto& c : cases) {
        if (c.end) c.end(orders, zelto::InternalOrderID(c.id));
    }
    // On an order that is already filled, on_order_gone only prunes the active list; the order is
    // still found.
    orders.on_order_gone(info("own-filled", OrderResult::FILLED));
    orders.pass();
    expect_found("ended and gone");
    // 500 fillers plus 7 followed orders: nothing is removed before its time.
    EXPECT_EQ(orders.size(), FILLERS + cases.size());

    // Archived at T0 + 60 s, still found; erased at T0 + 24 h, then unknown and free to be used again.
    clock.set(T0 + 60s);
    orders.pass();
    EXPECT_EQ(orders.get_order("own-filled")->state, OrderState::ARCHIVED);
    expect_found("archived");
    clock.set(T0 + 86400s);
    orders.pass();
    const std::vector<std::string> erased{"own-filled", "own-cancelled", "own-rejected", "adopted-filled",
                                          "adopted-ended"};
    for (const auto& id : erased) {
        SCOPED_TRACE(id);
        EXPECT_EQ(orders.get_order(zelto::InternalOrderID(id)), nullptr);
        EXPECT_FALSE(orders.has_order(zelto::InternalOrderID(id)));
        // An acknowledgement for an erased id is treated like one for an unknown id.
        orders.on_order_accepted(zelto::InternalOrderID(id), "late");  // unknown now: changes nothing
    }
    EXPECT_EQ(orders.size(), FILLERS + 2u) << "\"added\" and \"kept\" never ended";
    EXPECT_EQ(orders.get_order("kept"), first_found.at("kept"));
    EXPECT_EQ(orders.get_order("added"), first_found.at("added"));
    EXPECT_EQ(orders.get_order("F499")->id, "F499");

    // Both freed ids are used again, once by placing and once by adoption. A new object replaces
    // the old one, and the adopted id is taken again, so placing under it throws. That gives 502
    // held orders plus these 2.
    orders.place_market_order("own-filled", OrderSide::SELL, 4.0, false);
    orders.on_order_info(info("adopted-filled", OrderResult::NONE));
    EXPECT_EQ(orders.get_order("own-filled")->amount.value, 4.0);
    EXPECT_NE(orders.get_order("own-filled"), first_found.at("own-filled"));
    EXPECT_EQ(orders.get_order("adopted-filled")->state, OrderState::OPEN);
    EXPECT_THROW(orders.place_market_order("adopted-filled", OrderSide::BUY, 1.0, false), zelto::exception);
    EXPECT_EQ(orders.size(), FILLERS + 4u);
}

TEST_F(OrderPipelineTest, AdoptionStopsAtTheBoundAndResumesWhenOrdersAreErased) {
    // The bound applies to adoption only. A1 and A2 fill it, so A3 is refused and is not held.
    orders.set_max_orders(2);
    orders.on_order_info(info("A1", OrderResult::FILLED));
    orders.on_order_info(info("A2", OrderResult::NONE));
    orders.on_order_info(info("A3", OrderResult::NONE));
    EXPECT_EQ(orders.get_order("A3"), nullptr);
    EXPECT_EQ(orders.size(), 2u);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"[zelto::adapters::Client::Broadcast_OrderInfo] Order \"A3\" on adapter "
                                       "B is not adopted: the client holds 2 orders and adopts none beyond 2"});

    // The client's own orders are taken beyond the bound, and reports on held orders still count.
    orders.place_market_order("O1", OrderSide::BUY, 1.0, false);
    auto added = std::make_shared<Order>(info("O2", OrderResult::NONE));
    orders.add_order(added);
    // The client's own orders go past the bound: 2 adopted plus O1 and O2.
    EXPECT_EQ(orders.size(), 4u);
    orders.pass();
    EXPECT_EQ(orders.get_order("O1")->state, OrderState::SENT);
    clock.set(T0 + 10s);
    // A report on an order already held is taken even while the bound is full. A2 ends at T0 + 10
    // s.
    orders.on_order_info(info("A2", OrderResult::FILLED));
    orders.pass();
    EXPECT_EQ(orders.get_order("A2")->state, OrderState::DONE);

    // A1 is erased 24 h after it ended: room for one adoption again.
    clock.set(T0 + 60s);
    orders.pass();
    clock.set(T0 + 86400s);
    orders.pass();
    EXPECT_EQ(orders.get_order("A1"), nullptr);
    EXPECT_EQ(orders.size(), 3u) << "A2 ended later; O1 and O2 are the client's";
    // With 3 held and a bound of 4, A3 fits and A4 does not. That makes the second refusal line.
    orders.set_max_orders(4);
    orders.on_order_info(info("A3", OrderResult::NONE));
    orders.on_order_info(info("A4", OrderResult::NONE));
    EXPECT_NE(orders.get_order("A3"), nullptr);
    EXPECT_EQ(orders.get_order("A4"), nullptr);
    EXPECT_EQ(console.count("is not adopted"), 2u);
    // O1 was sent at T0 and timed out at the pass at 60 s. The 24 h pass archives it, but it is
    // not yet erased.
    EXPECT_EQ(orders.get_order("O1")->state, OrderState::ARCHIVED) << "rejected for want of an acknowledgement at 60 s";
    EXPECT_EQ(orders.get_order("O2"), added);
}

// With the system clock: the throttle's summary falls due a second after the first refusal.
TEST(OrderPipelineBound, AFloodOfRefusedAdoptionsIsWarnedAFewTimesAndSummarised) {
    ConsoleRecorder console;
    FakePipelineLink link;
    // Lines from this pipeline name adapter D, which tells them apart from the fixture tests'
    // adapter B.
    link.set_letter("D");
    OrderPipeline orders{link, nullptr};
    orders.set_max_orders(3);
    orders.place_market_order("own-1", OrderSide::BUY, 1.0, false);
    orders.on_order_info(info("a-1", OrderResult::NONE));
    orders.on_order_info(info("a-2", OrderResult::NONE));
    constexpr int REFUSED = 40;
    // a-1 and a-2 fill the bound with own-1, so all 40 later infos are refused.
    for (int i = 3; i < 3 + REFUSED; ++i) orders.on_order_info(info("a-" + std::to_string(i), OrderResult::NONE));
    for (int i = 2; i <= 6; ++i)
        orders.place_market_order(zelto::InternalOrderID("own-" + std::to_string(i)), OrderSide::BUY, 1.0, false);

    // The throttle shows only its per-second number of refusal lines; the first shown is a-3's.
    constexpr auto shown = zelto::commons::report_throttle::default_per_second;
    EXPECT_EQ(console.count("is not adopted"), shown);
    EXPECT_EQ(console.count("Order \"a-3\" on adapter D is not adopted"), 1u);
    // The summary counts the hidden refusals, 40 minus those shown. It comes a second later, so
    // the test waits for it on the real clock.
    EXPECT_TRUE(console.wait_for("[orders not adopted from " + link.peer() + "] " + std::to_string(REFUSED - shown) +
                                 " more reports in the last second were not shown"));
    // 3 held orders plus own-2 to own-6: the bound never limits the client's own orders.
    EXPECT_EQ(orders.size(), 8u) << "three held, then every order of the client's own";
    for (int i = 1; i <= 6; ++i)
        EXPECT_NE(orders.get_order(zelto::InternalOrderID("own-" + std::to_string(i))), nullptr) << i;
    EXPECT_EQ(orders.get_order("a-3"), nullptr);
}

// ---- Callbacks ----

TEST_F(OrderPipelineTest, EachChangedOrderIsCalledBackOnceInTheOrderOfItsAddress) {
    std::vector<std::string> calls;
    for (const char* id : {"O1", "O2", "O3"}) {
        orders.place_market_order(id, OrderSide::BUY, 1.0, false);
        // The lambda captures calls by reference. It is only called during this test's passes,
        // while calls still exists.
        orders.get_order(id)->on_update = [&](const std::shared_ptr<Order>& o) { calls.push_back("own " + o->id); };
    }
    orders.hook_on_order_update([&](auto*, const std::shared_ptr<Order>& o) { calls.push_back("hook " + o->id); });
    // One pass takes each order through several states, but each changed order gets one call, its
    // own callback first and then the hook.
    orders.pass();  // NEW, VALIDATED, SENT and modified: several changes each, one call each

    std::vector<std::shared_ptr<Order>> by_address{orders.get_order("O1"), orders.get_order("O2"),
                                                   orders.get_order("O3")};
    // Sorting shared pointers orders them by the address of the order they point to, the same
    // order the pass uses.
    std::sort(by_address.begin(), by_address.end());
    std::vector<std::string> expected;
    for (const auto& o : by_address) {
        expected.push_back("own " + o->id);
        expected.push_back("hook " + o->id);
    }
    EXPECT_EQ(calls, expected);
}

TEST_F(OrderPipelineTest, AThrowingCallbackIsReportedAndTheOtherCallbacksStillRun) {
    orders.place_market_order("X1", OrderSide::BUY, 1.0, false);
    orders.place_market_order("X2", OrderSide::BUY, 1.0, false);
    // One callback throws a standard exception and the other throws an int, which has no message
    // and is reported as an unknown exception.
    orders.get_order("X1")->on_update = [](const auto&) { throw std::runtime_error("callback failed"); };
    orders.get_order("X2")->on_update = [](const auto&) { throw 42; };
    orders.hook_on_order_update([](auto*, const auto&) { throw std::logic_error("hook failed"); });
    orders.pass();
    // Both orders still reach the fixture's hook even though the other hook throws on each of
    // them.
    EXPECT_EQ(reported.size(), 2u) << "the hook after the throwing one";
    EXPECT_EQ(console.count("callback failed"), 1u);
    EXPECT_EQ(console.count("Unknown exception"), 1u);
    // The throwing hook runs once per order, so it is reported twice.
    EXPECT_EQ(console.count("hook failed"), 2u);
    // Each of the four throws is reported with the automaton's name on a line of its own.
    EXPECT_EQ(console.count("zelto::adapters::Client::run()::orders_automaton\n"), 4u);
    // A throwing callback does not stop sending: both orders went out.
    EXPECT_EQ(link.sent().size(), 2u);
}

TEST_F(OrderPipelineTest, ACallbackMayPlaceAnOrderAndQueryThePipeline) {
    orders.hook_on_order_update([&](auto*, const std::shared_ptr<Order>& o) {
        if (o->id == "P1" && o->state == OrderState::SENT) {
            EXPECT_TRUE(orders.has_order("P1"));
            // The pipeline may be queried and given new orders from inside a callback. An order
            // placed there waits for the next pass.
            orders.place_market_order("P2", OrderSide::SELL, 1.0, false);
        }
    });
    orders.place_market_order("P1", OrderSide::BUY, 1.0, false);
    orders.pass();
    // The pass that sent P1 did not go on to process P2.
    EXPECT_EQ(orders.get_order("P2")->state, OrderState::NEW);
    orders.pass();
    EXPECT_EQ(orders.get_order("P2")->state, OrderState::SENT);
    EXPECT_EQ(link.sent().size(), 2u);
}

// ---- The journal ----

// The process has one journal: it is initialised in a child process of its own, so that the records
// it echoes on the console reach no other test.
void order_journal_texts() {
    ConsoleRecorder console;
    // Kept to the end of the process (which ends without destructors): the journal's thread reads it.
    static SteppedClock clock(T0);
    FakePipelineLink link;
    OrderPipeline orders{link, nullptr};
    zelto::testing::TempDeployment folder(zelto::testing::TempDeployment::Options::bare());
    ::setenv("ZELTO_LOG_DIR", (folder.folder() / "logs").c_str(), 1);
    ASSERT_EQ(zelto::paths::load_environment_overrides(), "");
    ASSERT_TRUE(zelto::journal::initialize(folder.folder() / "orders.db", zelto::application::DASHBOARD, "test"));

    orders.place_limit_order("J1", OrderSide::BUY, 2.0, 100.5, false);
    orders.pass();
    orders.on_order_accepted("J1", "EX-J1");
    orders.pass();
    orders.on_order_info(info("J1", OrderResult::FILLED));
    orders.pass();
    link.connected = false;
    orders.place_market_order("J2", OrderSide::SELL, 1.0, true);
    orders.pass();
    link.connected = true;
    orders.place_market_order("J3", OrderSide::SELL, 1.0, true);
    orders.pass();
    orders.on_order_cancelled("J3", 0.0, NaN, MarketRole::UNDEFINED, 0.0, 0.0, OrderCancellationReason::USER_REQUEST,
                              "");
    orders.pass();
    // Records are queued, so the queue is flushed before reading the page back.
    zelto::journal::flush_queue();

    // Reads up to 100 verbose general records from an hour before T0 to an hour after it. Every
    // pass here ran at T0.
    const auto page = zelto::journal::get_journal_page(0, 100, T0 - 1h, T0 + 1h, {zelto::JournalRecordType::VERBOSE},
                                                       {zelto::JournalRecordTopic::GENERAL}, "");
    std::vector<std::string> texts;
    for (const auto& record : page) {
        texts.push_back(record.message);
        // The pipeline writes its records with no routine or instance.
        EXPECT_EQ(record.routine_id, zelto::uid(0UL));
        EXPECT_EQ(record.instance_id, "");
    }
    // The journal keeps the markup that the console lines lack: fields as [=name|value=], the
    // adapter as [%B%], ACCEPTED and FILLED in {+ +}, REJECTED and CANCELLED in {- -}. J2,
    // rejected with the link down, has no sending record.
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  P + "A new order [=Int.ID|J1=] is processing on adapter [%B%][=Type|limit=][=Side|buy=]"
                      "[=Amount|2.00000000 NTN=][=Price|100.50000000 NTN=][=Reduce Only|NO=]",
                  P + "Sending order [=Int.ID|J1=] to adapter",
                  P + "Order [=Int.ID|J1=] on adapter [%B%] is {+ACCEPTED+}",
                  P + "Order [=Int.ID|J1=] on adapter [%B%] is {+FILLED+}[=Filled Amount|2.00000000 NTN=]"
                      "[=AVG Price|100.40000000 NTN=][=Fee|0.00100000 NTN=][=RPL|0.00000000 NTN=][=Market Role|maker=]",
                  P + "A new order [=Int.ID|J2=] is processing on adapter [%B%][=Type|market=][=Side|sell=]"
                      "[=Amount|1.00000000 NTN=][=Price|nan NTN=][=Reduce Only|YES=]",
                  P + "Order [=Int.ID|J2=] on adapter [%B%] is {-REJECTED-} with [=Reason|transport error=] and "
                      "[=Note|Connection to adapter is closed=]",
                  P + "A new order [=Int.ID|J3=] is processing on adapter [%B%][=Type|market=][=Side|sell=]"
                      "[=Amount|1.00000000 NTN=][=Price|nan NTN=][=Reduce Only|YES=]",
                  P + "Sending order [=Int.ID|J3=] to adapter",
                  P + "Order [=Int.ID|J3=] on adapter [%B%] is {-CANCELLED-} with [=Reason|user request=]",
              }));
}

TEST(OrderJournal, TextsAreStoredAsWritten) { zelto::testing::run_isolated(order_journal_texts); }

}  // namespace
