// One pass of the worker over the four pipelines: the sections in their order, a section that fails
// reported with its location while the next one runs, when a pass says the next one is due, and which
// requests and reports ask for a pass.
#include "adapters/pipelines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/console_recorder.hpp"
#include "tests/support/fake_pipeline_link.hpp"
#include "tests/support/stepped_clock.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::Order;
using zelto::OrderResult;
using zelto::OrderSide;
using zelto::OrderState;
using zelto::adapters::PassDue;
using zelto::adapters::Pipelines;
using zelto::blockchain::SwapTask;
using zelto::blockchain::TaskResult;
using zelto::blockchain::TaskState;
using zelto::blockchain::Tokens;
using zelto::testing::ConsoleRecorder;
using zelto::testing::FakePipelineLink;
using zelto::testing::SteppedClock;

// Every stepped clock starts at T0, and the expected due times are offsets from it, such as T0 +
// 60s.
const auto T0 = std::chrono::system_clock::time_point(1700000000000ms);

// A link whose letter cannot be read on the calls it is told.
class UnreadableLetterLink : public FakePipelineLink {
public:
    // One-based numbers of letter_text calls that throw. The count runs over the link's whole
    // life, across passes.
    std::vector<int> failing_calls;

    // A const override that still counts, hence the mutable counter. Calls not listed fall through
    // to the fake's own letter.
    std::string letter_text() const override {
        const int call = ++calls;
        for (const int failing : failing_calls)
            if (failing == call) throw std::runtime_error("letter unreadable");
        return FakePipelineLink::letter_text();
    }

private:
    // Atomic so the count stays consistent if the link is read from another thread than the one
    // that set it up.
    mutable std::atomic<int> calls{0};
};

// Which section wrote each log line, in order.
std::vector<std::string> sections(const ConsoleRecorder& console) {
    // Only lines starting with one of these prefixes are kept, since rfind at position 0 is a
    // starts-with test. The prefixes differ after "Client::", so a line maps to one section at
    // most.
    const std::vector<std::pair<std::string, std::string>> prefixes{
        {"[zelto::adapters::Client::run()::orders_automaton] ", "orders"},
        {"[zelto::adapters::Client::SwapAutomaton] ", "swaps"},
        {"[zelto::adapters::Client::MintAutomaton] ", "mints"},
        {"[zelto::adapters::Client::RemovePositionAutomaton] ", "removals"},
    };
    std::vector<std::string> result;
    for (const auto& line : console.lines())
        for (const auto& [prefix, section] : prefixes)
            if (line.rfind(prefix, 0) == 0) result.push_back(section);
    return result;
}

// Requests are added in the reverse of the expected order, so the log shows the pass's fixed
// section order, not insertion order. Each section writes two lines for its single item.
TEST(Pipelines, APassRunsTheOrdersThenTheSwapsThenTheMintsThenTheRemovals) {
    ConsoleRecorder console;
    SteppedClock clock(T0);
    FakePipelineLink link;
    Pipelines pipelines(link, nullptr);
    pipelines.remove(7, nullptr);
    pipelines.mint(Tokens::ETH, Tokens::USDC, 1.0, 1.0, 10, nullptr);
    pipelines.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
    pipelines.orders.place_market_order("O1", OrderSide::BUY, 1.0, false);
    pipelines.pass();
    EXPECT_EQ(sections(console), (std::vector<std::string>{"orders", "orders", "swaps", "swaps", "mints", "mints",
                                                           "removals", "removals"}));
    // One message is sent for each of the four requests.
    EXPECT_EQ(link.sent().size(), 4u);
}

