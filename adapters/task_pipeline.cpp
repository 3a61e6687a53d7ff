/*
 * Drives each blockchain task kind from request to completion. Requests append tasks to a list and
 * wake the worker. Each pass walks the list and steps every task from NEW through validation to
 * SENT, failing it when it is refused or when no confirmation comes within
 * RECEIVE_CONFIRMATION_TIMEOUT, and returns the earliest time a task needs another pass. The
 * adapter's reports reach on_update, which merges them into the matching task and completes it on
 * FINISHED. A TaskKind specialisation gives each kind its message, checks and texts. All list
 * access holds the shared recursive mutex, which stays held while completion runs the task's
 * callback.
 */
#include "adapters/task_pipeline.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "adapters/catalogue/outbound_messages.hpp"
#include "framework/journal/journal.hpp"

namespace zelto::adapters {

namespace {

using zelto::blockchain::MintTask;
using zelto::blockchain::RemoveTask;
using zelto::blockchain::SwapTaskOnClient;
using zelto::blockchain::TaskResult;
using zelto::blockchain::TaskState;
using J = zelto::journal;

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// A missing token reads "(not set)", so the texts of a task refused for that reason can still be
// written.
std::string symbol(const std::shared_ptr<const zelto::blockchain::Token>& token) {
    return token ? token->symbol : "(not set)";
}

std::string money(const zelto::blockchain::asset& amount) { return amount.as_string(true); }

// Why a new task is refused: its reason and note.
template <typename Task>
using Failure = std::optional<std::pair<typename Task::FailReason, std::string>>;

// Every refusal that validation finds carries MALFORMED; connection and sending failures use other
// reasons in step.
template <typename Task>
Failure<Task> malformed(const char* note) {
    return std::make_pair(Task::FailReason::MALFORMED, std::string(note));
}

const std::string TIMEOUT_REMARK = " is failed because there is no ACK from adapter in reasonable time";

// Each kind's own part.
template <typename Task>
struct TaskKind;

template <>
struct TaskKind<SwapTaskOnClient> {
    using message = zelto::ipn::adapters::BlockchainSwapTask;
    // Where failures in a step or a callback are reported; the same text as the swaps guard in
    // Pipelines::pass.
    static constexpr const char* location = "zelto::adapters::Client::run()::swaps_automaton";
    static constexpr const char* prefix = "[zelto::adapters::Client::SwapAutomaton] ";
    static constexpr const char* completion_prefix = prefix;
    static constexpr const char* name = "Swap task";
    static constexpr const char* timeout_note = "There is no ACK to swap task from adapter in reasonable time";

    // Checks run in order and the first failing one gives the note: an amount of 0 with no Token
    // In gives "Task amount is 0". The token check compares pointers, so two separate Token
    // objects pass even when they describe the same token.
    static Failure<SwapTaskOnClient> invalid(const SwapTaskOnClient& t) {
        if (t.amount.isZero()) return malformed<SwapTaskOnClient>("Task amount is 0");
        if (!t.amount.isValidNumber()) return malformed<SwapTaskOnClient>("Task amount is not a number");
        if (!t.token_in) return malformed<SwapTaskOnClient>("Token In is not set");
        if (!t.token_out) return malformed<SwapTaskOnClient>("Token Out is not set");
        if (t.token_in == t.token_out) return malformed<SwapTaskOnClient>("Token In is the same as Token Out");
        return std::nullopt;
    }
    // Written before validation in step, so a task that is then refused is still logged as
    // processing.
    static void new_task_texts(const SwapTaskOnClient& t, const std::string& letter) {
        const std::string id = t.id.as_string();
        pipeline_log(std::string(prefix) + "A new swap task " + in_quotes(id) + " is processing on adapter " + letter +
                     ":" + " Token In: " + symbol(t.token_in) + " Token Out: " + symbol(t.token_out) +
                     " Amount: " + money(t.amount));
        pipeline_journal(
            std::string(prefix) + "A new swap task " + J::decorate_entity("ID", id) + " is processing on adapter " +
            J::decorate_symbol(letter) + J::decorate_entity("Token In", symbol(t.token_in)) +
            J::decorate_entity("Token Out", symbol(t.token_out)) + J::decorate_entity("Amount", money(t.amount)));
    }
    static void sending_texts(const SwapTaskOnClient& t) {
        pipeline_log(std::string(prefix) + "Sending Swap task " + in_quotes(t.id.as_string()) + " to adapter");
        pipeline_journal(std::string(prefix) + "Sending " + J::decorate_entity("Swap task", t.id.as_string()) +
                         " to adapter");
    }
    static void timeout_texts(const SwapTaskOnClient& t) {
        pipeline_log(std::string(prefix) + "Swap task " + in_quotes(t.id.as_string()) + TIMEOUT_REMARK);
        pipeline_journal(std::string(prefix) + J::decorate_entity("Swap task", t.id.as_string()) + TIMEOUT_REMARK);
    }
    // The subject of the completion texts.
    static std::string subject(const SwapTaskOnClient& t) { return "A swap task " + in_quotes(t.id.as_string()); }
    static std::string journal_subject(const SwapTaskOnClient& t, bool) {
        return "A swap task " + J::decorate_entity("ID", t.id.as_string());
    }
};

template <>
struct TaskKind<MintTask> {
    using message = zelto::ipn::adapters::BlockchainMintTask;
    static constexpr const char* location = "zelto::adapters::Client::MintAutomaton";
    static constexpr const char* prefix = "[zelto::adapters::Client::MintAutomaton] ";
    static constexpr const char* completion_prefix = prefix;
    static constexpr const char* name = "Mint task";
    static constexpr const char* timeout_note = "There is no ACK to mint task from adapter in reasonable time";

