// The event bus: time from publishing a record to its handler running (median and 99th
// percentile), how many records one pipe delivers per second, and what a publish costs when many
// pipes that do not take its topic are registered.
//
//   bus_bench [--rows FILE] [benchmark options]
//
// With --rows the comparisons are also appended to FILE as rows of the benchmarks' table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench/figures_table.hpp"
#include "bench/keeping_reporter.hpp"
#include "framework/messaging/evloop.hpp"

namespace {

using namespace zelto::messaging;
using clock_type = std::chrono::steady_clock;

constexpr mt latency_topic{60001};
constexpr mt throughput_topic{60002};
constexpr mt published_topic{60003};
constexpr mt other_topic{60004};
constexpr int MANY_PIPES = 1000;

raw_event_ptr make_record(mt topic) {
    auto record = std::make_shared<raw_event>("bench");
    record->topic = topic;
    record->payload =
        "A\x1f"
        "1.50000000";
    return record;
}

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0.0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Pipes registered for one benchmark, each taking only `other_topic`, as the links' pipes do that
// take none of the records in flight.
class IdlePipes {
public:
    explicit IdlePipes(std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i) {
            pipes_.push_back(evloop::register_pipe());
            pipes_.back()->subscribe(other_topic, [](raw_event_ptr) {});
        }
    }
    ~IdlePipes() {
        for (const auto& pipe : pipes_) evloop::unregister_pipe(pipe);
    }
    IdlePipes(const IdlePipes&) = delete;
    IdlePipes& operator=(const IdlePipes&) = delete;

private:
    std::vector<std::shared_ptr<event_pipe>> pipes_;
};

// One record at a time through the event loop to an idle pipe: the worker is asleep on its
// condition variable when each record arrives, as in a quiet system. The argument is the number
// of other pipes registered beside it.
void BM_PublishToHandler(benchmark::State& state) {
    const IdlePipes others(state.range(0));
    auto pipe = evloop::register_pipe();
    std::atomic<std::int64_t> handled_at{0};
    pipe->subscribe(latency_topic, [&](raw_event_ptr) {
        handled_at.store(clock_type::now().time_since_epoch().count(), std::memory_order_release);
    });
    std::vector<double> latencies_us;
    latencies_us.reserve(static_cast<std::size_t>(state.max_iterations));

    for (auto _ : state) {
        handled_at.store(0, std::memory_order_relaxed);
        auto record = make_record(latency_topic);
        const auto start = clock_type::now();
        evloop::notify(record);
        std::int64_t end = 0;
        while ((end = handled_at.load(std::memory_order_acquire)) == 0) {
        }
        const auto elapsed = std::chrono::duration<double>(clock_type::duration(end) - start.time_since_epoch());
        state.SetIterationTime(elapsed.count());
        latencies_us.push_back(elapsed.count() * 1e6);
    }
    evloop::unregister_pipe(pipe);

    state.counters["median_us"] = percentile(latencies_us, 0.50);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
}
BENCHMARK(BM_PublishToHandler)
    ->ArgName("other_pipes")
    ->Arg(0)
    ->Arg(MANY_PIPES)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000);

// What the publisher pays for one record that no pipe takes, with the argument's number of pipes
// registered that take other topics.
void BM_PublishPastPipes(benchmark::State& state) {
    const IdlePipes others(state.range(0));
    const auto record = make_record(published_topic);
    for (auto _ : state) evloop::notify(record);
}
BENCHMARK(BM_PublishPastPipes)->ArgName("other_pipes")->Arg(0)->Arg(MANY_PIPES)->Unit(benchmark::kNanosecond);

// A burst published as fast as possible; the pipe's worker runs the handler for each record.
void BM_PipeThroughput(benchmark::State& state) {
    const auto burst = static_cast<std::int64_t>(state.range(0));
    auto pipe = evloop::register_pipe();
    std::mutex mutex;
    std::condition_variable done;
    std::int64_t handled = 0;
    pipe->subscribe(throughput_topic, [&](raw_event_ptr) {
        std::lock_guard lock(mutex);
        if (++handled == burst) done.notify_one();
    });
    const auto record = make_record(throughput_topic);
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            handled = 0;
        }
        for (std::int64_t i = 0; i < burst; ++i) evloop::notify(record);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return handled == burst; });
    }
    evloop::unregister_pipe(pipe);
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(burst * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void add_rows(const zelto::bench::KeepingReporter& reporter, zelto::bench::FiguresTable& table) {
    namespace figure = zelto::bench::figure;
    const std::string many = "other_pipes:" + std::to_string(MANY_PIPES);
    const auto* past_none = reporter.find("BM_PublishPastPipes/other_pipes:0");
    const auto* past_many = reporter.find("BM_PublishPastPipes/" + many);
    if (past_none && past_many) {
        const double none_us = past_none->seconds_per_iteration * 1e6;
        const double many_us = past_many->seconds_per_iteration * 1e6;
        table.add({"bus publish, 1,000 pipes that do not take its topic", figure::microseconds(many_us),
                   "no other pipe: " + figure::microseconds(none_us), figure::ratio(many_us, none_us)});
    }
    const auto* handler_none = reporter.find("BM_PublishToHandler/other_pipes:0/iterations:20000/manual_time");
    const auto* handler_many = reporter.find("BM_PublishToHandler/" + many + "/iterations:20000/manual_time");
    if (handler_none && handler_many) {
        const auto figures = [](const zelto::bench::KeepingReporter::Figures& f) {
            return figure::microseconds(f.counters.at("median_us")) + " / " +
                   figure::microseconds(f.counters.at("p99_us"));
        };
        const auto ratio = [&](const char* counter) {
            return figure::ratio(handler_many->counters.at(counter), handler_none->counters.at(counter));
        };
        table.add({"bus publish to handler, 1,000 other pipes: median / p99", figures(*handler_many),
                   "no other pipe: " + figures(*handler_none), ratio("median_us") + " / " + ratio("p99_us")});
    }
}

}  // namespace

int main(int argc, char** argv) { return zelto::bench::run_benchmarks(argc, argv, add_rows); }
