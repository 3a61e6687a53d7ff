// The blockchain task pipelines (swap, mint, remove position), a pass at a time against a fake link
// and a stepped clock: validation per kind, the message sent, the time-out, completion exactly once,
// the adapter's updates (a task is sent at most once, FINISHED is final), callbacks that request
// further tasks, and the journal texts read back from a journal in a temporary folder.
#include "adapters/task_pipeline.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/pipelines.hpp"
#include "framework/common/paths.hpp"
#include "framework/journal/journal.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/fake_pipeline_link.hpp"
#include "tests/support/isolated_run.hpp"
#include "tests/support/stepped_clock.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::adapters::Pipelines;
using zelto::adapters::TaskPipeline;
using zelto::blockchain::MintTask;
using zelto::blockchain::RemoveTask;
using zelto::blockchain::SwapTask;
using zelto::blockchain::SwapTaskOnClient;
using zelto::blockchain::TaskResult;
using zelto::blockchain::TaskState;
using zelto::blockchain::Token;
using zelto::blockchain::Tokens;
using zelto::testing::ConsoleRecorder;
using zelto::testing::FakePipelineLink;
using zelto::testing::SteppedClock;

// Drives the Pipelines object through its three request methods, its pass() and each pipeline's
// on_update(), then checks the task's state, what the callback recorded, the messages on the fake
// link and the console or journal lines. A FakePipelineLink stands in for the adapter connection
// and can be set disconnected, inoperative, in emergency or refusing. A SteppedClock gives the
// time that pass() works from, and a ConsoleRecorder keeps what is printed. The Kind structs give
// a typed suite each kind's request, pipeline and expected texts, so one set of tests covers all
// three kinds, while a table drives the validation refusals.
const std::string FS = "\x1C";
// As each kind's wire() builds it, a message is its code, then FS, then the task id, then the
// task's fields each led by US.
const std::string US = "\x1F";
// Line prefixes, one per automaton; PA starts only the completion line of a remove task, whose
// other lines start with PR.
const std::string PS = "[zelto::adapters::Client::SwapAutomaton] ";
const std::string PM = "[zelto::adapters::Client::MintAutomaton] ";
const std::string PR = "[zelto::adapters::Client::RemovePositionAutomaton] ";
const std::string PA = "[zelto::adapters::Client::RemoveAutomaton] ";
// Appended to a kind's timeout subject to make the line printed when a task gets no answer in
// time, e.g. PM + "Mint task \"<id>\"" + NO_ACK.
const std::string NO_ACK = " is failed because there is no ACK from adapter in reasonable time";
// Fixed start time for every clock here; a task sent in the first pass has sent_at equal to T0,
// and its time limit is counted from it.
const auto T0 = std::chrono::system_clock::time_point(1700000000000ms);
// Passed as an amount to reach the "not a number" checks.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Ids and position numbers appear quoted in console lines, so q("4711") gives "\"4711\"" for
// building the expected texts.
std::string q(const std::string& text) { return "\"" + text + "\""; }

// What a task's callback saw, each time it ran.
struct Seen {
    // Counts callback runs; the tests expect at most one for each task, on its completion.
    int calls = 0;
    TaskState state = TaskState::NEW;
    TaskResult result = TaskResult::NONE;
    // Stays -1 until a callback runs, then holds the task's fail_reason as an int: 0 prints as
    // "unspecified", 1 as "malformed" and 2 as "transport error".
    int reason = -1;
    std::string note;
};

// Builds a callback that copies the task's state, result, reason and note into seen on each run.
// seen is captured by reference, so it must outlive every pass or update that can call back. Task
// is the type the callback receives, which for a swap is SwapTask even though the pipeline holds
// SwapTaskOnClient.
template <typename Task>
std::function<void(const std::shared_ptr<Task>&)> recorder(Seen& seen) {
    return [&seen](const std::shared_ptr<Task>& task) {
        ++seen.calls;
        seen.state = task->state;
        seen.result = task->result;
        seen.reason = static_cast<int>(task->fail_reason);
        seen.note = task->note;
    };
}

// The pipelines' console lines (log lines and warnings).
std::vector<std::string> pipeline_lines(const ConsoleRecorder& console) {
    // Keeps only lines that start with the automaton prefix (rfind at position 0 is a starts-with
    // test), so other console output does not shift the indices the tests expect.
    std::vector<std::string> result;
    for (const auto& line : console.lines())
        if (line.rfind("[zelto::adapters::Client", 0) == 0) result.push_back(line);
    return result;
}

// ---- Each kind, for the tests they share ----

