// The adapter client's side: what adopting one order that the adapter reports costs with 1,000,
// 10,000 and 100,000 orders held (about the same at each size, since orders are found by id through
// an index), and what selecting a ticker costs with 80,000 instruments listed, beside copying that
// list (what each selection used to cost).
//
//   adapter_bench [--rows FILE] [benchmark options]
//
// With --rows the figures are also appended to FILE as rows of the benchmarks' table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter_client.hpp"
#include "adapters/catalogue/inbound_messages.hpp"
#include "adapters/order_pipeline.hpp"
#include "bench/figures_table.hpp"
#include "bench/keeping_reporter.hpp"
#include "tests/support/fake_pipeline_link.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using zelto::adapters::OrderPipeline;

constexpr int ADOPTION_ITERATIONS = 10;
constexpr int INSTRUMENTS = 80000;

// An open order as the adapter reports it in an order info.
zelto::Order reported_order(const std::string& id) {
    zelto::Order o;
    o.id = zelto::InternalOrderID(id);
    o.external_id = zelto::ExternalOrderID("EX-" + id);
    o.type = zelto::OrderType::LIMIT;
    o.side = zelto::OrderSide::BUY;
    o.amount = 2.0;
    o.price = 100.5;
    return o;
}

// Each iteration: a pipeline holding the argument's number of orders, N (made untimed), then N
// adoptions of orders it does not know, timed. The figure is the mean time per adoption from N to 2N
// held: it includes one growth of the index, as every doubling of the orders held does.
void BM_AdoptReportedOrder(benchmark::State& state) {
    const auto held = state.range(0);
    std::vector<zelto::Order> held_orders;
    std::vector<zelto::Order> adopted;
    for (std::int64_t i = 0; i < held; ++i) {
        held_orders.push_back(reported_order("held-" + std::to_string(i)));
        adopted.push_back(reported_order("new-" + std::to_string(i)));
    }

    zelto::testing::FakePipelineLink link;
    double seconds = 0;
    for (auto _ : state) {
        auto orders = std::make_unique<OrderPipeline>(link, nullptr);
        orders->set_max_orders(static_cast<std::size_t>(2 * held));
        for (const auto& o : held_orders) orders->on_order_info(o);
        const auto start = clock_type::now();
        for (const auto& o : adopted) orders->on_order_info(o);
        const auto elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        if (orders->size() != static_cast<std::size_t>(2 * held)) {
            state.SkipWithError("an order was not adopted");
            break;
        }
    }
    state.counters["ns_per_order"] = seconds * 1e9 / static_cast<double>(state.iterations() * held);
}
BENCHMARK(BM_AdoptReportedOrder)
    ->ArgName("held")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(ADOPTION_ITERATIONS)
    ->Unit(benchmark::kMillisecond);

// The reference: what an adoption cost when orders were found by a search through the list (a
// search that finds nothing, then the order appended), for 100 adoptions at N held.
void BM_AdoptBySearch(benchmark::State& state) {
    const auto held = state.range(0);
    constexpr std::int64_t ADOPTED = 100;
    std::vector<std::shared_ptr<zelto::Order>> list;
    for (std::int64_t i = 0; i < held; ++i)
        list.push_back(std::make_shared<zelto::Order>(reported_order("held-" + std::to_string(i))));
    std::vector<zelto::Order> adopted;
    for (std::int64_t i = 0; i < ADOPTED; ++i) adopted.push_back(reported_order("new-" + std::to_string(i)));

    double seconds = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        for (const auto& o : adopted) {
            const auto at = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->id == o.id; });
            if (at == list.end()) list.push_back(std::make_shared<zelto::Order>(o));
        }
        const auto elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        list.resize(static_cast<std::size_t>(held));
    }
    state.counters["ns_per_order"] = seconds * 1e9 / static_cast<double>(state.iterations() * ADOPTED);
}
BENCHMARK(BM_AdoptBySearch)
    ->ArgName("held")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(ADOPTION_ITERATIONS)
    ->Unit(benchmark::kMillisecond);