TEST(Pipelines, ASectionThatFailsIsReportedWithItsLocationAndTheNextSectionRuns) {
    ConsoleRecorder console;
    SteppedClock clock(T0);
    UnreadableLetterLink link;
    // Over one pass the calls go to orders (1), swaps (2), mints (3) and removals (4), so 1 and 3
    // fail the orders and mint sections.
    link.failing_calls = {1, 3};  // the orders section, then the mint section
    Pipelines pipelines(link, nullptr);
    const auto swap = pipelines.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
    const auto mint = pipelines.mint(Tokens::ETH, Tokens::USDC, 1.0, 1.0, 10, nullptr);
    const auto remove = pipelines.remove(7, nullptr);
    pipelines.orders.place_market_order("O1", OrderSide::BUY, 1.0, false);
    pipelines.pass();
    // Each failure is logged once, followed by its section's location line.
    EXPECT_EQ(console.count("letter unreadable"), 2u);
    EXPECT_EQ(console.count("zelto::adapters::Client::run()::orders_automaton\n"), 1u);
    EXPECT_EQ(console.count("zelto::adapters::Client::MintAutomaton\n"), 1u);
    // The failed sections leave their items unsent, while the swap and the removal, in sections
    // that ran, are sent.
    EXPECT_EQ(pipelines.orders.get_order("O1")->state, OrderState::NEW);
    EXPECT_EQ(swap->state, TaskState::SENT);
    EXPECT_EQ(mint->state, TaskState::NEW);
    EXPECT_EQ(remove->state, TaskState::SENT);

    // The next pass takes up what the failed sections left.
    pipelines.pass();
    EXPECT_EQ(pipelines.orders.get_order("O1")->state, OrderState::SENT);
    EXPECT_EQ(mint->state, TaskState::SENT);
    EXPECT_EQ(link.sent().size(), 4u);
}

// ---- When the next pass is due ----

// An order as the adapter reports it in an order info.
Order reported(const std::string& id, OrderResult result) {
    // Only the fields the order-info handler compares are set. The external id is derived from the
    // internal one, "EX-" + id.
    Order o;
    o.id = zelto::InternalOrderID(id);
    o.external_id = zelto::ExternalOrderID("EX-" + id);
    o.type = zelto::OrderType::LIMIT;
    o.side = OrderSide::BUY;
    o.amount = 1.0;
    o.price = 100.0;
    o.result = result;
    return o;
}

// A swap update that carries `task` in `state`.
SwapTask swap_update(const SwapTask& task, TaskState state, TaskResult result = TaskResult::NONE) {
    // A copy keeps the task's id, so the update matches the task the pipelines hold.
    SwapTask carried = task;
    carried.state = state;
    carried.result = result;
    return carried;
}