struct SwapKind {
    using Task = SwapTaskOnClient;
    using Report = SwapTask;
    // Swaps 1.5 WETH into USDC; the values are fixed so that wire() and sending_lines() can spell
    // them out.
    static std::shared_ptr<Task> request(Pipelines& p, Seen& seen) {
        return p.swap(Tokens::WETH, Tokens::USDC, 1.5, recorder<SwapTask>(seen));
    }
    static TaskPipeline<Task>& pipeline(Pipelines& p) { return p.swaps; }
    static std::string wire(const Task& t) {
        // Amounts are written with eight decimals, so 1.5 becomes "1.50000000" in the message as
        // well as in the log lines.
        return "@61692" + FS + t.id.as_string() + US + "WETH" + US + "USDC" + US + "1.50000000";
    }
    // The two lines a valid task prints in its first pass: the new-task line with its fields, then
    // the sending line.
    static std::vector<std::string> sending_lines(const Task& t) {
        const auto id = q(t.id.as_string());
        return {PS + "A new swap task " + id +
                    " is processing on adapter B: Token In: WETH Token Out: USDC Amount: 1.50000000 NTN",
                PS + "Sending Swap task " + id + " to adapter"};
    }
    static std::string timeout_line(const Task& t) { return PS + "Swap task " + q(t.id.as_string()) + NO_ACK; }
    // Subject of the completion line; each test appends the ending, such as " is SUCCEED on
    // adapter B".
    static std::string completed(const Task& t) { return PS + "A swap task " + q(t.id.as_string()); }
    // Note set on a task that times out; the completion line shows it in parentheses after the
    // reason.
    static constexpr const char* timeout_note = "There is no ACK to swap task from adapter in reasonable time";
    // Start of the warnings printed by on_update; it reads "Swap task", not the completion
    // subject's "A swap task".
    static constexpr const char* warning_prefix = "[zelto::adapters::Client::SwapAutomaton] Swap task ";
};

struct MintKind {
    using Task = MintTask;
    using Report = MintTask;
    static std::shared_ptr<Task> request(Pipelines& p, Seen& seen) {
        // 1000 USDC and 0.125 ETH with a bandwidth of 60, which is printed as "60 ticks" on the
        // console and sent as plain "60".
        return p.mint(Tokens::USDC, Tokens::ETH, 1000.0, 0.125, 60, recorder<MintTask>(seen));
    }
    static TaskPipeline<Task>& pipeline(Pipelines& p) { return p.mints; }
    static std::string wire(const Task& t) {
        return "@60287" + FS + t.id.as_string() + US + "USDC" + US + "ETH" + US + "1000.00000000" + US + "0.12500000" +
               US + "60";
    }
    static std::vector<std::string> sending_lines(const Task& t) {
        const auto id = q(t.id.as_string());
        return {PM + "A new mint task " + id +
                    " is processing on adapter B: Token0: USDC Token1: ETH Amount0: 1000.00000000 NTN Amount1: "
                    "0.12500000 NTN Bandwidth: 60 ticks",
                PM + "Sending Mint Task " + id + " to adapter"};
    }
    static std::string timeout_line(const Task& t) { return PM + "Mint task " + q(t.id.as_string()) + NO_ACK; }
    static std::string completed(const Task& t) { return PM + "A mint task " + q(t.id.as_string()); }
    static constexpr const char* timeout_note = "There is no ACK to mint task from adapter in reasonable time";
    static constexpr const char* warning_prefix = "[zelto::adapters::Client::MintAutomaton] Mint task ";
};

struct RemoveKind {
    using Task = RemoveTask;
    using Report = RemoveTask;
    static std::shared_ptr<Task> request(Pipelines& p, Seen& seen) {
        // Position 4711 appears in the message, in the new-task line and, quoted, in the
        // completion subject.
        return p.remove(4711, recorder<RemoveTask>(seen));
    }
    static TaskPipeline<Task>& pipeline(Pipelines& p) { return p.removes; }
    static std::string wire(const Task& t) { return "@60289" + FS + t.id.as_string() + US + "4711"; }
    static std::vector<std::string> sending_lines(const Task& t) {
        const auto id = q(t.id.as_string());
        return {PR + "A new remove position task " + id + " is processing on adapter B: Position ID: 4711",
                PR + "Sending Remove Position Task " + id + " to adapter"};
    }
    static std::string timeout_line(const Task& t) {
        return PR + "Remove Position Task " + q(t.id.as_string()) + NO_ACK;
    }
    // The completion line of a removal uses PA and names the position before the task id, unlike
    // this kind's other lines.
    static std::string completed(const Task& t) {
        return PA + "A Remove Position \"4711\" task " + q(t.id.as_string());
    }
    static constexpr const char* timeout_note =
        "There is no ACK to remove position task from adapter in reasonable time";
    static constexpr const char* warning_prefix =
        "[zelto::adapters::Client::RemovePositionAutomaton] Remove Position Task ";
};

// Typed fixture: each test below runs once per Kind, with Task the type the pipeline holds and
// Report the type its updates carry.
template <typename Kind>
class TaskKinds : public ::testing::Test {
protected:
    using Task = typename Kind::Task;
    using Report = typename Kind::Report;

