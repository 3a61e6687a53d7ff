/*
 * Tests the blockchain task model: the shared token constants and their symbol lookup, the
 * fail-reason texts, parsing of swap, mint and remove reports from JSON text, and the update rule
 * that copies a fresh report onto a stored task. Helpers render each task field as text under its
 * report key, so two tasks can be compared whole and a test can name exactly which fields differ.
 * A table of kind cases drives the update checks, changing one report field at a time. The last
 * tests feed broken reports and expect a zelto::exception that carries the parser's location and a
 * printable copy of the input.
 */
#include "adapters/model/blockchain_task.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

#include "framework/common/exception.hpp"

namespace {

using namespace zelto::blockchain;
using nlohmann::json;
using zelto::uid;

TEST(Tokens, Constants) {
    struct Case {
        // A reference to the constant itself, so the lookup check below compares pointer identity
        // with the very object the constant holds, not just an equal token.
        const std::shared_ptr<const Token>& token;
        const char* symbol;
        const char* name;
        int decimals;
    };
    const std::vector<Case> cases{
        {Tokens::ETH, "ETH", "Etherium", 18},
        {Tokens::WETH, "WETH", "Wrapped Etherium", 18},
        {Tokens::USDC, "USDC", "USDC", 6},
        {Tokens::USDT, "USDT", "USDT", 6},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.token) << c.symbol;
        EXPECT_EQ(c.token->symbol, c.symbol);
        EXPECT_EQ(c.token->name, c.name);
        EXPECT_EQ(c.token->decimals, c.decimals) << c.symbol;
        EXPECT_EQ(Tokens::get_by_symbol(c.symbol), c.token) << c.symbol;  // the same shared token
    }
    // Lookup is exact: lowercase, padded, unknown and empty symbols, and a name given in place of
    // a symbol, must all return nullptr.
    for (const char* unknown : {"weth", " ETH", "ETH ", "DAI", "", "Etherium"}) {
        EXPECT_EQ(Tokens::get_by_symbol(unknown), nullptr) << unknown;
    }
}

TEST(BlockchainTask, FailReasonTexts) {
    struct Case {
        std::int32_t code;
        const char* text;
    };
    // Codes 0 to 2 have their own texts; any other value, whether 3 or negative, reads as
    // "unknown", and all three task kinds agree on every text.
    const std::vector<Case> cases{
        {0, "unspecified"}, {1, "malformed"}, {2, "transport error"}, {3, "unknown"}, {-1, "unknown"},
    };
    // The kinds share texts but not types, so a swap reason cannot be passed where a mint reason
    // is expected.
    static_assert(!std::is_same_v<SwapTask::FailReason, MintTask::FailReason>);  // each kind has its own
    for (const auto& c : cases) {
        EXPECT_EQ(SwapTask::FailReasonToString(static_cast<SwapTask::FailReason>(c.code)), c.text) << c.code;
        EXPECT_EQ(MintTask::FailReasonToString(static_cast<MintTask::FailReason>(c.code)), c.text) << c.code;
        EXPECT_EQ(RemoveTask::FailReasonToString(static_cast<RemoveTask::FailReason>(c.code)), c.text) << c.code;
    }
}

// Each field of a task as text, by its report key, so that tests can tell which fields differ.
std::string text(const uid& id) { return id.as_string() + "#" + std::to_string(id.as_number()); }
std::string text(const std::shared_ptr<const Token>& token) { return token ? token->symbol : "<none>"; }
std::string text(const asset& amount) {
    char buffer[40];
    // %.17g prints enough digits to tell any two doubles apart, so a difference that the asset's
    // own equality ignores still shows in the field text.
    std::snprintf(buffer, sizeof buffer, "%.17g", amount.value);
    return buffer;
}
// Enums and integers print as their value widened to 64 bits, so a state or fail reason that is
// not one of the listed codes still shows as its plain number.
template <typename Code>
requires std::is_enum_v<Code> || std::is_integral_v<Code> std::string text(Code code) {
    return std::to_string(static_cast<std::int64_t>(code));
}
std::string text(const std::string& note) { return note; }

