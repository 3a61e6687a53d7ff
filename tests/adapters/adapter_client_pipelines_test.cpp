// The adapter client's pipelines end to end, against an adapter stand-in over a real link and the
// client's own worker thread: an order placed, accepted and filled; a swap sent and succeeded; an
// adopted order followed to ARCHIVED and erased; the order commands' wire texts; task callbacks that
// request further tasks from the worker and from the In Queue thread; stops and starts from the
// worker's callbacks; a worker that makes no pass while nothing is due, however long the clock runs
// and whatever the adapter streams, and passes at once for an order and at its time-out.
#include "adapters/adapter_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/common/exception.hpp"
#include "framework/ipn/link_pool.hpp"
#include "framework/journal/journal.hpp"
#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/stepped_clock.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::OrderResult;
using zelto::OrderSide;
using zelto::OrderState;
using zelto::adapters::Client;
using zelto::blockchain::MintTask;
using zelto::blockchain::RemoveTask;
using zelto::blockchain::SwapTask;
using zelto::blockchain::TaskResult;
using zelto::blockchain::TaskState;
using zelto::blockchain::Tokens;

const std::string FS = "\x1C";
const std::string US = "\x1F";
const auto T0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));

// A dashboard's client of adapter A, linked and the adapter operative.
std::unique_ptr<Client> operative_client(AdapterStandIn& adapter) {
    auto client =
        std::make_unique<Client>(zelto::application::DASHBOARD, adapter.address(), adapter.port(),
                                 std::make_shared<zelto::InstanceConfiguration>(), zelto::Letter::A, -1.0, "", "");
    return client;
}

// Runs the client and has the adapter report itself operative. Fails the test when it does not come.
void make_operative(Client& client, AdapterStandIn& adapter) {
    client.run();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    ASSERT_TRUE(adapter.wait_for_open(1));  // so that the stand-in publishes to this link
    adapter.publish(30595, "1");
    ASSERT_TRUE(wait_until([&] { return client.is_operative(); }));
}

// The texts the adapter received on `topic`.
std::vector<std::string> received_on(const AdapterStandIn& adapter, int topic) {
    std::vector<std::string> texts;
    const std::string head = "@" + std::to_string(topic) + FS;
    for (const auto& text : adapter.received_texts())
        if (text.rfind(head, 0) == 0) texts.push_back(text);
    return texts;
}

// The first item of a task message: the task's id.
std::string task_id_of(const std::string& text) {
    const auto from = text.find(FS) + 1;
    return text.substr(from, text.find(US, from) - from);
}

std::string finished_report(const std::string& id, const std::string& kind_fields) {
    return R"({"id":")" + id + R"(","state":7,)" + kind_fields + R"(,"result":1,"fail_reason":0,"note":""})";
}

