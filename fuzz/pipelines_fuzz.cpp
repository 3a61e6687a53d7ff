// Drives the order and task pipelines with a sequence of operations decoded from the input, against
// a fake link that records what would be sent and a clock that only the input moves: orders placed
// and added, the adapter's order reports with ids known and unknown, task requests and the adapter's
// task updates in any state and result, link states, clock steps and passes. Callbacks may place
// orders and request tasks themselves.
//
// Input: one operation a byte (its low four bits), each followed by the bytes it reads (zeros once
// the input has ended).
//
// Besides the sanitizers: no order is sent twice between two placements of its id; no task is sent
// twice; a task that has finished never leaves FINISHED; a finished task has had its callback exactly
// once, and no task more than once; nothing but a refused placement throws out of the pipelines.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "adapters/pipelines.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/paths.hpp"
#include "fuzz/temporary_folder.hpp"
#include "tests/support/fake_pipeline_link.hpp"
#include "tests/support/stepped_clock.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::Order;
using zelto::OrderResult;
using zelto::OrderSide;
using zelto::OrderState;
using zelto::adapters::Pipelines;
using zelto::blockchain::MintTask;
using zelto::blockchain::RemoveTask;
using zelto::blockchain::SwapTask;
using zelto::blockchain::SwapTaskOnClient;
using zelto::blockchain::TaskResult;
using zelto::blockchain::TaskState;
using zelto::blockchain::Token;
using zelto::blockchain::Tokens;

void check(bool condition) {
    if (!condition) std::abort();
}

// The console's output, dropped.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : at(data), left(size) {}
    bool more() const { return left > 0; }
    std::uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& choices) {
        return choices[byte() % N];
    }

private:
    const std::uint8_t* at;
    std::size_t left;
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
const std::array<double, 7> AMOUNTS{0.0, 1.0, 2.5, 0.000000004, NaN, INF, -3.0};
const std::array<std::chrono::nanoseconds, 8> STEPS{1ns, 1s, 59s, 60s - 1ns, 60s, 61s, 86400s - 60s, 86400s};

std::shared_ptr<const Token> token(std::uint8_t b) {
    static const auto other_usdc = std::make_shared<const Token>(Token{"USDC", "USD Coin", 6});
    static const std::array<std::shared_ptr<const Token>, 6> tokens{Tokens::ETH,  Tokens::WETH, Tokens::USDC,
                                                                    Tokens::USDT, nullptr,      other_usdc};
    return tokens[b % tokens.size()];
}

zelto::InternalOrderID order_id(std::uint8_t b) { return zelto::InternalOrderID("O" + std::to_string(b % 6)); }

// One input's run.
class Run {
public:
    Run() : pipelines(link, nullptr) {
        pipelines.orders.hook_on_order_update([this](zelto::adapters::Client*, const std::shared_ptr<Order>& o) {
            check(o != nullptr);
            if (place_from_callbacks && budget > 0) {
                --budget;
                try {
                    pipelines.orders.place_market_order(zelto::InternalOrderID(o->id + "+"), OrderSide::BUY, 1.0,
                                                        false);
                    placed(zelto::InternalOrderID(o->id + "+"));
                } catch (const zelto::exception&) {
                }
            }
        });
    }