// A client that is never run, with 80,000 instruments listed.
class ListedClient {
public:
    ListedClient() {
        auto configuration = std::make_shared<zelto::InstanceConfiguration>();
        configuration->identity = "BENCH001";
        client = std::make_unique<zelto::adapters::Client>(zelto::application::DASHBOARD, "127.0.0.1", 1, configuration,
                                                           zelto::Letter::B, -1.0, "", "");
        std::string list = "[";
        for (int i = 0; i < INSTRUMENTS; ++i) {
            if (i > 0) list += ",";
            list += R"({"id":"I)" + std::to_string(i) + R"(","ticker":"T)" + std::to_string(i) +
                    R"(","tick_size":0.5,"lot_size":1,"contract_type":2,"multiplier":1,"is_futures":true,)"
                    R"("currency":"USD"})";
        }
        list += "]";
        push(zelto::ipn::adapters::Broadcast_InstrumentsList::topic, list);
    }

    void push(std::uint16_t topic, const std::string& payload) {
        client->handle_message(std::make_shared<zelto::ipn::RawEvent>(topic, payload));
    }

    std::unique_ptr<zelto::adapters::Client> client;
};

// Selections of two tickers in turn, each a whole Broadcast_Instrument through the client's handler.
void BM_SelectTicker(benchmark::State& state) {
    ListedClient listed;
    if (listed.client->instruments.get().size() != INSTRUMENTS) state.SkipWithError("the list was not taken");
    const std::vector<std::shared_ptr<zelto::ipn::RawEvent>> selections{
        std::make_shared<zelto::ipn::RawEvent>(zelto::ipn::adapters::Broadcast_Instrument::topic, "I40000"),
        std::make_shared<zelto::ipn::RawEvent>(zelto::ipn::adapters::Broadcast_Instrument::topic, "I79999")};
    std::size_t next = 0;
    for (auto _ : state) {
        listed.client->handle_message(selections[next]);
        next ^= 1;
    }
    const auto selected = listed.client->current_instrument();
    if (!selected || (selected->id != "I40000" && selected->id != "I79999"))
        state.SkipWithError("the wrong instrument was selected");
}
BENCHMARK(BM_SelectTicker)->Unit(benchmark::kMicrosecond);

// What each selection used to cost: a copy of the whole list.
void BM_CopyInstrumentList(benchmark::State& state) {
    ListedClient listed;
    for (auto _ : state) benchmark::DoNotOptimize(listed.client->instruments.get());
}
BENCHMARK(BM_CopyInstrumentList)->Unit(benchmark::kMillisecond);

void add_rows(const zelto::bench::KeepingReporter& reporter, zelto::bench::FiguresTable& table) {
    namespace figure = zelto::bench::figure;
    const auto per_order_us = [&](const std::string& name, int held) -> double {
        const auto* f = reporter.find(name + "/held:" + std::to_string(held) +
                                      "/iterations:" + std::to_string(ADOPTION_ITERATIONS) + "/manual_time");
        return f ? f->counters.at("ns_per_order") / 1000.0 : -1.0;
    };
    const std::vector<int> sizes{1000, 10000, 100000};
    std::string indexed;
    std::string searched;
    std::string ratios;
    bool all = true;
    for (const int held : sizes) {
        const double by_index = per_order_us("BM_AdoptReportedOrder", held);
        const double by_search = per_order_us("BM_AdoptBySearch", held);
        all = all && by_index > 0 && by_search > 0;
        const std::string separator = indexed.empty() ? "" : " / ";
        indexed += separator + figure::microseconds(by_index);
        searched += separator + figure::microseconds(by_search);
        ratios += separator + figure::ratio(by_index, by_search);
    }
    if (all) {
        table.add({"adopting a reported order, 1k / 10k / 100k orders held: time each", indexed,
                   "a search through the list (before): " + searched, ratios});
    }
    const auto* select = reporter.find("BM_SelectTicker");
    const auto* copy = reporter.find("BM_CopyInstrumentList");
    if (select && copy) {
        const double select_us = select->seconds_per_iteration * 1e6;
        const double copy_us = copy->seconds_per_iteration * 1e6;
        table.add({"ticker selection, 80,000 instruments listed: time each", figure::microseconds(select_us),
                   "copying the list (each selection before): " + figure::duration_ms(copy_us / 1000.0),
                   "1/" + figure::count(static_cast<std::uint64_t>(copy_us / select_us))});
    }
}

}  // namespace

int main(int argc, char** argv) { return zelto::bench::run_benchmarks(argc, argv, add_rows); }