// Each case gets fresh pipelines, link and clock at T0. The due time is the earliest deadline
// among the items a pass leaves, or none when every item waits only for a report.
TEST(Pipelines, APassGivesTheFirstTimeOutOfWhatItLeavesAndNoneWhileEverythingWaitsForAReport) {
    struct Case {
        const char* name;
        // Brings the pipelines to the case's state; returns what its last pass gave.
        std::function<PassDue(Pipelines&, UnreadableLetterLink&, SteppedClock&)> run;
        PassDue due;
    };
    const auto place = [](Pipelines& p, const char* id) {
        p.orders.place_market_order(zelto::InternalOrderID(id), OrderSide::BUY, 1.0, false);
    };
    const std::vector<Case> cases{
        {"nothing held", [](Pipelines& p, auto&, auto&) { return p.pass(); }, std::nullopt},
        {"an order sent at T0: its acknowledgement time-out",
         [&](Pipelines& p, auto&, auto&) {
             place(p, "S");
             return p.pass();
         },
         T0 + 60s},
        {"an order refused at T0: archived a minute later",
         [&](Pipelines& p, UnreadableLetterLink& link, auto&) {
             // With the link down the order is refused at once, and its end time T0 schedules
             // archiving for T0 + 60s.
             link.connected = false;
             place(p, "R");
             return p.pass();
         },
         T0 + 60s},
        {"an order archived: erased a day after it ended",
         [&](Pipelines& p, UnreadableLetterLink& link, SteppedClock& clock) {
             link.connected = false;
             place(p, "R");
             p.pass();
             // Archived at T0 + 60s; the next due time is erasure, a day after the order ended at
             // T0, giving T0 + 24h.
             clock.set(T0 + 60s);
             return p.pass();
         },
         T0 + 24h},
        {"an order erased in the pass",
         [&](Pipelines& p, UnreadableLetterLink& link, SteppedClock& clock) {
             link.connected = false;
             place(p, "R");
             p.pass();
             clock.set(T0 + 60s);
             p.pass();
             clock.set(T0 + 24h);
             return p.pass();
         },
         std::nullopt},
        {"an order the adapter opened",
         [](Pipelines& p, auto&, auto&) {
             p.orders.on_order_info(reported("X", OrderResult::NONE));
             return p.pass();
         },
         std::nullopt},
        {"an order acknowledged",
         [&](Pipelines& p, auto&, auto&) {
             place(p, "S");
             p.pass();
             p.orders.on_order_accepted(zelto::InternalOrderID("S"), zelto::ExternalOrderID("EX-S"));
             return p.pass();
         },
         std::nullopt},
        {"a swap sent 10 s after an order: the order's time-out first",
         [&](Pipelines& p, auto&, SteppedClock& clock) {
             place(p, "S");
             p.pass();
             // The swap would time out at T0 + 70s, but the order's acknowledgement deadline at T0
             // + 60s is earlier and wins.
             clock.set(T0 + 10s);
             p.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
             return p.pass();
         },
         T0 + 60s},
        {"a mint and a removal sent at T0 + 10 s, then the mint's time-out",
         [](Pipelines& p, auto&, SteppedClock& clock) {
             // Both tasks are sent at T0 + 10s, so both deadlines fall at T0 + 70s.
             clock.set(T0 + 10s);
             p.mint(Tokens::ETH, Tokens::USDC, 1.0, 1.0, 10, nullptr);
             p.remove(3, nullptr);
             return p.pass();
         },
         T0 + 70s},
        {"a swap in one of the adapter's own states",
         [](Pipelines& p, auto&, auto&) {
             const auto task = p.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
             p.pass();
             // A state outside the named ones is taken as the adapter's own and leaves no
             // deadline.
             p.swaps.on_update(swap_update(*task, static_cast<TaskState>(5)));
             return p.pass();
         },
         std::nullopt},
        {"a swap the adapter finished",
         [](Pipelines& p, auto&, auto&) {
             const auto task = p.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
             p.pass();
             p.swaps.on_update(swap_update(*task, TaskState::FINISHED, TaskResult::SUCCEEDED));
             return p.pass();
         },
         std::nullopt},
        {"a swap timed out",
         [](Pipelines& p, auto&, SteppedClock& clock) {
             p.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
             p.pass();
             // The swap's deadline at T0 + 60s is reached in this pass, and nothing is left with a
             // time.
             clock.set(T0 + 60s);
             return p.pass();
         },
         std::nullopt},
        {"a new order whose section failed: at once",
         [&](Pipelines& p, UnreadableLetterLink& link, auto&) {
             place(p, "N");
             // Set after the order is placed, so the pass's first letter read fails. The unsent
             // order is then due at once, at T0.
             link.failing_calls = {1};
             return p.pass();
         },
         T0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRecorder console;
        SteppedClock clock(T0);
        UnreadableLetterLink link;
        Pipelines pipelines(link, nullptr);
        EXPECT_EQ(c.run(pipelines, link, clock), c.due);
    }
}

// Counts the link's wakes caused by one action, taken after a common set-up.
TEST(Pipelines, ANewOrderOrTaskAndAReportThatChangesOneAskForAPassAndNothingElseDoes) {
    struct Case {
        const char* name;
        std::function<void(Pipelines&, const std::shared_ptr<zelto::blockchain::SwapTaskOnClient>&)> act;
        int wakes;
    };
    using Swap = std::shared_ptr<zelto::blockchain::SwapTaskOnClient>;
    const zelto::InternalOrderID sent("S");
    const zelto::InternalOrderID ended("E");
    const std::vector<Case> cases{
        {"an order placed",
         [](Pipelines& p, const Swap&) { p.orders.place_limit_order("N", OrderSide::SELL, 1.0, 99.0, false); }, 1},
        {"an order added",
         [](Pipelines& p, const Swap&) {
             auto order = std::make_shared<Order>(reported("A", OrderResult::NONE));
             p.orders.add_order(order);
         },
         1},
        {"an order the adapter reports first: adopted",
         [](Pipelines& p, const Swap&) { p.orders.on_order_info(reported("X", OrderResult::NONE)); }, 1},
        {"an order info that fills a known order",
         [](Pipelines& p, const Swap&) { p.orders.on_order_info(reported("S", OrderResult::FILLED)); }, 1},
        {"an order info without a result for an ended order: ignored",
         [](Pipelines& p, const Swap&) { p.orders.on_order_info(reported("E", OrderResult::NONE)); }, 0},
        {"an acknowledgement of a known order",
         [&](Pipelines& p, const Swap&) { p.orders.on_order_accepted(sent, zelto::ExternalOrderID("EX-S")); }, 1},
        {"an acknowledgement of an unknown id",
         [](Pipelines& p, const Swap&) {
             p.orders.on_order_accepted(zelto::InternalOrderID("U"), zelto::ExternalOrderID("EX-U"));
         },
         0},
        {"a rejection of a known order",
         [&](Pipelines& p, const Swap&) {
             p.orders.on_order_rejected(sent, zelto::OrderRejectionReason::UNSPECIFIED, "no");
         },
         1},
        {"a rejection of an ended order: ignored",
         [&](Pipelines& p, const Swap&) {
             // The order ended already, so the rejection changes nothing and asks for no pass.
             p.orders.on_order_rejected(ended, zelto::OrderRejectionReason::UNSPECIFIED, "no");
         },
         0},
        {"a cancellation of a known order",
         [&](Pipelines& p, const Swap&) {
             p.orders.on_order_cancelled(sent, 0.0, 0.0, zelto::MarketRole::MAKER, 0.0, 0.0,
                                         zelto::OrderCancellationReason::USER_REQUEST, "");
         },
         1},
        {"an order gone", [](Pipelines& p, const Swap&) { p.orders.on_order_gone(reported("S", OrderResult::NONE)); },
         0},
        {"a swap, a mint and a removal requested",
         [](Pipelines& p, const Swap&) {
             // One wake per request, three in all.
             p.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
             p.mint(Tokens::ETH, Tokens::USDC, 1.0, 1.0, 10, nullptr);
             p.remove(3, nullptr);
         },
         3},
        {"a task update for an unknown id",
         [](Pipelines& p, const Swap& task) {
             auto carried = swap_update(*task, static_cast<TaskState>(5));
             // A fresh uid matches no held task, so the update is dropped.
             carried.id = zelto::uid();
             p.swaps.on_update(carried);
         },
         0},
        {"a task update into one of the adapter's own states",
         [](Pipelines& p, const Swap& task) { p.swaps.on_update(swap_update(*task, static_cast<TaskState>(5))); }, 0},
        {"a task update that finishes the task",
         [](Pipelines& p, const Swap& task) {
             p.swaps.on_update(swap_update(*task, TaskState::FINISHED, TaskResult::SUCCEEDED));
         },
         0},
        {"a task update back to SENT: its time-out runs again",
         [](Pipelines& p, const Swap& task) {
             // The move into the adapter's own state wakes nothing. The return to SENT restarts
             // the time-out and gives the single wake.
             p.swaps.on_update(swap_update(*task, static_cast<TaskState>(5)));
             p.swaps.on_update(swap_update(*task, TaskState::SENT));
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRecorder console;
        SteppedClock clock(T0);
        FakePipelineLink link;
        Pipelines pipelines(link, nullptr);
        // An order sent, an order ended (refused while the link was down) and a swap sent.
        link.connected = false;
        pipelines.orders.place_market_order(ended, OrderSide::BUY, 1.0, false);
        pipelines.pass();
        link.connected = true;
        pipelines.orders.place_market_order(sent, OrderSide::BUY, 1.0, false);
        const auto task = pipelines.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
        pipelines.pass();
        ASSERT_EQ(pipelines.orders.get_order(sent)->state, OrderState::SENT);
        ASSERT_EQ(pipelines.orders.get_order(ended)->state, OrderState::DONE);
        ASSERT_EQ(task->state, TaskState::SENT);
        // Only wakes caused by the action itself are counted, not those from the set-up.
        const int before = link.wakes;
        c.act(pipelines, task);
        EXPECT_EQ(link.wakes - before, c.wakes);
    }
}

}  // namespace