    void step(Input& in) {
        const std::uint8_t op = in.byte() & 0x0F;
        switch (op) {
            case 0: place(in); break;
            case 1: add(in); break;
            case 2: pipelines.orders.on_order_accepted(order_id(in.byte()), zelto::ExternalOrderID("E")); break;
            case 3:
                pipelines.orders.on_order_rejected(order_id(in.byte()),
                                                   static_cast<zelto::OrderRejectionReason>(in.byte() % 9), "n");
                break;
            case 4:
                pipelines.orders.on_order_cancelled(order_id(in.byte()), in.pick(AMOUNTS), 1.0,
                                                    zelto::MarketRole::MAKER, 0.0, 0.0,
                                                    zelto::OrderCancellationReason::USER_REQUEST, "");
                break;
            case 5: {
                Order info;
                info.id = order_id(in.byte());
                info.result = static_cast<OrderResult>(in.byte() % 5);
                info.filled_amount = in.pick(AMOUNTS);
                pipelines.orders.on_order_info(info);
                break;
            }
            case 6: {
                Order gone;
                gone.external_id = zelto::ExternalOrderID("E");
                pipelines.orders.on_order_gone(gone);
                break;
            }
            case 7: request(in.byte() % 4, in); break;
            case 8: update(in); break;
            case 9: clock.advance(in.pick(STEPS)); break;
            case 10: {
                const std::uint8_t flags = in.byte();
                link.connected = (flags & 1) == 0;
                link.operative = (flags & 2) == 0;
                link.emergency = (flags & 4) != 0;
                link.refuse = (flags & 8) != 0;
                place_from_callbacks = (flags & 16) != 0;
                request_from_callbacks = (flags & 32) != 0;
                break;
            }
            default: pass(); break;
        }
        verify();
    }

    void pass() {
        pipelines.pass();
        verify_sent();
    }

private:
    void placed(const zelto::InternalOrderID& id) { sends_since_placed[id] = 0; }

    void place(Input& in) {
        const auto id = order_id(in.byte());
        const auto side = static_cast<OrderSide>(in.byte() % 3);
        const double amount = in.pick(AMOUNTS);
        const std::uint8_t how = in.byte();
        auto& orders = pipelines.orders;
        try {
            switch (how % 5) {
                case 0: orders.place_market_order(id, side, amount, how & 8); break;
                case 1: orders.place_limit_order(id, side, amount, 10.0, how & 8); break;
                case 2: orders.place_post_only_order(id, side, amount, 10.0, how & 8); break;
                case 3: orders.place_immediate_or_cancel_order(id, side, amount, 10.0, how & 8); break;
                default: orders.place_fill_or_kill_order(id, side, amount, 10.0, how & 8); break;
            }
            placed(id);
        } catch (const zelto::exception&) {
            check(orders.has_order(id));  // refused only for an id that is taken
        }
    }

    void add(Input& in) {
        auto order = std::make_shared<Order>();
        order->id = order_id(in.byte());
        order->state = static_cast<OrderState>(in.byte() % 12);
        order->result = static_cast<OrderResult>(in.byte() % 4);
        order->side = OrderSide::SELL;
        order->type = zelto::OrderType::LIMIT;
        order->amount = 1.0;
        try {
            pipelines.orders.add_order(order);
            placed(order->id);
        } catch (const zelto::exception&) {
            check(pipelines.orders.has_order(order->id));
        }
    }

    template <typename Task>
    std::function<void(const std::shared_ptr<Task>&)> callback() {
        return [this](const std::shared_ptr<Task>& task) {
            ++callbacks[task->id.as_string()];
            check(callbacks[task->id.as_string()] == 1);
            check(task->state == TaskState::FINISHED);
            if (request_from_callbacks && budget > 0) {
                --budget;
                // Tokens, amounts and numbers that vary with the budget: some valid, some not.
                const auto b = static_cast<std::uint8_t>(budget);
                const std::array<std::uint8_t, 6> bytes{b, static_cast<std::uint8_t>(b + 2),     1,
                                                        2, static_cast<std::uint8_t>(b % 3 + 1), 3};
                Input choices(bytes.data(), bytes.size());
                request(static_cast<std::uint8_t>(b % 3), choices);
            }
        };
    }

