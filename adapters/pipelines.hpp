#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "adapters/model/blockchain_task.hpp"
#include "adapters/order_pipeline.hpp"
#include "adapters/pass_due.hpp"
#include "adapters/pipeline_link.hpp"
#include "adapters/task_pipeline.hpp"
#include "framework/common/currency.hpp"

namespace zelto::adapters {

class Client;

// The order pipeline and the three task pipelines of one adapter client, and the pass that the
// client's worker thread makes over them when the link's `wake_worker` asks for one or when the time
// the last pass gave has come. A pass can also be run directly: tests and the fuzzer drive it
// against a fake link, with "now" from zelto::clock.
class Pipelines {
public:
    using token = std::shared_ptr<const zelto::blockchain::Token>;
    using asset = zelto::currency::Currency<zelto::currency::ASSET>;
    using swap_callback = std::function<void(const std::shared_ptr<zelto::blockchain::SwapTask>&)>;
    using mint_callback = std::function<void(const std::shared_ptr<zelto::blockchain::MintTask>&)>;
    using remove_callback = std::function<void(const std::shared_ptr<zelto::blockchain::RemoveTask>&)>;

    // `client` is what the order-update hooks receive (none in tests).
    Pipelines(PipelineLink& link, Client* client);
    Pipelines(const Pipelines&) = delete;
    Pipelines& operator=(const Pipelines&) = delete;

    // ---- Task requests: each queues a NEW task with a fresh id and returns it; nothing is checked
    // or sent until the next pass. `on_update` runs when the task completes (see TaskPipeline) ----
    std::shared_ptr<zelto::blockchain::SwapTaskOnClient> swap(const token& token_in, const token& token_out,
                                                              const asset& amount, swap_callback on_update);
    std::shared_ptr<zelto::blockchain::MintTask> mint(const token& token0, const token& token1, const asset& amount0,
                                                      const asset& amount1, const int& bandwidth,
                                                      mint_callback on_update);
    std::shared_ptr<zelto::blockchain::RemoveTask> remove(const int& position_id, remove_callback on_update);

    // One pass: the orders section, then the swaps, mint and remove-position sections, each with
    // its own "now". A section that fails is reported with its location, and the next one runs.
    // Returns the earliest time at which a section wants its next pass (a section that failed wants
    // it at once), none while every order and task waits for a request or a report.
    PassDue pass();

    OrderPipeline orders;

private:
    std::recursive_mutex tasks_mutex;  // shared by the three kinds, so a callback may request any kind

public:
    TaskPipeline<zelto::blockchain::SwapTaskOnClient> swaps;
    TaskPipeline<zelto::blockchain::MintTask> mints;
    TaskPipeline<zelto::blockchain::RemoveTask> removes;
};

}  // namespace zelto::adapters