    // Same pattern as the swap checks; any bandwidth not above zero is refused, and the two tokens
    // are compared as pointers.
    static Failure<MintTask> invalid(const MintTask& t) {
        if (t.amount0.isZero()) return malformed<MintTask>("Task amount0 is 0");
        if (!t.amount0.isValidNumber()) return malformed<MintTask>("Task amount0 is not a number");
        if (t.amount1.isZero()) return malformed<MintTask>("Task amount1 is 0");
        if (!t.amount1.isValidNumber()) return malformed<MintTask>("Task amount1 is not a number");
        if (!t.token0) return malformed<MintTask>("Token0 is not set");
        if (!t.token1) return malformed<MintTask>("Token1 is not set");
        if (t.bandwidth <= 0) return malformed<MintTask>("Task bandwidth is 0");
        if (t.token0 == t.token1) return malformed<MintTask>("Token0 is the same as Token1");
        return std::nullopt;
    }
    static void new_task_texts(const MintTask& t, const std::string& letter) {
        const std::string id = t.id.as_string();
        const std::string bandwidth = std::to_string(t.bandwidth);
        pipeline_log(std::string(prefix) + "A new mint task " + in_quotes(id) + " is processing on adapter " + letter +
                     ":" + " Token0: " + symbol(t.token0) + " Token1: " + symbol(t.token1) + " Amount0: " +
                     money(t.amount0) + " Amount1: " + money(t.amount1) + " Bandwidth: " + bandwidth + " ticks");
        pipeline_journal(std::string(prefix) + "A new mint task " + J::decorate_entity("ID", id) +
                         " is processing on adapter " + J::decorate_symbol(letter) +
                         J::decorate_entity(symbol(t.token0), money(t.amount0)) +
                         J::decorate_entity(symbol(t.token1), money(t.amount1)) +
                         J::decorate_entity("Bandwidth", bandwidth + " ticks"));
    }
    static void sending_texts(const MintTask& t) {
        pipeline_log(std::string(prefix) + "Sending Mint Task " + in_quotes(t.id.as_string()) + " to adapter");
        pipeline_journal(std::string(prefix) + "Sending " + J::decorate_entity("Mint Task", t.id.as_string()) +
                         " to adapter");
    }
    static void timeout_texts(const MintTask& t) {
        pipeline_log(std::string(prefix) + "Mint task " + in_quotes(t.id.as_string()) + TIMEOUT_REMARK);
        pipeline_journal(std::string(prefix) + J::decorate_entity("Mint task", t.id.as_string()) + TIMEOUT_REMARK);
    }
    static std::string subject(const MintTask& t) { return "A mint task " + in_quotes(t.id.as_string()); }
    static std::string journal_subject(const MintTask& t, bool) {
        return "A mint task " + J::decorate_entity("ID", t.id.as_string());
    }
};

template <>
struct TaskKind<RemoveTask> {
    using message = zelto::ipn::adapters::BlockchainRemoveTask;
    static constexpr const char* location = "zelto::adapters::Client::RemovePositionAutomaton";
    static constexpr const char* prefix = "[zelto::adapters::Client::RemovePositionAutomaton] ";
    // Completion texts of this kind carry a prefix of their own, unlike every other text of it.
    static constexpr const char* completion_prefix = "[zelto::adapters::Client::RemoveAutomaton] ";
    static constexpr const char* name = "Remove Position Task";
    static constexpr const char* timeout_note =
        "There is no ACK to remove position task from adapter in reasonable time";