    void request(std::uint8_t kind, Input& in) {
        switch (kind) {
            case 0: {
                const auto in_token = token(in.byte());
                const auto out_token = token(in.byte());
                swaps.push_back(pipelines.swap(in_token, out_token, in.pick(AMOUNTS), callback<SwapTask>()));
                break;
            }
            case 1: {
                const auto t0 = token(in.byte());
                const auto t1 = token(in.byte());
                const double a0 = in.pick(AMOUNTS);
                const double a1 = in.pick(AMOUNTS);
                const int bandwidth = static_cast<int>(in.byte() % 4) - 1;
                mints.push_back(pipelines.mint(t0, t1, a0, a1, bandwidth, callback<MintTask>()));
                break;
            }
            default: {
                const int position = static_cast<int>(in.byte() % 4) - 1;
                removes.push_back(pipelines.remove(position, callback<RemoveTask>()));
                break;
            }
        }
    }

    template <typename Report, typename List>
    Report carried(const List& list, Input& in) {
        Report report;
        const std::uint8_t which = in.byte();
        if (!list.empty() && which < 240) report = *list[which % list.size()];  // else an unknown id
        report.state = static_cast<TaskState>(in.byte() % 9);
        report.result = static_cast<TaskResult>(in.byte() % 4);
        report.fail_reason = static_cast<typename Report::FailReason>(in.byte() % 4);
        return report;
    }

    void update(Input& in) {
        switch (in.byte() % 3) {
            case 0: pipelines.swaps.on_update(carried<SwapTask>(swaps, in)); break;
            case 1: pipelines.mints.on_update(carried<MintTask>(mints, in)); break;
            default: pipelines.removes.on_update(carried<RemoveTask>(removes, in)); break;
        }
    }

    // What the link took since the last look: each order at most once per placement, each task once.
    // The texts are taken from the link, so that each is looked at once.
    void verify_sent() {
        const auto texts = link.sent();
        link.clear();
        for (const auto& text : texts) {
            const auto payload = text.substr(text.find('\x1C') + 1);
            if (text.rfind("@18349", 0) == 0) {
                // ["<id>",... : the ids of this input hold no character that JSON escapes.
                const auto id = zelto::InternalOrderID(payload.substr(2, payload.find('"', 2) - 2));
                check(++sends_since_placed[id] == 1);
            } else {
                check(sent_tasks.insert(payload.substr(0, payload.find('\x1F'))).second);
            }
        }
    }

    template <typename List>
    void verify_tasks(const List& list) {
        for (const auto& task : list) {
            const std::string id = task->id.as_string();
            if (task->state == TaskState::FINISHED) {
                finished.insert(id);
                check(callbacks[id] == 1);
            } else {
                check(finished.count(id) == 0);  // FINISHED is never left
                check(callbacks[id] == 0);
            }
        }
    }

    void verify() {
        verify_sent();
        verify_tasks(swaps);
        verify_tasks(mints);
        verify_tasks(removes);
    }

    zelto::testing::FakePipelineLink link;
    Pipelines pipelines;
    std::vector<std::shared_ptr<SwapTaskOnClient>> swaps;
    std::vector<std::shared_ptr<MintTask>> mints;
    std::vector<std::shared_ptr<RemoveTask>> removes;
    std::map<std::string, int> callbacks;
    std::set<std::string> finished;
    std::set<std::string> sent_tasks;
    std::map<zelto::InternalOrderID, int> sends_since_placed;
    bool place_from_callbacks = false;
    bool request_from_callbacks = false;
    int budget = 64;

public:
    static zelto::testing::SteppedClock clock;
};

zelto::testing::SteppedClock Run::clock{std::chrono::system_clock::time_point(1700000000000ms)};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Discard discard;
    std::cout.rdbuf(&discard);
    // The journal's folder, which its first record makes: a temporary one, never the machine's.
    ::setenv("ZELTO_LOG_DIR", zelto::fuzzing::temporary_folder("zelto-pipelines-fuzz").c_str(), 1);
    zelto::paths::load_environment_overrides();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Run::clock.set(std::chrono::system_clock::time_point(1700000000000ms));
    Input in(data, size);
    Run run;
    try {
        while (in.more()) run.step(in);
        run.pass();
    } catch (...) {
        std::abort();  // nothing else may leave the pipelines
    }
    return 0;
}