TEST(AdapterClientOrders, AnOrderIsPlacedAcceptedAndFilled) {
    SteppedClock clock(T0);
    ConsoleRecorder console;
    AdapterStandIn adapter;
    auto client = operative_client(adapter);
    std::atomic<int> updates{0};
    client->hook_on_order_update([&](Client* c, const std::shared_ptr<zelto::Order>& order) {
        EXPECT_EQ(c, client.get());
        EXPECT_EQ(order->id, "E2E-1");
        ++updates;
    });
    ASSERT_NO_FATAL_FAILURE(make_operative(*client, adapter));

    client->place_limit_order("E2E-1", OrderSide::BUY, 2.0, 100.5, false);
    const std::string place = "@18349" + FS +
                              R"(["E2E-1","","","2.00000000","100.50000000","nan","nan","nan",0,0,false,1,2,)"
                              R"(1700000000000,"nan",true,"nan",false])";
    ASSERT_TRUE(adapter.wait_for_text(place).has_value());
    ASSERT_TRUE(
        console.wait_for("[zelto::adapters::Client::run()::orders_automaton] Sending order \"E2E-1\" to adapter"));

    adapter.publish(62909, "E2E-1" + US + "EX-1");  // accepted
    ASSERT_TRUE(
        console.wait_for("[zelto::adapters::Client::run()::orders_automaton] Order \"E2E-1\" on adapter A is "
                         "ACCEPTED"));
    adapter.publish(55708, R"(["E2E-1","EX-1","","2.00000000","100.50000000","2.00000000","100.40000000",)"
                           R"("0.00100000",1,1,false,1,2,1700000000000,"0.00000000",true,"nan",false])");
    ASSERT_TRUE(console.wait_for(
        "[zelto::adapters::Client::run()::orders_automaton] Order \"E2E-1\" on adapter A is FILLED: Filled Amount: "
        "2.00000000 NTN AVG Price: 100.40000000 NTN Fee: 0.00100000 NTN RPL: 0.00000000 NTN Market Role: maker"));
    ASSERT_TRUE(wait_until([&] { return updates.load() == 3; })) << "sent, open, done";
    client->stop(false);

    const auto order = client->get_order("E2E-1");
    EXPECT_EQ(order->state, OrderState::DONE);
    EXPECT_EQ(order->result, OrderResult::FILLED);
    EXPECT_EQ(order->external_id, "EX-1");
    EXPECT_EQ(order->avg_price.value, 100.4);
    EXPECT_EQ(received_on(adapter, 18349).size(), 1u);
    EXPECT_EQ(updates.load(), 3);
}

TEST(AdapterClientOrders, AnAdoptedOrderIsFollowedToArchivedAndErased) {
    SteppedClock clock(T0);
    ConsoleRecorder console;
    AdapterStandIn adapter;
    auto client = operative_client(adapter);
    std::atomic<int> updates{0};
    client->hook_on_order_update([&](Client*, const std::shared_ptr<zelto::Order>&) { ++updates; });
    ASSERT_NO_FATAL_FAILURE(make_operative(*client, adapter));

    // An order the adapter reports that this client never placed (placed by a core, say).
    const std::string open = R"(["AD-1","EX-A","","1.00000000","99.00000000","0.00000000","nan","nan",0,0,false,)"
                             R"(2,2,1699999999000,"nan",true,"nan",false])";
    adapter.publish(55708, open);
    ASSERT_TRUE(wait_until([&] { return updates.load() == 1; })) << "adopted OPEN, reported after the next pass";
    adapter.publish(55708, R"(["AD-1","EX-A","","1.00000000","99.00000000","1.00000000","99.00000000",)"
                           R"("0.00050000",1,2,false,2,2,1699999999000,"0.10000000",true,"nan",false])");
    ASSERT_TRUE(console.wait_for("Order \"AD-1\" on adapter A is FILLED:"));
    ASSERT_TRUE(wait_until([&] { return updates.load() == 2; })) << "DONE";
    clock.advance(60s);
    ASSERT_TRUE(wait_until([&] { return updates.load() == 3; })) << "ARCHIVED";
    EXPECT_TRUE(client->has_order("AD-1"));
    clock.advance(86400s - 60s);
    ASSERT_TRUE(wait_until([&] { return !client->has_order("AD-1"); })) << "erased a day after it ended";
    client->stop(false);
    EXPECT_EQ(updates.load(), 3);
    EXPECT_TRUE(received_on(adapter, 18349).empty()) << "an adopted order is never sent";
}

