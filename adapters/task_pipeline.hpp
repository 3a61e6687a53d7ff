#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/model/blockchain_task.hpp"
#include "adapters/pass_due.hpp"
#include "adapters/pipeline_link.hpp"

namespace zelto::adapters {

// The record an adapter's update of a task carries: the task kind itself, or for a swap the swap
// without the client's own sending time.
template <typename Task>
struct TaskReportOf {
    using type = Task;
};
template <>
struct TaskReportOf<zelto::blockchain::SwapTaskOnClient> {
    using type = zelto::blockchain::SwapTask;
};

// One kind of blockchain task (swap, mint or remove position) on its way through the adapter client:
// one implementation for the three kinds, which differ only in their validation, their message and
// their texts (task_pipeline.cpp).
//
// A request queues a NEW task. Each pass of the worker validates new tasks, sends them to the
// adapter, and fails those the adapter does not acknowledge within 60 s. The adapter's updates carry
// the task's progress; a task that reaches FINISHED, here or on the adapter, is completed once: its
// console line and journal record, then its own callback. A task is sent at most once: an update
// never takes a task back to NEW or VALIDATED, and never out of FINISHED (an update that changes a
// finished task's result is taken without a second completion and gives one warning).
//
// A request wakes the worker (the link's `wake_worker`), and so does an update that leaves a task
// SENT that was not (its time-out runs again); each pass says when the next is due for the time-outs
// of the tasks it leaves SENT. Any other update wakes nobody: the completion is made by the update
// itself, and a task in one of the adapter's own states waits for a further update.
//
// Threads and locks. One recursive mutex, shared by the three kinds, guards every list and every
// task in them: the requests, the updates (In Queue thread) and the sections of a pass (worker
// thread) hold it, through every completion and callback. So a callback may read its task, and may
// request further tasks of any kind or place orders; the lists only grow, and a pass walks them by
// position, so a task requested from a callback is looked at in the same walk.
template <typename Task>
class TaskPipeline {
public:
    using task_ptr = std::shared_ptr<Task>;
    using report = typename TaskReportOf<Task>::type;
    using FailReason = typename Task::FailReason;

    // A SENT task fails when now >= its sending time + the limit.
    static constexpr std::chrono::nanoseconds RECEIVE_CONFIRMATION_TIMEOUT{60'000'000'000};

    TaskPipeline(PipelineLink& link, std::recursive_mutex& mutex);
    TaskPipeline(const TaskPipeline&) = delete;
    TaskPipeline& operator=(const TaskPipeline&) = delete;

    // Appends a task (built NEW by the caller) and returns it.
    task_ptr request(task_ptr task);
    // The adapter's update of a task: dropped when no task has its id.
    void on_update(const report& carried);
    // The kind's section of one pass. Returns when a pass is next due for the kind's tasks: the
    // first time-out among those left SENT, `now` when a failure held back a new task, none while
    // no task has a time-out running.
    PassDue pass(std::chrono::system_clock::time_point now);
    // The tasks in request order.
    std::vector<task_ptr> tasks() const;

private:
    void step(const task_ptr& task, std::chrono::system_clock::time_point now, const std::string& letter);
    // Completion: FINISHED with its result, the texts, then the task's callback.
    void mark_succeed(const task_ptr& task, const std::string& letter);
    void mark_failed(const task_ptr& task, const FailReason& reason, std::string note, const std::string& letter);
    void call_back(const task_ptr& task);
    void warn(const Task& task, const std::string& letter, const std::string& outcome) const;

    PipelineLink& link;
    std::recursive_mutex& mutex;
    std::vector<task_ptr> list;
};

extern template class TaskPipeline<zelto::blockchain::SwapTaskOnClient>;
extern template class TaskPipeline<zelto::blockchain::MintTask>;
extern template class TaskPipeline<zelto::blockchain::RemoveTask>;

}  // namespace zelto::adapters
