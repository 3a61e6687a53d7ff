/*
 * Builds one client's order pipeline and three task pipelines over one link, turns task requests
 * into tasks, and runs the pass over all four. Each request fills a fresh task of its kind from
 * its arguments and hands it to its pipeline, which queues it and wakes the worker. The pass folds
 * the four sections' due times into the earliest with earlier().
 */
#include "adapters/pipelines.hpp"

#include "framework/common/clock.hpp"

namespace zelto::adapters {

namespace {

using zelto::blockchain::MintTask;
using zelto::blockchain::RemoveTask;
using zelto::blockchain::SwapTaskOnClient;

// Runs one section and returns when it wants its next pass; what escapes it is reported with the
// section's location, and the section wants the next pass at once.
template <typename Section>
PassDue guarded(const char* location, Section&& section) {
    try {
        return section();
    } catch (...) {
        report_pipeline_failure(location);
        // Due at once: earlier() then picks this time, and the worker, finding it already come,
        // makes the next pass after its retry period.
        return zelto::clock::now();
    }
}

}  // namespace

// tasks_mutex is declared after orders and before the task pipelines, so it is built before the
// three pipelines that keep a reference to it.
Pipelines::Pipelines(PipelineLink& link, Client* client)
    : orders(link, client), swaps(link, tasks_mutex), mints(link, tasks_mutex), removes(link, tasks_mutex) {}

std::shared_ptr<SwapTaskOnClient> Pipelines::swap(const token& token_in, const token& token_out, const asset& amount,
                                                  swap_callback on_update) {
    auto task = std::make_shared<SwapTaskOnClient>();
    task->token_in = token_in;
    task->token_out = token_out;
    task->amount = amount.value;
    task->on_update = std::move(on_update);
    return swaps.request(std::move(task));
}

std::shared_ptr<MintTask> Pipelines::mint(const token& token0, const token& token1, const asset& amount0,
                                          const asset& amount1, const int& bandwidth, mint_callback on_update) {
    auto task = std::make_shared<MintTask>();
    task->token0 = token0;
    task->token1 = token1;
    task->amount0 = amount0.value;
    task->amount1 = amount1.value;
    task->bandwidth = bandwidth;
    task->on_update = std::move(on_update);
    return mints.request(std::move(task));
}

std::shared_ptr<RemoveTask> Pipelines::remove(const int& position_id, remove_callback on_update) {
    auto task = std::make_shared<RemoveTask>();
    task->position_id = position_id;
    task->on_update = std::move(on_update);
    return removes.request(std::move(task));
}

PassDue Pipelines::pass() {
    PassDue due = guarded("zelto::adapters::Client::run()::orders_automaton", [&] { return orders.pass(); });
    // For example, orders none, swaps due in five seconds, mints now and removes none: the pass
    // returns now.
    due = earlier(due, guarded("zelto::adapters::Client::run()::swaps_automaton",
                               [&] { return swaps.pass(zelto::clock::now()); }));
    due = earlier(due,
                  guarded("zelto::adapters::Client::MintAutomaton", [&] { return mints.pass(zelto::clock::now()); }));
    due = earlier(due, guarded("zelto::adapters::Client::RemovePositionAutomaton",
                               [&] { return removes.pass(zelto::clock::now()); }));
    return due;
}

}  // namespace zelto::adapters