TEST(AdapterClientOrders, CommandsWriteTheirExactWireTexts) {
    AdapterStandIn adapter;
    auto client = operative_client(adapter);
    ASSERT_NO_FATAL_FAILURE(make_operative(*client, adapter));
    client->cancel_order(zelto::ExternalOrderID("EX-9"), zelto::uid("Req00001"));
    client->cancel_order(zelto::InternalOrderID("I-9"), zelto::uid("Req00002"));
    client->cancel_all_orders();
    client->emergency_mode.set(true);
    client->close_all_positions();  // nothing in emergency mode
    client->emergency_mode.set(false);
    client->close_all_positions();
    ASSERT_TRUE(adapter.wait_for_text("@10490" + FS).has_value());
    std::vector<std::string> commands;
    for (const auto& text : adapter.received_texts())
        if (!std::regex_match(text, std::regex("@([1-8]|30595)\x1C.*"))) commands.push_back(text);
    EXPECT_EQ(commands, (std::vector<std::string>{"@52964" + FS + " " + US + "EX-9" + US + "Req00001",
                                                  "@52964" + FS + "I-9" + US + " " + US + "Req00002", "@10064" + FS,
                                                  "@10490" + FS}));
    EXPECT_THROW(client->cancel_order(zelto::InternalOrderID("I" + US + "9"), zelto::uid("Req00003")),
                 zelto::exception);
    client->stop(false);
}

TEST(AdapterClientTasks, ASwapIsSentAndSucceeds) {
    ConsoleRecorder console;
    AdapterStandIn adapter;
    adapter.set_responder([](const std::string& text) -> std::vector<std::string> {
        if (text.rfind("@61692" + FS, 0) != 0) return {};
        return {
            ipn_text(61690, finished_report(task_id_of(text), R"("token_in":"ETH","token_out":"USDC","amount":1.5)"))};
    });
    auto client = operative_client(adapter);
    ASSERT_NO_FATAL_FAILURE(make_operative(*client, adapter));

    std::mutex mutex;
    std::vector<std::string> seen;
    const auto task = client->swap(Tokens::ETH, Tokens::USDC, 1.5, [&](const std::shared_ptr<SwapTask>& t) {
        std::lock_guard lock(mutex);
        seen.push_back(std::to_string(static_cast<int>(t->state)) + "/" + std::to_string(static_cast<int>(t->result)));
    });
    const std::string id = task->id;
    ASSERT_TRUE(console.wait_for("[zelto::adapters::Client::SwapAutomaton] A swap task \"" + id +
                                 "\" is SUCCEED on adapter A"));
    client->stop(false);
    EXPECT_EQ(seen, std::vector<std::string>{"7/1"}) << "completed once";
    EXPECT_EQ(received_on(adapter, 61692),
              std::vector<std::string>{"@61692" + FS + id + US + "ETH" + US + "USDC" + US + "1.50000000"});
    EXPECT_EQ(task->state, TaskState::FINISHED);
    EXPECT_EQ(task->result, TaskResult::SUCCEEDED);
}