    static Failure<RemoveTask> invalid(const RemoveTask& t) {
        // The only check of this kind: any position id not above zero is refused.
        if (t.position_id <= 0) return malformed<RemoveTask>("Task position ID is 0");
        return std::nullopt;
    }
    static void new_task_texts(const RemoveTask& t, const std::string& letter) {
        const std::string id = t.id.as_string();
        const std::string position = std::to_string(t.position_id);
        pipeline_log(std::string(prefix) + "A new remove position task " + in_quotes(id) +
                     " is processing on adapter " + letter + ":" + " Position ID: " + position);
        pipeline_journal(std::string(prefix) + "A new remove position task " + J::decorate_entity("ID", id) +
                         " is processing on adapter " + J::decorate_symbol(letter) +
                         J::decorate_entity("Position ID", position));
    }
    static void sending_texts(const RemoveTask& t) {
        pipeline_log(std::string(prefix) + "Sending Remove Position Task " + in_quotes(t.id.as_string()) +
                     " to adapter");
        pipeline_journal(std::string(prefix) + "Sending Remove Position " +
                         J::decorate_entity("Task ID", t.id.as_string()) + " to adapter");
    }
    static void timeout_texts(const RemoveTask& t) {
        pipeline_log(std::string(prefix) + "Remove Position Task " + in_quotes(t.id.as_string()) + TIMEOUT_REMARK);
        pipeline_journal(std::string(prefix) + J::decorate_entity("Remove Position Task", t.id.as_string()) +
                         TIMEOUT_REMARK);
    }
    static std::string subject(const RemoveTask& t) {
        return "A Remove Position " + in_quotes(std::to_string(t.position_id)) + " task " + in_quotes(t.id.as_string());
    }
    // The failed record writes the position id in its quoted form.
    static std::string journal_subject(const RemoveTask& t, bool failed) {
        const std::string position = std::to_string(t.position_id);
        return "A Remove Position " + (failed ? in_quotes(position) : J::decorate_entity("Position ID", position)) +
               " task " + J::decorate_entity("ID", t.id.as_string());
    }
};

// Used in warnings about reports; a value outside the four named states is written as its number,
// so 7 reads "7".
std::string state_text(TaskState state) {
    switch (state) {
        case TaskState::NEW: return "NEW";
        case TaskState::VALIDATED: return "VALIDATED";
        case TaskState::SENT: return "SENT";
        case TaskState::FINISHED: return "FINISHED";
    }
    return std::to_string(static_cast<int>(state));
}

std::string result_text(TaskResult result) {
    switch (result) {
        case TaskResult::NONE: return "NONE";
        case TaskResult::SUCCEEDED: return "SUCCEEDED";
        case TaskResult::FAILED: return "FAILED";
    }
    return std::to_string(static_cast<int>(result));
}

// The states a task is in before it is sent: only this client's worker sets them.
bool before_sending(TaskState state) { return state == TaskState::NEW || state == TaskState::VALIDATED; }

}  // namespace

// Keeps references to the link and to the mutex shared with the other kinds; both must outlive the
// pipeline.
template <typename Task>
TaskPipeline<Task>::TaskPipeline(PipelineLink& link_, std::recursive_mutex& mutex_) : link(link_), mutex(mutex_) {}

template <typename Task>
typename TaskPipeline<Task>::task_ptr TaskPipeline<Task>::request(task_ptr task) {
    // The worker is woken with the lock held, which the link allows because wake_worker may only
    // notify; the task is checked only on the next pass.
    std::lock_guard lock(mutex);
    list.push_back(task);
    link.wake_worker();
    return task;
}

template <typename Task>
std::vector<typename TaskPipeline<Task>::task_ptr> TaskPipeline<Task>::tasks() const {
    std::lock_guard lock(mutex);
    return list;
}

// ---- The worker's section ----

template <typename Task>
PassDue TaskPipeline<Task>::pass(std::chrono::system_clock::time_point now) {
    // Held for the whole pass, callbacks included; being recursive, it lets a callback request a
    // task of any kind without deadlocking.
    std::lock_guard lock(mutex);
    const std::string letter = link.letter_text();
    PassDue due;
    // By position: a callback may append to the list.
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A copy of the pointer, not a reference: a push_back by a callback may reallocate the
        // list. Tasks it appends are reached in this same pass, since the size is read again.
        const task_ptr task = list[i];
        try {
            step(task, now, letter);
        } catch (...) {
            // The task keeps whatever state it had reached when the throw left step, and the next
            // task is taken up.
            report_pipeline_failure(TaskKind<Task>::location);
        }
        // Still NEW or VALIDATED after step means a throw cut it short, so the pass asks to run
        // again at once; the worker then waits its retry period.
        if (before_sending(task->state)) {
            due = earlier(due, now);  // a failure held it back
        } else if (task->state == TaskState::SENT) {
            // A sent task is due when its confirmation time-out ends, limited to the clock's last
            // time point so that a far sending time cannot overflow.
            due = earlier(due, limit_end(task->sent_at, RECEIVE_CONFIRMATION_TIMEOUT));
        }
    }
    // None when the list is empty or every task has finished, so this section asks for no pass.
    return due;
}