// The keys match the report's JSON keys; run_updates relies on this when it checks that the only
// differing key is the one it changed in the report.
std::map<std::string, std::string> fields(const SwapTask& t) {
    return {{"id", text(t.id)},
            {"state", text(t.state)},
            {"token_in", text(t.token_in)},
            {"token_out", text(t.token_out)},
            {"amount", text(t.amount)},
            {"result", text(t.result)},
            {"fail_reason", text(t.fail_reason)},
            {"note", text(t.note)}};
}
std::map<std::string, std::string> fields(const MintTask& t) {
    return {{"id", text(t.id)},
            {"state", text(t.state)},
            {"token0", text(t.token0)},
            {"token1", text(t.token1)},
            {"amount0", text(t.amount0)},
            {"amount1", text(t.amount1)},
            {"bandwidth", text(t.bandwidth)},
            {"result", text(t.result)},
            {"fail_reason", text(t.fail_reason)},
            {"note", text(t.note)}};
}
std::map<std::string, std::string> fields(const RemoveTask& t) {
    return {{"id", text(t.id)},
            {"state", text(t.state)},
            {"position_id", text(t.position_id)},
            {"result", text(t.result)},
            {"fail_reason", text(t.fail_reason)},
            {"note", text(t.note)}};
}

// Returns the keys of a whose value differs in b; b.at throws on a missing key, which cannot
// happen while both maps come from the same fields overload.
std::set<std::string> differing(const std::map<std::string, std::string>& a,
                                const std::map<std::string, std::string>& b) {
    std::set<std::string> keys;
    for (const auto& [key, value] : a) {
        if (b.at(key) != value) keys.insert(key);
    }
    return keys;
}

// Kept as JSON objects so each test can change or drop one key of a copy and dump it back to text;
// state 3 reads as TaskState::SENT.
const json swap_report = json::parse(R"({"id":"Ab3","state":3,"token_in":"WETH","token_out":"USDC","amount":0.5,)"
                                     R"("result":0,"fail_reason":0,"note":""})");
const json mint_report = json::parse(R"({"id":"Zz9","state":3,"token0":"ETH","token1":"USDT","amount0":1.25,)"
                                     R"("amount1":2000,"bandwidth":10,"result":0,"fail_reason":0,"note":"n"})");
const json remove_report =
    json::parse(R"({"id":"q1","state":3,"position_id":42,"result":0,"fail_reason":0,"note":""})");

TEST(BlockchainTask, ParseReadsEveryField) {
    const auto swap = SwapTask::parse(swap_report.dump());
    // The id text is the string plus whatever number uid computes for "Ab3", so the expectation
    // holds for any numbering uid uses.
    EXPECT_EQ(fields(swap), (std::map<std::string, std::string>{{"id", "Ab3#" + std::to_string(uid("Ab3").as_number())},
                                                                {"state", "3"},
                                                                {"token_in", "WETH"},
                                                                {"token_out", "USDC"},
                                                                {"amount", "0.5"},
                                                                {"result", "0"},
                                                                {"fail_reason", "0"},
                                                                {"note", ""}}));
    EXPECT_EQ(swap.token_in, Tokens::WETH);
    // A parsed task has no callback; only a stored task is given one.
    EXPECT_FALSE(swap.on_update);
    const auto mint = MintTask::parse(mint_report.dump());
    EXPECT_EQ(mint.token0, Tokens::ETH);
    EXPECT_EQ(mint.token1, Tokens::USDT);
    EXPECT_EQ(mint.amount0.value, 1.25);
    EXPECT_EQ(mint.amount1.value, 2000.0);
    EXPECT_EQ(mint.bandwidth, 10);
    EXPECT_EQ(mint.note, "n");
    const auto remove = RemoveTask::parse(remove_report.dump());
    EXPECT_EQ(remove.id.as_string(), "q1");
    EXPECT_EQ(remove.position_id, 42);
    EXPECT_EQ(remove.state, TaskState::SENT);
}

// One kind's reports: the stored report, then one change per reported field, and what each kind
// runs on them. A stored task keeps its callback and `sent_at` through every update.
struct KindCase {
    const char* kind;
    json report;
    // Pairs of report key and new value; each pair is applied alone to a copy of the report.
    std::vector<std::pair<const char*, json>> changes;
    // The run_updates instantiation for this kind, called with the case itself.
    std::function<void(const KindCase&)> run;
};