// Callbacks run with the tasks' lock held, on the worker thread (a task refused by validation) and
// on the In Queue thread (a task the adapter completes). Each requests further tasks of the other
// kinds and of its own until a budget is spent; none may deadlock, race, run twice or be lost, and
// no task may be sent twice.
TEST(AdapterClientTasks, CallbacksRequestFurtherTasksFromEitherThread) {
    AdapterStandIn adapter;
    adapter.set_responder([](const std::string& text) -> std::vector<std::string> {
        if (text.rfind("@61692" + FS, 0) == 0)
            return {ipn_text(61690,
                             finished_report(task_id_of(text), R"("token_in":"ETH","token_out":"USDC","amount":1)"))};
        if (text.rfind("@60287" + FS, 0) == 0)
            return {ipn_text(60288, finished_report(task_id_of(text),
                                                    R"("token0":"ETH","token1":"USDC","amount0":1,"amount1":1,)"
                                                    R"("bandwidth":10)"))};
        if (text.rfind("@60289" + FS, 0) == 0)
            return {ipn_text(60290, finished_report(task_id_of(text), R"("position_id":5)"))};
        return {};
    });
    std::optional<ConsoleRecorder> quiet;
    if (std::getenv("ZT_SHOW_OUTPUT") == nullptr) quiet.emplace();
    auto client = operative_client(adapter);
    ASSERT_NO_FATAL_FAILURE(make_operative(*client, adapter));

    std::mutex mutex;                      // guards the three below
    std::multiset<std::string> completed;  // task ids, once per callback
    std::set<std::thread::id> threads;
    int requested = 4;  // counted when decided, so that none is in flight unseen
    int budget = 90;
    std::atomic<int> next_kind{0};
    std::function<void(int)> request;  // 0 swap, 1 mint, 2 remove, 3 a removal refused in the worker
    auto done = [&](const std::string& id) {
        bool more = false;
        {
            std::lock_guard lock(mutex);
            completed.insert(id);
            threads.insert(std::this_thread::get_id());
            if (budget > 0) {
                budget -= 2;
                requested += 2;
                more = true;
            }
        }
        if (more) {
            request(next_kind++ % 3);  // the kinds in turn: sometimes its own, mostly another
            request(3);
        }
    };
    request = [&](int kind) {
        switch (kind) {
            case 0: client->swap(Tokens::ETH, Tokens::USDC, 1.0, [&](const auto& t) { done(t->id); }); break;
            case 1: client->mint(Tokens::ETH, Tokens::USDC, 1.0, 1.0, 10, [&](const auto& t) { done(t->id); }); break;
            case 2: client->remove(5, [&](const auto& t) { done(t->id); }); break;
            default: client->remove(0, [&](const auto& t) { done(t->id); }); break;
        }
    };
    for (int kind = 0; kind < 4; ++kind) request(kind);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return budget <= 0 && static_cast<int>(completed.size()) == requested;
        },
        60s))
        << "every task requested completes";
    client->stop(false);

    std::set<std::string> distinct(completed.begin(), completed.end());
    EXPECT_EQ(distinct.size(), completed.size()) << "no callback ran twice";
    EXPECT_EQ(static_cast<int>(completed.size()), requested);
    EXPECT_GE(threads.size(), 2u) << "callbacks ran on the worker and on the In Queue thread";
    std::set<std::string> sent;
    std::size_t messages = 0;
    for (int topic : {61692, 60287, 60289}) {
        for (const auto& text : received_on(adapter, topic)) {
            sent.insert(task_id_of(text));
            ++messages;
        }
    }
    EXPECT_EQ(sent.size(), messages) << "no task was sent twice";
}

TEST(AdapterClientWorker, AStopFromAnOrderCallbackDoesNotWaitForItselfAndARunThereIsRefused) {
    AdapterStandIn adapter;
    zelto::ipn::LinkPool::start();  // the shared link threads stay: they are not the client's
    zelto::journal::instance();     // nor is the journal's thread, started by the first pipeline text
    const int baseline = process_thread_count();
    ConsoleRecorder console;
    auto client = operative_client(adapter);
    std::atomic<int> calls{0};
    client->hook_on_order_update([&](Client* c, const std::shared_ptr<zelto::Order>&) {
        if (++calls != 1) return;
        c->stop(false);  // on the worker thread
        c->run();        // refused: this thread is the worker that is ending
    });
    ASSERT_NO_FATAL_FAILURE(make_operative(*client, adapter));
    client->place_market_order("W1", OrderSide::BUY, 1.0, false);
    ASSERT_TRUE(console.wait_for("[zelto::adapters::Client[A]::stop()] Adapter client stopped..."));
    ASSERT_TRUE(console.wait_for(
        "[zelto::adapters::Client[A]::run()] Ignoring run command because the worker thread is still stopping"));
    client->wait_until_stopped();
    EXPECT_EQ(console.count("[zelto::adapters::Client[A]::stop()] Awaiting Worker Thread to finish..."), 1u);

    // Run again from this thread: the worker takes up the pipelines again.
    client->run();
    ASSERT_TRUE(wait_until([&] { return client->is_connected(); }));
    client->place_market_order("W2", OrderSide::BUY, 1.0, false);
    ASSERT_TRUE(wait_until([&] { return calls.load() >= 2; }));
    client.reset();
    EXPECT_EQ(wait_for_thread_count(baseline), baseline);
}