template <typename Task>
void TaskPipeline<Task>::step(const task_ptr& task, std::chrono::system_clock::time_point now,
                              const std::string& letter) {
    using Kind = TaskKind<Task>;
    // The three stages fall through: one call can take a task from NEW to SENT, and one marked
    // failed is FINISHED, so the later stages skip it.
    if (task->state == TaskState::NEW) {
        Kind::new_task_texts(*task, letter);
        auto failure = Kind::invalid(*task);
        // The kind's own checks come first, then the connection, then whether the adapter is
        // operative; the first failure found is the one recorded.
        if (!failure && !link.is_connected())
            failure = std::make_pair(FailReason::TRANSPORT_ERROR, std::string("Connection to adapter is closed"));
        if (!failure && !link.is_operative())
            failure = std::make_pair(FailReason::TRANSPORT_ERROR, std::string("Adapter is inoperative"));
        if (failure) {
            mark_failed(task, failure->first, failure->second, letter);
        } else {
            task->state = TaskState::VALIDATED;
        }
    }
    if (task->state == TaskState::VALIDATED) {
        Kind::sending_texts(*task);
        std::optional<std::string> failure;
        try {
            // A link that went down after the check drops the message without a report; the task
            // still counts as SENT and is failed by the time-out.
            link.notify(typename Kind::message(task).raw_event());
            // Set only once notify returns: a throw leaves the task VALIDATED, to be marked failed
            // below.
            task->sent_at = now;
            task->state = TaskState::SENT;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown exception";
        }
        // Whether or not the link took the message, it is never sent again.
        if (failure)
            mark_failed(task, FailReason::UNSPECIFIED,
                        "An exception catched while sending the task to adapter: " + *failure, letter);
    }
    // A task sent in this call has sent_at equal to now, so with a time-out above zero it times
    // out only on a later pass, one whose now reaches the due time that pass returned.
    if (task->state == TaskState::SENT && now >= task->sent_at + RECEIVE_CONFIRMATION_TIMEOUT) {
        Kind::timeout_texts(*task);
        mark_failed(task, FailReason::TRANSPORT_ERROR, Kind::timeout_note, letter);
    }
}

// ---- Completion ----

template <typename Task>
void TaskPipeline<Task>::mark_succeed(const task_ptr& task, const std::string& letter) {
    using Kind = TaskKind<Task>;
    // State and result are set before the texts and the callback, so the callback sees the
    // completed task.
    task->state = TaskState::FINISHED;
    task->result = TaskResult::SUCCEEDED;
    pipeline_log(std::string(Kind::completion_prefix) + Kind::subject(*task) + " is SUCCEED on adapter " + letter);
    pipeline_journal(std::string(Kind::completion_prefix) + Kind::journal_subject(*task, false) + " is " +
                     J::decorate_positive("SUCCEED") + " on adapter " + J::decorate_symbol(letter));
    call_back(task);
}