    // A task of the kind, sent at the clock's time.
    std::shared_ptr<Task> sent_task() {
        // Requests the task and passes once at T0, so it is SENT with sent_at equal to T0 and two
        // console lines are already recorded; the tests count later lines from there.
        auto task = Kind::request(pipelines, seen);
        pipelines.pass();
        EXPECT_EQ(task->state, TaskState::SENT);
        return task;
    }
    // An update that carries `task` in `state` with `result`.
    static Report update(const Task& task, TaskState state, TaskResult result) {
        // The report is copy-initialised from the task, so it carries the same id and fields and
        // only its state and result differ; for a swap this makes a SwapTask out of a
        // SwapTaskOnClient.
        Report carried = task;
        carried.state = state;
        carried.result = result;
        return carried;
    }
    std::vector<std::string> lines() const { return pipeline_lines(console); }
    // Counts occurrences of "WARNING" in the recorded console, which covers the warnings on_update
    // prints.
    std::size_t warnings() const { return console.count("WARNING"); }

    // Members are built in declaration order, so the recorder and the clock exist before the link
    // and the pipelines and are destroyed after them.
    ConsoleRecorder console;
    SteppedClock clock{T0};
    FakePipelineLink link;
    // The second argument is null in every test here.
    Pipelines pipelines{link, nullptr};
    Seen seen;
};

using Kinds = ::testing::Types<SwapKind, MintKind, RemoveKind>;
TYPED_TEST_SUITE(TaskKinds, Kinds);

TYPED_TEST(TaskKinds, AValidTaskIsSentInItsFirstPassEvenInEmergencyMode) {
    this->link.emergency = true;  // tasks have no emergency-mode test
    auto task = TypeParam::request(this->pipelines, this->seen);
    EXPECT_EQ(task->state, TaskState::NEW);
    EXPECT_EQ(task->result, TaskResult::NONE);
    // Zero until the task is first sent.
    EXPECT_EQ(task->sent_at.time_since_epoch().count(), 0);
    // Ids are eight characters long.
    EXPECT_EQ(task->id.as_string().size(), 8u);
    this->pipelines.pass();
    EXPECT_EQ(task->state, TaskState::SENT);
    // sent_at takes the clock's time at the pass that sends the task.
    EXPECT_EQ(task->sent_at, T0);
    // Exactly one message, identical to the kind's wire().
    EXPECT_EQ(this->link.sent(), std::vector<std::string>{TypeParam::wire(*task)});
    EXPECT_EQ(this->lines(), TypeParam::sending_lines(*task));
    EXPECT_EQ(this->seen.calls, 0) << "only a completion calls back";
    // A second pass finds the task SENT and sends nothing more.
    this->pipelines.pass();
    EXPECT_EQ(this->link.sent().size(), 1u);
}

TYPED_TEST(TaskKinds, AnUnansweredTaskFailsAtSixtySecondsWithTwoLines) {
    auto task = this->sent_task();
    // One nanosecond short of the limit the task is still SENT; at exactly sixty seconds it fails,
    // so a task whose age equals the limit is timed out.
    this->clock.set(T0 + 60s - 1ns);
    this->pipelines.pass();
    EXPECT_EQ(task->state, TaskState::SENT);
    this->clock.set(T0 + 60s);
    this->pipelines.pass();
    EXPECT_EQ(task->state, TaskState::FINISHED);
    EXPECT_EQ(this->seen.calls, 1);
    EXPECT_EQ(this->seen.result, TaskResult::FAILED);
    EXPECT_EQ(this->seen.reason, 2) << "transport error";
    EXPECT_EQ(this->seen.note, TypeParam::timeout_note);
    const auto all = this->lines();
    // The two sending lines, then the timeout line and the completion line, both printed by the
    // same pass.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2], TypeParam::timeout_line(*task));
    EXPECT_EQ(all[3], TypeParam::completed(*task) + " is FAILED on adapter B with reason \"transport error\" (" +
                          TypeParam::timeout_note + ")");
    // An hour later a pass neither calls back again nor resends.
    this->clock.advance(1h);
    this->pipelines.pass();
    EXPECT_EQ(this->seen.calls, 1);
    EXPECT_EQ(this->link.sent().size(), 1u);
}

