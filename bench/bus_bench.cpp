// The event bus: time from publishing a record to its handler running (median and 99th
// percentile), and how many records one pipe delivers per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "framework/messaging/evloop.hpp"

namespace {

using namespace zelto::messaging;
using clock_type = std::chrono::steady_clock;

constexpr mt latency_topic{60001};
constexpr mt throughput_topic{60002};

raw_event_ptr make_record(mt topic) {
    auto record = std::make_shared<raw_event>("bench");
    record->topic = topic;
    record->payload = "A\x1f" "1.50000000";
    return record;
}

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0.0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// One record at a time through the event loop to an idle pipe: the worker is asleep on its
// condition variable when each record arrives, as in a quiet system.
void BM_PublishToHandler(benchmark::State& state) {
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
BENCHMARK(BM_PublishToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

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

}  // namespace

BENCHMARK_MAIN();