// What the order-update hook saw, each time it ran: "<id> <state>".
struct OrderUpdates {
    void note(const zelto::Order& order) {
        std::lock_guard lock(mutex);
        seen.push_back(order.id + " " + std::to_string(static_cast<int>(order.state)));
        if (order.state == OrderState::DONE) done_at[order.id] = {order.updated_at, order.rejection_reason};
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex);
        return seen;
    }
    bool saw(const std::string& update) const {
        const auto updates = all();
        return std::find(updates.begin(), updates.end(), update) != updates.end();
    }

    mutable std::mutex mutex;
    std::vector<std::string> seen;
    std::map<std::string, std::pair<std::chrono::system_clock::time_point, zelto::OrderRejectionReason>> done_at;
};

const std::string SENT = " 3";
const std::string OPEN = " 6";
const std::string DONE = " 9";

TEST(AdapterClientWorker, AtRestItMakesNoPassAnOrderWakesItAndItsTimeOutFiresAtItsTime) {
    SteppedClock clock(T0);
    ConsoleRecorder console;
    AdapterStandIn adapter;
    auto client = operative_client(adapter);
    OrderUpdates updates;
    client->hook_on_order_update([&](Client*, const std::shared_ptr<zelto::Order>& order) { updates.note(*order); });
    ASSERT_NO_FATAL_FAILURE(make_operative(*client, adapter));
    EXPECT_EQ(client->worker_passes(), 0u) << "nothing to do: the link's coming up asks for no pass";

    // At rest: a month on the clock, and the adapter streams prices and acknowledges orders that
    // this client does not hold. Nothing of it is for the pipelines.
    for (int hour = 0; hour < 24 * 30; ++hour) clock.advance(1h);
    for (int i = 1; i <= 200; ++i) {
        adapter.publish(17157, std::to_string(100 + i));
        if (i % 4 == 0) adapter.publish(62909, "UNKNOWN-" + std::to_string(i) + US + "EX");
    }
    ASSERT_TRUE(wait_until([&] { return client->last_price.get() == 300.0; }));
    EXPECT_FALSE(wait_until([&] { return client->worker_passes() != 0u; }, 300ms));

    // A new order wakes the worker at once: the clock stands still, so nothing else could.
    const auto T1 = T0 + 24h * 30;
    client->place_market_order("A", OrderSide::BUY, 1.0, false);
    ASSERT_TRUE(wait_until([&] { return updates.saw("A" + SENT); }));
    EXPECT_EQ(client->worker_passes(), 1u);

    // A nanosecond before its acknowledgement time-out, a pass (for a second order) leaves it SENT.
    clock.set(T1 + 60s - 1ns);
    client->place_market_order("B", OrderSide::BUY, 1.0, false);
    ASSERT_TRUE(wait_until([&] { return updates.saw("B" + SENT); }));
    EXPECT_EQ(client->worker_passes(), 2u);
    // A report on a known order wakes it too.
    adapter.publish(62909, "B" + US + "EX-B");
    ASSERT_TRUE(wait_until([&] { return updates.saw("B" + OPEN); }));
    EXPECT_EQ(client->worker_passes(), 3u);

    // At its time-out, with no wake but the clock's step, it is rejected, at that very time.
    clock.set(T1 + 60s);
    ASSERT_TRUE(wait_until([&] { return updates.saw("A" + DONE); }));
    {
        std::lock_guard lock(updates.mutex);
        EXPECT_EQ(updates.done_at["A"].first, T1 + 60s);
        EXPECT_EQ(updates.done_at["A"].second, zelto::OrderRejectionReason::TIMEOUT);
    }
    client->stop(false);
    EXPECT_EQ(updates.all(), (std::vector<std::string>{"A" + SENT, "B" + SENT, "B" + OPEN, "A" + DONE}));
    EXPECT_EQ(client->worker_passes(), 4u);
}

}  // namespace
