#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "adapters/model/token.hpp"
#include "framework/common/currency.hpp"
#include "framework/common/uid.hpp"

// The three kinds of task a blockchain adapter carries out for the adapter client (swap, mint,
// remove position), as the client keeps them and as the adapter reports their progress in JSON.
namespace zelto::blockchain {

// The client's states of a task; 4, 5 and 6 are the adapter's own, stored as reported.
enum class TaskState : std::int32_t {
    NEW = 1,        // queued by the client
    VALIDATED = 2,  // ready to send
    SENT = 3,       // answer awaited
    FINISHED = 7,   // completed by the adapter or failed in the client
};

enum class TaskResult : std::int32_t { NONE = 0, SUCCEEDED = 1, FAILED = 2 };

using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using asset = currency::Currency<currency::ASSET>;

// What the three kinds share, written once: each kind's own failure reasons, reading a report and
// taking a report into a kept task. Each kind lists its reported fields, key and member, in one
// table (blockchain_task.cpp) that both operations walk.
template <typename Kind>
class BlockchainTask {
public:
    enum class FailReason : std::int32_t { UNSPECIFIED = 0, MALFORMED = 1, TRANSPORT_ERROR = 2 };

    // "unspecified", "malformed", "transport error"; "unknown" for any other value.
    static std::string FailReasonToString(const FailReason& reason);

    // Reads a report: a JSON object with every key of the kind's table. Any failure (not JSON, not
    // an object, an absent key, a wrong type, a number out of range, a bad uid text) is a
    // zelto::exception with the report (made printable) as its input text and the location
    // "zelto::blockchain::<Kind>::parse()". An unknown token symbol gives an empty token pointer.
    static Kind parse(const std::string& text);

    // Takes every reported field of `other` that differs from this task's (ids by number, tokens by
    // pointer, amounts to their precision, the rest by value); the callback and `sent_at` stay.
    // True when anything changed.
    bool update(const Kind& other);
};

// A swap of `amount` of `token_in` for `token_out`.
class SwapTask : public BlockchainTask<SwapTask> {
public:
    uid id;
    TaskState state = TaskState::NEW;
    std::shared_ptr<const Token> token_in;
    std::shared_ptr<const Token> token_out;
    asset amount;
    TaskResult result = TaskResult::NONE;
    FailReason fail_reason = FailReason::UNSPECIFIED;
    std::string note;
    std::function<void(const std::shared_ptr<SwapTask>&)> on_update;
};

// A swap as the client queues it: with the time it was sent, the base of its answer time-out.
class SwapTaskOnClient : public SwapTask {
public:
    time_point sent_at;
};

// A mint of a position of width `bandwidth` from `amount0` of `token0` and `amount1` of `token1`.
class MintTask : public BlockchainTask<MintTask> {
public:
    uid id;
    TaskState state = TaskState::NEW;
    std::shared_ptr<const Token> token0;
    std::shared_ptr<const Token> token1;
    asset amount0;
    asset amount1;
    std::int32_t bandwidth = 0;
    TaskResult result = TaskResult::NONE;
    FailReason fail_reason = FailReason::UNSPECIFIED;
    std::string note;
    std::function<void(const std::shared_ptr<MintTask>&)> on_update;
    time_point sent_at;
};

// The removal of the position `position_id`.
class RemoveTask : public BlockchainTask<RemoveTask> {
public:
    uid id;
    TaskState state = TaskState::NEW;
    std::int32_t position_id = 0;
    TaskResult result = TaskResult::NONE;
    FailReason fail_reason = FailReason::UNSPECIFIED;
    std::string note;
    std::function<void(const std::shared_ptr<RemoveTask>&)> on_update;
    time_point sent_at;
};

extern template class BlockchainTask<SwapTask>;
extern template class BlockchainTask<MintTask>;
extern template class BlockchainTask<RemoveTask>;

}  // namespace zelto::blockchain