// Stored may be a type that extends Task, as SwapTaskOnClient does for swaps; the parsed task is
// assigned to its Task part only, and the callback and sent_at are then set on the stored object.
template <typename Stored, typename Task>
void run_updates(const KindCase& c) {
    const auto stored_time = time_point(std::chrono::milliseconds(1700000000000));
    int calls = 0;
    Stored stored;
    static_cast<Task&>(stored) = Task::parse(c.report.dump());
    // Each change below calls the kept callback once, so the final count equals the number of
    // changes only if every update left the callback in place.
    stored.on_update = [&calls](const std::shared_ptr<Task>&) { ++calls; };
    stored.sent_at = stored_time;
    const auto before = fields(stored);

    // An identical report must count as no change and leave every field as it was.
    Stored same = stored;
    EXPECT_FALSE(same.update(Task::parse(c.report.dump()))) << c.kind;
    EXPECT_EQ(fields(same), before) << c.kind;

    for (const auto& [key, value] : c.changes) {
        auto changed_report = c.report;
        changed_report[key] = value;
        const auto report = Task::parse(changed_report.dump());
        // A fresh copy of stored for every change, so exactly one field differs from before.
        Stored updated = stored;
        EXPECT_TRUE(updated.update(report)) << c.kind << " " << key;
        EXPECT_EQ(differing(before, fields(updated)), std::set<std::string>{key}) << c.kind << " " << key;
        // Beyond the changed key, every field must now equal the report's, with nothing left over
        // from the stored task.
        EXPECT_EQ(fields(updated), fields(report)) << c.kind << " " << key;
        EXPECT_EQ(updated.sent_at, stored_time) << c.kind << " " << key;
        ASSERT_TRUE(updated.on_update) << c.kind << " " << key;
        updated.on_update(nullptr);
        // Applying the same report again finds nothing to take.
        EXPECT_FALSE(updated.update(report)) << c.kind << " " << key << ": a second time";
    }
    EXPECT_EQ(calls, static_cast<int>(c.changes.size())) << c.kind;
}

TEST(BlockchainTask, UpdateTakesExactlyWhatDiffers) {
    // Some new values are edge cases: an unknown token (DAI) becomes nullptr, which still differs
    // from the old token; an empty note replaces "n"; and negative amounts, negative positions and
    // fail reason 99 are taken as they are.
    const std::vector<KindCase> cases{
        {"swap",
         swap_report,
         {{"id", "Ab4"},
          {"state", 7},
          {"token_in", "ETH"},
          {"token_out", "DAI"},
          {"amount", 0.75},
          {"result", 1},
          {"fail_reason", 2},
          {"note", "done"}},
         run_updates<SwapTaskOnClient, SwapTask>},
        {"mint",
         mint_report,
         {{"id", "Zz8"},
          {"state", 5},
          {"token0", "WETH"},
          {"token1", "USDC"},
          {"amount0", 1.26},
          {"amount1", -2000},
          {"bandwidth", 11},
          {"result", 2},
          {"fail_reason", 1},
          {"note", ""}},
         run_updates<MintTask, MintTask>},
        {"remove",
         remove_report,
         {{"id", "q2"}, {"state", 7}, {"position_id", -42}, {"result", 1}, {"fail_reason", 99}, {"note", "gone"}},
         run_updates<RemoveTask, RemoveTask>},
    };
    for (const auto& c : cases) c.run(c);
}

TEST(BlockchainTask, UpdateComparesByTheFieldsOwnEquality) {
    auto stored = SwapTask::parse(swap_report.dump());
    auto report = swap_report;
    report["amount"] = 0.500000004;  // equal to eight decimals
    report["id"] = "00Ab3";          // the same number
    // Neither change counts, because the amount compares to eight decimals and the uid compares by
    // number; the stored fields keep their own values and spelling.
    EXPECT_FALSE(stored.update(SwapTask::parse(report.dump())));
    EXPECT_EQ(stored.amount.value, 0.5);
    EXPECT_EQ(stored.id.as_string(), "Ab3");

    report["id"] = "b";
    EXPECT_TRUE(stored.update(SwapTask::parse(report.dump())));
    EXPECT_EQ(stored.id.as_string(), "b");  // a different number: the whole uid is taken

    auto unknown = swap_report;
    unknown["token_in"] = "DAI";
    auto with_unknown = SwapTask::parse(unknown.dump());
    EXPECT_EQ(with_unknown.token_in, nullptr);
    EXPECT_FALSE(with_unknown.update(SwapTask::parse(unknown.dump())));  // two empty tokens are the same
}