template <typename Task>
void TaskPipeline<Task>::mark_failed(const task_ptr& task, const FailReason& reason, std::string note,
                                     const std::string& letter) {
    using Kind = TaskKind<Task>;
    // The note is taken by value, so on_update passing the task's own note copies it before it is
    // overwritten.
    task->state = TaskState::FINISHED;
    task->result = TaskResult::FAILED;
    task->fail_reason = reason;
    task->note = std::move(note);
    const std::string why = Task::FailReasonToString(reason);
    const std::string& n = task->note;
    // An empty note leaves out the parentheses; the journal likewise leaves out its Note entry.
    pipeline_log(std::string(Kind::completion_prefix) + Kind::subject(*task) + " is FAILED on adapter " + letter +
                 " with reason " + in_quotes(why) + (n.empty() ? "" : " (" + n + ")"));
    pipeline_journal(std::string(Kind::completion_prefix) + Kind::journal_subject(*task, true) + " is " +
                     J::decorate_negative("FAILED") + " on adapter " + J::decorate_symbol(letter) + " with " +
                     J::decorate_entity("Reason", why) + (n.empty() ? "" : J::decorate_entity("Note", n)));
    call_back(task);
}

template <typename Task>
void TaskPipeline<Task>::call_back(const task_ptr& task) {
    if (!task->on_update) return;
    try {
        task->on_update(task);
    } catch (...) {
        // A throwing callback is reported with the kind's location; the task stays completed and
        // the pass goes on.
        report_pipeline_failure(TaskKind<Task>::location);
    }
}

// ---- The adapter's updates ----

template <typename Task>
void TaskPipeline<Task>::warn(const Task& task, const std::string& letter, const std::string& outcome) const {
    using Kind = TaskKind<Task>;
    // Goes through the two-argument pipeline_warning, so it shares the throttle kind of the
    // pipelines' general warnings for this peer.
    pipeline_warning(link, std::string(Kind::prefix) + Kind::name + " " + in_quotes(task.id.as_string()) +
                               " on adapter " + letter + " " + outcome);
}

template <typename Task>
void TaskPipeline<Task>::on_update(const report& carried) {
    std::lock_guard lock(mutex);
    // Found by id, the first match if several share it; a report for an id not in the list is
    // ignored without a warning.
    const auto at = std::find_if(list.begin(), list.end(), [&](const task_ptr& t) { return t->id == carried.id; });
    if (at == list.end()) return;
    const task_ptr task = *at;
    const std::string letter = link.letter_text();
    report incoming = carried;
    const TaskState before = task->state;

    // A finished task only takes FINISHED reports. They are merged, but its callback never runs
    // again, and a result changed by the merge (FAILED to SUCCEEDED, say) is warned about.
    if (before == TaskState::FINISHED) {
        if (incoming.state != TaskState::FINISHED) {
            warn(*task, letter,
                 "is reported in state " + state_text(incoming.state) +
                     " after it has finished; the report is ignored");
            return;
        }
        const TaskResult result_before = task->result;
        task->update(incoming);
        if (task->result != result_before)
            warn(*task, letter,
                 "is reported with the result " + result_text(task->result) + " after it finished with the result " +
                     result_text(result_before) + "; it is not completed again");
        return;
    }
    // For example, a SENT task reported VALIDATED is warned about and stays SENT; the report's
    // other fields are still merged.
    if (before_sending(incoming.state)) {
        // Only the worker moves a task towards sending: it is never validated or sent again.
        if (incoming.state != before)
            warn(*task, letter,
                 "is reported in state " + state_text(incoming.state) + "; it stays in state " + state_text(before));
        incoming.state = before;
    }
    // A result of NONE, or any number outside the named results, counts as no outcome.
    if (incoming.state == TaskState::FINISHED && incoming.result != TaskResult::SUCCEEDED &&
        incoming.result != TaskResult::FAILED) {
        // Finished without an outcome: nothing to complete it with, so it is not taken as the end.
        warn(*task, letter,
             "is reported FINISHED with the result " + result_text(incoming.result) + "; it stays in state " +
                 state_text(before));
        incoming.state = before;
    }
    task->update(incoming);
    // Its time-out runs again from its sending time.
    if (before != TaskState::SENT && task->state == TaskState::SENT) link.wake_worker();
    if (task->state != TaskState::FINISHED) return;
    // A report that finishes the task completes it here; a failure keeps the reason and note the
    // report gave.
    if (task->result == TaskResult::SUCCEEDED) {
        mark_succeed(task, letter);
    } else {
        mark_failed(task, task->fail_reason, task->note, letter);
    }
}

// The member definitions live only in this file, so these three instantiations are the kinds the
// template can be used with.
template class TaskPipeline<SwapTaskOnClient>;
template class TaskPipeline<MintTask>;
template class TaskPipeline<RemoveTask>;

}  // namespace zelto::adapters
