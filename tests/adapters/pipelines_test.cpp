// One pass of the worker over the four pipelines: the sections in their order, and a section that
// fails reported with its location while the next one runs.
#include "adapters/pipelines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/console_recorder.hpp"
#include "tests/support/fake_pipeline_link.hpp"
#include "tests/support/stepped_clock.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::OrderSide;
using zelto::OrderState;
using zelto::adapters::Pipelines;
using zelto::blockchain::TaskState;
using zelto::blockchain::Tokens;
using zelto::testing::ConsoleRecorder;
using zelto::testing::FakePipelineLink;
using zelto::testing::SteppedClock;

const auto T0 = std::chrono::system_clock::time_point(1700000000000ms);

// A link whose letter cannot be read on the calls it is told.
class UnreadableLetterLink : public FakePipelineLink {
public:
    std::vector<int> failing_calls;

    std::string letter_text() const override {
        const int call = ++calls;
        for (const int failing : failing_calls)
            if (failing == call) throw std::runtime_error("letter unreadable");
        return FakePipelineLink::letter_text();
    }

private:
    mutable std::atomic<int> calls{0};
};

// Which section wrote each log line, in order.
std::vector<std::string> sections(const ConsoleRecorder& console) {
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
    EXPECT_EQ(link.sent().size(), 4u);
}

TEST(Pipelines, ASectionThatFailsIsReportedWithItsLocationAndTheNextSectionRuns) {
    ConsoleRecorder console;
    SteppedClock clock(T0);
    UnreadableLetterLink link;
    link.failing_calls = {1, 3};  // the orders section, then the mint section
    Pipelines pipelines(link, nullptr);
    const auto swap = pipelines.swap(Tokens::ETH, Tokens::USDC, 1.0, nullptr);
    const auto mint = pipelines.mint(Tokens::ETH, Tokens::USDC, 1.0, 1.0, 10, nullptr);
    const auto remove = pipelines.remove(7, nullptr);
    pipelines.orders.place_market_order("O1", OrderSide::BUY, 1.0, false);
    pipelines.pass();
    EXPECT_EQ(console.count("letter unreadable"), 2u);
    EXPECT_EQ(console.count("zelto::adapters::Client::run()::orders_automaton\n"), 1u);
    EXPECT_EQ(console.count("zelto::adapters::Client::MintAutomaton\n"), 1u);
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

}  // namespace