TEST(BlockchainTask, ParseReadsNumbersByTheIntegerRule) {
    auto report = mint_report;
    // 10.9 reads as 10, with the fraction dropped; state 6 and fail reason -3 are kept as the raw
    // numbers.
    report["bandwidth"] = 10.9;
    report["state"] = 6;
    report["fail_reason"] = -3;
    const auto mint = MintTask::parse(report.dump());
    EXPECT_EQ(mint.bandwidth, 10);
    EXPECT_EQ(static_cast<int>(mint.state), 6);  // an adapter's own state is stored as reported
    EXPECT_EQ(static_cast<int>(mint.fail_reason), -3);
}

TEST(BlockchainTask, BadReportsAreRefusedWithTheReportAndTheKindsLocation) {
    struct Case {
        const char* name;
        std::string text;
        // The kind's parse call, which throws on a bad report.
        std::function<void(const std::string&)> parse;
        const char* location;
    };
    const auto swap = [](const std::string& t) { SwapTask::parse(t); };
    const auto mint = [](const std::string& t) { MintTask::parse(t); };
    const auto remove = [](const std::string& t) { RemoveTask::parse(t); };
    // Both helpers take the report by value, so the shared report constants stay intact.
    const auto change = [](json report, const char* key, const json& value) {
        report[key] = value;
        return report.dump();
    };
    const auto drop = [](json report, const char* key) {
        report.erase(key);
        return report.dump();
    };
    const char* swap_at = "zelto::blockchain::SwapTask::parse()";
    const char* mint_at = "zelto::blockchain::MintTask::parse()";
    const char* remove_at = "zelto::blockchain::RemoveTask::parse()";
    // Covers missing keys, null and wrongly typed values, an id with a minus sign or given as a
    // number, integers beyond range (2^32 for a result, 2^31 for a position), text that is not
    // JSON, a top level that is not an object, 300 levels of nesting and empty input.
    const std::vector<Case> cases{
        {"swap without note", drop(swap_report, "note"), swap, swap_at},
        {"swap note null", change(swap_report, "note", nullptr), swap, swap_at},
        {"swap amount a text", change(swap_report, "amount", "0.5"), swap, swap_at},
        {"swap amount a boolean", change(swap_report, "amount", true), swap, swap_at},
        {"swap token a number", change(swap_report, "token_in", 1), swap, swap_at},
        {"swap id with a minus sign", change(swap_report, "id", "a-b"), swap, swap_at},
        {"swap id a number", change(swap_report, "id", 5), swap, swap_at},
        {"swap state a boolean", change(swap_report, "state", true), swap, swap_at},
        {"swap result past 32 bits", change(swap_report, "result", 4294967296LL), swap, swap_at},
        {"swap not JSON", "{\"id\":", swap, swap_at},
        {"swap an array", "[1]", swap, swap_at},
        {"swap null", "null", swap, swap_at},
        {"swap a number", "5", swap, swap_at},
        {"swap nested too deep", std::string(300, '[') + std::string(300, ']'), swap, swap_at},
        {"mint bandwidth a text", change(mint_report, "bandwidth", "10"), mint, mint_at},
        {"mint without amount1", drop(mint_report, "amount1"), mint, mint_at},
        {"mint an array", "[]", mint, mint_at},
        {"remove position past 32 bits", change(remove_report, "position_id", 2147483648LL), remove, remove_at},
        {"remove without id", drop(remove_report, "id"), remove, remove_at},
        {"remove a text", "\"q1\"", remove, remove_at},
        {"remove empty", "", remove, remove_at},
    };
    for (const auto& c : cases) {
        try {
            c.parse(c.text);
            // Reached only when parse returned, meaning a bad report was accepted.
            ADD_FAILURE() << c.name << " was read";
        } catch (const zelto::exception& e) {
            // The trace holds just the kind's parse location, and input_text is the exact text
            // that was given.
            EXPECT_EQ(e.trace, std::vector<std::string>{c.location}) << c.name;
            EXPECT_EQ(e.input_text, c.text) << c.name;
            EXPECT_FALSE(std::string(e.what()).empty()) << c.name;
        }
    }
}

TEST(BlockchainTask, TheReportInAnExceptionIsPrintable) {
    // The bytes 0x01 and 0x1b are control characters; each appears as '?' in input_text, and
    // what() must contain no byte below 0x20.
    const std::string report = "{\"id\":\x01\x1b[31m}";
    try {
        SwapTask::parse(report);
        FAIL() << "read";
    } catch (const zelto::exception& e) {
        EXPECT_EQ(e.input_text, "{\"id\":??[31m}");
        for (const char ch : std::string(e.what())) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << e.what();
    }
}

}  // namespace