TYPED_TEST(TaskKinds, TheAdaptersEndCompletesTheTaskOnce) {
    struct Case {
        const char* name;
        TaskResult result;
        int reason;
        std::string note;
        std::string ending;  // after the subject of the completion line
    };
    // Reason 0 with an empty note ends the line after "unspecified"; a non-empty note is added in
    // parentheses, as the second case shows.
    const std::vector<Case> cases{
        {"succeeded", TaskResult::SUCCEEDED, 0, "", " is SUCCEED on adapter B"},
        {"failed with a note", TaskResult::FAILED, 1, "slippage too high",
         " is FAILED on adapter B with reason \"malformed\" (slippage too high)"},
        {"failed without a note", TaskResult::FAILED, 0, "", " is FAILED on adapter B with reason \"unspecified\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // seen is reset for each case while the console keeps every case's lines, so the checks
        // look at the last line and at a count taken before the repeat.
        this->seen = Seen{};
        auto task = this->sent_task();
        auto carried = this->update(*task, TaskState::FINISHED, c.result);
        // The int reason is cast to the task's own FailReason enum.
        carried.fail_reason = static_cast<typename TestFixture::Task::FailReason>(c.reason);
        carried.note = c.note;
        TypeParam::pipeline(this->pipelines).on_update(carried);
        EXPECT_EQ(this->seen.calls, 1);
        EXPECT_EQ(this->seen.state, TaskState::FINISHED);
        EXPECT_EQ(this->seen.result, c.result);
        EXPECT_EQ(this->seen.note, c.note);
        EXPECT_EQ(this->lines().back(), TypeParam::completed(*task) + c.ending);
        const auto count = this->lines().size();

        // The same update again, and passes well past the time limit: nothing more.
        TypeParam::pipeline(this->pipelines).on_update(carried);
        // Two minutes on is past the sixty-second limit, so a pass that still timed the task would
        // print and call back.
        this->clock.advance(2min);
        this->pipelines.pass();
        EXPECT_EQ(this->seen.calls, 1);
        EXPECT_EQ(this->lines().size(), count);
        EXPECT_EQ(this->warnings(), 0u);
    }
}

TYPED_TEST(TaskKinds, UpdatesNeverTakeATaskBackBeforeSendingSoItIsNeverSentAgain) {
    auto task = this->sent_task();
    // Each report of a state before sending leaves the task SENT with a warning; the pass after it
    // shows the task is not picked up and sent again.
    for (const auto state : {TaskState::NEW, TaskState::VALIDATED}) {
        SCOPED_TRACE(static_cast<int>(state));
        TypeParam::pipeline(this->pipelines).on_update(this->update(*task, state, TaskResult::NONE));
        EXPECT_EQ(task->state, TaskState::SENT);
        EXPECT_EQ(this->lines().back(),
                  TypeParam::warning_prefix + q(task->id.as_string()) + " on adapter B is reported in state " +
                      (state == TaskState::NEW ? "NEW" : "VALIDATED") + "; it stays in state SENT");
        this->pipelines.pass();
    }
    EXPECT_EQ(this->link.sent().size(), 1u);
    EXPECT_EQ(this->warnings(), 2u);
    EXPECT_EQ(this->seen.calls, 0);
}

TYPED_TEST(TaskKinds, TheAdaptersOwnStatesStopTheTimeLimit) {
    auto task = this->sent_task();
    // The value 5, cast to TaskState, is taken as the task's state; while it holds, passes over
    // ten minutes neither time the task out nor call back.
    TypeParam::pipeline(this->pipelines).on_update(this->update(*task, static_cast<TaskState>(5), TaskResult::NONE));
    EXPECT_EQ(static_cast<int>(task->state), 5);
    this->clock.advance(10min);
    this->pipelines.pass();
    EXPECT_EQ(static_cast<int>(task->state), 5);
    EXPECT_EQ(this->seen.calls, 0);
    // Back to SENT by the adapter: timed from the sending, so it fails in the next pass.
    TypeParam::pipeline(this->pipelines).on_update(this->update(*task, TaskState::SENT, TaskResult::NONE));
    // sent_at is still T0 and the clock is ten minutes on, so this pass fails the task for want of
    // an answer without sending again.
    this->pipelines.pass();
    EXPECT_EQ(this->seen.calls, 1);
    EXPECT_EQ(this->seen.note, TypeParam::timeout_note);
    EXPECT_EQ(this->link.sent().size(), 1u);
    EXPECT_EQ(this->warnings(), 0u);
}

TYPED_TEST(TaskKinds, FinishedIsFinalAndALaterResultWarnsWithoutASecondCompletion) {
    auto task = this->sent_task();
    // At exactly sixty seconds the task times out, as
    // AnUnansweredTaskFailsAtSixtySecondsWithTwoLines shows.
    this->clock.advance(60s);
    this->pipelines.pass();  // failed for want of an answer
    ASSERT_EQ(this->seen.calls, 1);
    const auto id = q(task->id.as_string());
    // Both warnings below start with this prefix, the quoted id and the adapter.
    const std::string who = TypeParam::warning_prefix + id + " on adapter B ";

    // An update that would take it out of FINISHED is ignored.
    TypeParam::pipeline(this->pipelines).on_update(this->update(*task, TaskState::SENT, TaskResult::NONE));
    EXPECT_EQ(task->state, TaskState::FINISHED);
    EXPECT_EQ(task->result, TaskResult::FAILED);
    EXPECT_EQ(this->lines().back(), who + "is reported in state SENT after it has finished; the report is ignored");

    // The adapter's own end: its result, reason and note are taken, with a warning and no completion.
    auto carried = this->update(*task, TaskState::FINISHED, TaskResult::SUCCEEDED);
    carried.note = "mined late";
    TypeParam::pipeline(this->pipelines).on_update(carried);
    EXPECT_EQ(task->state, TaskState::FINISHED);
    EXPECT_EQ(task->result, TaskResult::SUCCEEDED);
    EXPECT_EQ(task->note, "mined late");
    EXPECT_EQ(this->lines().back(),
              who +
                  "is reported with the result SUCCEEDED after it finished with the result FAILED; it is not "
                  "completed again");
    TypeParam::pipeline(this->pipelines).on_update(carried);  // the same again: nothing
    this->pipelines.pass();
    EXPECT_EQ(this->seen.calls, 1);
    // One warning for the SENT report and one for the late result; the repeated report adds none.
    EXPECT_EQ(this->warnings(), 2u);
    EXPECT_EQ(this->console.count(TypeParam::completed(*task)), 1u) << "one completion line";
    EXPECT_EQ(this->link.sent().size(), 1u);
}

TYPED_TEST(TaskKinds, FinishedWithoutAnOutcomeIsNotTheEnd) {
    auto task = this->sent_task();
    // FINISHED without a result is not taken as an end: the task stays SENT, with one warning and
    // no callback.
    TypeParam::pipeline(this->pipelines).on_update(this->update(*task, TaskState::FINISHED, TaskResult::NONE));
    EXPECT_EQ(task->state, TaskState::SENT);
    EXPECT_EQ(this->warnings(), 1u);
    EXPECT_EQ(this->seen.calls, 0);
    // A FINISHED report that carries a result then completes the task, calling back once.
    TypeParam::pipeline(this->pipelines).on_update(this->update(*task, TaskState::FINISHED, TaskResult::SUCCEEDED));
    EXPECT_EQ(this->seen.calls, 1);
    EXPECT_EQ(this->seen.result, TaskResult::SUCCEEDED);
}

TYPED_TEST(TaskKinds, AnUpdateForAnUnknownIdIsDropped) {
    auto task = this->sent_task();
    auto carried = this->update(*task, TaskState::FINISHED, TaskResult::SUCCEEDED);
    // An eight-character id that no task in the pipeline has.
    carried.id = zelto::uid("Unknown1");
    TypeParam::pipeline(this->pipelines).on_update(carried);
    EXPECT_EQ(task->state, TaskState::SENT);
    EXPECT_EQ(this->seen.calls, 0);
    // Only the two sending lines: the report for an unknown id prints nothing, not even a warning.
    EXPECT_EQ(this->lines().size(), 2u);
    EXPECT_EQ(this->warnings(), 0u);
}

// ---- Validation, kind by kind ----

struct ValidationCase {
    // Also becomes the test's name, through the name generator below.
    const char* name;
    // Requests the task (its callback records into `seen`) and returns the subject of its
    // completion line.
    std::function<std::string(Pipelines&, Seen&)> request;
    // Applied to the link before the task is requested.
    std::function<void(FakePipelineLink&)> link;
    int reason;  // 1 malformed, 2 transport error
    std::string note;
};

// A second USDC token object with its own symbol, name and decimals; the rows that pair it with
// Tokens::USDC get past the same-token check and fail only for the link.
std::shared_ptr<const Token> another_usdc() { return std::make_shared<const Token>(Token{"USDC", "USD Coin", 6}); }

// Subjects of the completion lines, built from the returned task; the id converts to a string for
// q, and the remove subject names the position first.
std::string swap_subject(const std::shared_ptr<SwapTaskOnClient>& t) { return PS + "A swap task " + q(t->id); }
std::string mint_subject(const std::shared_ptr<MintTask>& t) { return PM + "A mint task " + q(t->id); }
std::string remove_subject(const std::shared_ptr<RemoveTask>& t) {
    return PA + "A Remove Position " + q(std::to_string(t->position_id)) + " task " + q(t->id);
}

// Captures the tokens and the amount by value, so the returned request holds its own token
// pointers until the test calls it.
auto swap_of(std::shared_ptr<const Token> in, std::shared_ptr<const Token> out, double amount) {
    return [=](Pipelines& p, Seen& seen) { return swap_subject(p.swap(in, out, amount, recorder<SwapTask>(seen))); };
}
auto mint_of(std::shared_ptr<const Token> t0, std::shared_ptr<const Token> t1, double a0, double a1, int bandwidth) {
    return [=](Pipelines& p, Seen& seen) {
        return mint_subject(p.mint(t0, t1, a0, a1, bandwidth, recorder<MintTask>(seen)));
    };
}
auto remove_of(int position) {
    return [=](Pipelines& p, Seen& seen) { return remove_subject(p.remove(position, recorder<RemoveTask>(seen))); };
}
void good_link(FakePipelineLink&) {}
// A link that is neither connected nor operative; its rows show that the connection is checked
// before operability.
void link_down(FakePipelineLink& l) {
    l.connected = false;
    l.operative = false;
}
void inoperative(FakePipelineLink& l) { l.operative = false; }

std::vector<ValidationCase> validation_cases() {
    const auto ETH = Tokens::ETH;
    const auto USDC = Tokens::USDC;
    const double inf = std::numeric_limits<double>::infinity();
    // Rows that meet more than one condition show which check wins: for a swap the amount before
    // the tokens and the tokens before the link; for a mint Token0 before the bandwidth and the
    // bandwidth before the same-token test; for a removal the position before the link. Infinity
    // counts as not a number, and a negative bandwidth or position is reported as 0.
    return {
        // Swap.
        {"swap: amount 0, same token", swap_of(USDC, USDC, 0.0), link_down, 1, "Task amount is 0"},
        {"swap: amount not a number", swap_of(ETH, USDC, NaN), good_link, 1, "Task amount is not a number"},
        {"swap: amount infinite", swap_of(ETH, USDC, inf), good_link, 1, "Task amount is not a number"},
        {"swap: token in not set", swap_of(nullptr, nullptr, 1.0), good_link, 1, "Token In is not set"},
        {"swap: token out not set", swap_of(ETH, nullptr, 1.0), good_link, 1, "Token Out is not set"},
        {"swap: the same token object", swap_of(USDC, USDC, 1.0), link_down, 1, "Token In is the same as Token Out"},
        {"swap: link down", swap_of(USDC, another_usdc(), 1.0), link_down, 2, "Connection to adapter is closed"},
        {"swap: inoperative", swap_of(ETH, USDC, 1.0), inoperative, 2, "Adapter is inoperative"},
        // Mint.
        {"mint: both amounts 0", mint_of(ETH, USDC, 0.0, 0.0, 10), good_link, 1, "Task amount0 is 0"},
        {"mint: amount0 infinite", mint_of(ETH, USDC, inf, 0.0, 10), good_link, 1, "Task amount0 is not a number"},
        {"mint: amount1 0", mint_of(ETH, USDC, 1.0, 0.0, 10), good_link, 1, "Task amount1 is 0"},
        {"mint: amount1 not a number", mint_of(ETH, USDC, 1.0, NaN, 10), good_link, 1, "Task amount1 is not a number"},
        {"mint: token0 not set", mint_of(nullptr, USDC, 1.0, 1.0, 0), good_link, 1, "Token0 is not set"},
        {"mint: token1 not set", mint_of(ETH, nullptr, 1.0, 1.0, 0), good_link, 1, "Token1 is not set"},
        {"mint: bandwidth 0, same tokens", mint_of(ETH, ETH, 1.0, 1.0, 0), good_link, 1, "Task bandwidth is 0"},
        {"mint: bandwidth below 0", mint_of(ETH, USDC, 1.0, 1.0, -5), good_link, 1, "Task bandwidth is 0"},
        {"mint: the same token object", mint_of(ETH, ETH, 1.0, 1.0, 10), link_down, 1, "Token0 is the same as Token1"},
        {"mint: link down", mint_of(USDC, another_usdc(), 1.0, 1.0, 10), link_down, 2,
         "Connection to adapter is closed"},
        {"mint: inoperative", mint_of(ETH, USDC, 1.0, 1.0, 10), inoperative, 2, "Adapter is inoperative"},
        // Remove position.
        {"remove: position 0", remove_of(0), link_down, 1, "Task position ID is 0"},
        {"remove: position below 0", remove_of(-1), good_link, 1, "Task position ID is 0"},
        {"remove: link down", remove_of(7), link_down, 2, "Connection to adapter is closed"},
        {"remove: inoperative", remove_of(7), inoperative, 2, "Adapter is inoperative"},
    };
}

class TaskValidation : public ::testing::TestWithParam<ValidationCase> {};

// Each row runs on fresh objects and one pass, and must fail before anything is sent, with one
// callback and exactly a new-task line and a failed line.
TEST_P(TaskValidation, FailsTheTaskInItsFirstPassForTheFirstConditionThatHolds) {
    const auto& c = GetParam();
    ConsoleRecorder console;
    SteppedClock clock(T0);
    FakePipelineLink link;
    Pipelines pipelines(link, nullptr);
    c.link(link);
    Seen seen;
    const std::string subject = c.request(pipelines, seen);
    pipelines.pass();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.state, TaskState::FINISHED);
    EXPECT_EQ(seen.result, TaskResult::FAILED);
    EXPECT_EQ(seen.reason, c.reason);
    EXPECT_EQ(seen.note, c.note);
    EXPECT_TRUE(link.sent().empty());
    const auto lines = pipeline_lines(console);
    ASSERT_EQ(lines.size(), 2u) << "the new-task line, then the failed line";
    // Reason 1 prints as "malformed" and 2 as "transport error"; every row has a note, so the
    // parentheses are always present.
    const std::string reason = c.reason == 1 ? "malformed" : "transport error";
    EXPECT_EQ(lines[1], subject + " is FAILED on adapter B with reason " + q(reason) + " (" + c.note + ")");
    // A second pass must not call back again.
    pipelines.pass();
    EXPECT_EQ(seen.calls, 1);
}

// Test names may only hold letters, digits and underscores, so every other character becomes '_':
// "swap: amount 0, same token" gives swap__amount_0__same_token. The cast to unsigned char keeps
// isalnum defined for every char value.
INSTANTIATE_TEST_SUITE_P(Table, TaskValidation, ::testing::ValuesIn(validation_cases()), [](const auto& test) {
    std::string name;
    for (const char* c = test.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

TEST(TaskTexts, AMissingTokenIsNamedInTheNewTaskLine) {
    ConsoleRecorder console;
    SteppedClock clock(T0);
    FakePipelineLink link;
    Pipelines pipelines(link, nullptr);
    // No callback is given, so the refusal shows only in the task's state and on the console.
    const auto task = pipelines.swap(nullptr, Tokens::USDT, 2.0, nullptr);
    pipelines.pass();
    // A missing token is printed as "(not set)".
    EXPECT_EQ(pipeline_lines(console).front(), PS + "A new swap task " + q(task->id) +
                                                   " is processing on adapter B: Token In: (not set) Token Out: USDT "
                                                   "Amount: 2.00000000 NTN");
    EXPECT_EQ(task->state, TaskState::FINISHED) << "and refused, without a callback to call";
}

// ---- Callbacks that request further tasks ----

TEST(TaskCallbacks, ACallbackMayRequestTasksOfAnyKindFromAPassAndFromAnUpdate) {
    ConsoleRecorder console;
    SteppedClock clock(T0);
    FakePipelineLink link;
    Pipelines pipelines(link, nullptr);
    std::vector<std::shared_ptr<SwapTaskOnClient>> swaps;
    std::vector<std::shared_ptr<MintTask>> mints;
    int removed = 0;

    // Failed in the pass (position 0): requests another removal, of the kind whose list is being
    // walked, and a mint.
    pipelines.remove(0, [&](const std::shared_ptr<RemoveTask>&) {
        // Runs once, in the first pass, when position 0 is refused.
        ++removed;
        pipelines.remove(9, nullptr);  // the same kind, appended while its list is walked
        mints.push_back(pipelines.mint(Tokens::ETH, Tokens::USDC, 1.0, 1.0, 10, nullptr));
    });
    pipelines.pass();
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(mints.size(), 1u);
    // The new mint stays NEW: in this pass the mints were walked before the removes, so it waits
    // for the next pass.
    EXPECT_EQ(mints[0]->state, TaskState::NEW) << "the mint section of this pass had run already";
    const auto removes = pipelines.removes.tasks();
    ASSERT_EQ(removes.size(), 2u);
    // The removal appended by the callback is validated and sent in the same walk as the one that
    // failed.
    EXPECT_EQ(removes[1]->state, TaskState::SENT) << "looked at in the same walk";

    // Completed by an update: requests a swap, which the next pass sends.
    auto first = pipelines.swap(Tokens::ETH, Tokens::USDC, 1.0, [&](const std::shared_ptr<SwapTask>& t) {
        // Only a success requests the next swap.
        if (t->result == TaskResult::SUCCEEDED)
            swaps.push_back(pipelines.swap(Tokens::USDC, Tokens::ETH, 2.0, nullptr));
    });
    // Sends the first swap, and the mint requested in the previous pass goes out in this pass too.
    pipelines.pass();
    SwapTask carried = *first;
    carried.state = TaskState::FINISHED;
    carried.result = TaskResult::SUCCEEDED;
    // The update completes the first swap, and its callback requests a second one, which stays NEW
    // until the next pass.
    pipelines.swaps.on_update(carried);
    ASSERT_EQ(swaps.size(), 1u);
    pipelines.pass();
    EXPECT_EQ(swaps[0]->state, TaskState::SENT);
    EXPECT_EQ(mints[0]->state, TaskState::SENT);
    EXPECT_EQ(link.sent().size(), 4u) << "the second removal, the first swap, the mint, the second swap";
}

TEST(TaskCallbacks, AThrowingCallbackIsReportedAndTheOtherTasksGoOn) {
    ConsoleRecorder console;
    SteppedClock clock(T0);
    FakePipelineLink link;
    Pipelines pipelines(link, nullptr);
    int second = 0;
    // The first callback throws a std::runtime_error and the second an int; both are caught and
    // reported, and the third task's callback still runs in the same pass.
    pipelines.remove(0, [](const auto&) { throw std::runtime_error("callback failed"); });
    pipelines.remove(-1, [](const auto&) { throw 7; });
    pipelines.remove(0, [&](const auto&) { ++second; });
    pipelines.pass();
    EXPECT_EQ(second, 1);
    // The runtime_error's text and an unknown-exception text are each printed once, and both
    // reports end a line with the remove position automaton's name.
    EXPECT_EQ(console.count("callback failed"), 1u);
    EXPECT_EQ(console.count("Unknown exception"), 1u);
    EXPECT_EQ(console.count("zelto::adapters::Client::RemovePositionAutomaton\n"), 2u);
    for (const auto& task : pipelines.removes.tasks()) EXPECT_EQ(task->state, TaskState::FINISHED);
}

TEST(TaskSending, ALinkThatRefusesTheMessageFailsTheTaskWhichIsNeverSentAgain) {
    ConsoleRecorder console;
    SteppedClock clock(T0);
    FakePipelineLink link;
    Pipelines pipelines(link, nullptr);
    Seen seen;
    // The refusal surfaces as an exception whose message the task's note quotes.
    link.refuse = true;
    pipelines.swap(Tokens::ETH, Tokens::USDC, 1.0, recorder<SwapTask>(seen));
    pipelines.pass();
    link.refuse = false;
    // Lifting the refusal does not bring the task back: it is FINISHED after the first pass, and
    // no message is recorded.
    pipelines.pass();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.reason, 0) << "unspecified";
    EXPECT_EQ(seen.note, "An exception catched while sending the task to adapter: link refused the message");
    EXPECT_TRUE(link.sent().empty());
}

// ---- The journal ----

// The process has one journal: it is initialised in a child process of its own, so that the records
// it echoes on the console reach no other test.
void task_journal_texts() {
    ConsoleRecorder console;
    // Kept to the end of the process (which ends without destructors): the journal's thread reads it.
    static SteppedClock clock(T0);
    // A bare temporary deployment gives the journal database and the logs a folder of their own.
    zelto::testing::TempDeployment folder(zelto::testing::TempDeployment::Options::bare());
    ::setenv("ZELTO_LOG_DIR", (folder.folder() / "logs").c_str(), 1);
    ASSERT_EQ(zelto::paths::load_environment_overrides(), "");
    // The journal is initialised before the pipelines exist, so their lines are recorded from the
    // first pass on.
    ASSERT_TRUE(zelto::journal::initialize(folder.folder() / "tasks.db", zelto::application::DASHBOARD, "test"));

    FakePipelineLink link;
    Pipelines pipelines(link, nullptr);
    const auto swap = pipelines.swap(Tokens::WETH, Tokens::USDC, 1.5, nullptr);
    const auto mint = pipelines.mint(Tokens::USDC, Tokens::ETH, 1000.0, 0.125, 60, nullptr);
    const auto remove = pipelines.remove(4711, nullptr);
    // Position 0 is refused in the first pass, giving the only failed line before the timeout.
    const auto bad = pipelines.remove(0, nullptr);
    // Sends the swap, the mint and the first removal and fails the bad removal; the journal keeps
    // their lines in that order, swaps, then mints, then removes.
    pipelines.pass();
    SwapTask done = *swap;
    done.state = TaskState::FINISHED;
    done.result = TaskResult::SUCCEEDED;
    pipelines.swaps.on_update(done);
    RemoveTask removed = *remove;
    removed.state = TaskState::FINISHED;
    removed.result = TaskResult::SUCCEEDED;
    pipelines.removes.on_update(removed);
    // Only the mint is still unanswered, so this pass times it out.
    clock.advance(60s);
    pipelines.pass();
    // Flushes the queue before reading, so the page holds every record written above.
    zelto::journal::flush_queue();

    // Asks for verbose, general records within an hour either side of T0, a window that holds
    // every record, since the clock moved only sixty seconds.
    const auto page = zelto::journal::get_journal_page(0, 100, T0 - 1h, T0 + 1h, {zelto::JournalRecordType::VERBOSE},
                                                       {zelto::JournalRecordTopic::GENERAL}, "");
    std::vector<std::string> texts;
    for (const auto& record : page) texts.push_back(record.message);
    const std::string s = swap->id, m = mint->id, r = remove->id, b = bad->id;
    // The journal keeps the marked-up form: fields as [=Label|value=], the adapter as [%B%] and
    // results as {-FAILED-} or {+SUCCEED+}. The mint's amounts are labelled by token symbol and
    // the removal's sending line by Task ID, unlike the console texts.
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  PS + "A new swap task [=ID|" + s +
                      "=] is processing on adapter [%B%][=Token In|WETH=][=Token Out|USDC=]"
                      "[=Amount|1.50000000 NTN=]",
                  PS + "Sending [=Swap task|" + s + "=] to adapter",
                  PM + "A new mint task [=ID|" + m +
                      "=] is processing on adapter [%B%][=USDC|1000.00000000 NTN=][=ETH|0.12500000 NTN=]"
                      "[=Bandwidth|60 ticks=]",
                  PM + "Sending [=Mint Task|" + m + "=] to adapter",
                  PR + "A new remove position task [=ID|" + r +
                      "=] is processing on adapter [%B%]"
                      "[=Position ID|4711=]",
                  PR + "Sending Remove Position [=Task ID|" + r + "=] to adapter",
                  PR + "A new remove position task [=ID|" + b +
                      "=] is processing on adapter [%B%]"
                      "[=Position ID|0=]",
                  PA + "A Remove Position \"0\" task [=ID|" + b +
                      "=] is {-FAILED-} on adapter [%B%] with "
                      "[=Reason|malformed=][=Note|Task position ID is 0=]",
                  PS + "A swap task [=ID|" + s + "=] is {+SUCCEED+} on adapter [%B%]",
                  PA + "A Remove Position [=Position ID|4711=] task [=ID|" + r + "=] is {+SUCCEED+} on adapter [%B%]",
                  PM + "[=Mint task|" + m + "=]" + NO_ACK,
                  PM + "A mint task [=ID|" + m +
                      "=] is {-FAILED-} on adapter [%B%] with "
                      "[=Reason|transport error=][=Note|There is no ACK to mint task from adapter in "
                      "reasonable time=]",
              }));
}

TEST(TaskJournal, TextsAreStoredAsWritten) { zelto::testing::run_isolated(task_journal_texts); }

}  // namespace
