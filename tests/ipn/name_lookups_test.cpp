// Host-name look-ups on a bounded number of threads, shared per name, with a look-up function that the
// test controls.
#include "framework/ipn/name_lookups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "tests/support/console_recorder.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::NameLookups;

constexpr std::size_t MOST = NameLookups::MOST_THREADS;

// A look-up function that answers at once, except for names that begin with "held": their look-ups
// block until the name is released, or all are (a latch). "throws.test" throws, "empty.test" finds no
// address. Notes every call in order.
class GatedLookup {
public:
    NameLookups::Addresses operator()(const std::string& host) {
        std::unique_lock lock(mutex_);
        calls_.push_back(host);
        changed_.notify_all();
        if (host.rfind("held", 0) == 0)
            changed_.wait(lock, [&] { return all_released_ || released_.count(host) != 0; });
        if (host == "throws.test") throw std::runtime_error("look-up broke");
        if (host == "empty.test") return {};
        return {{}, {"127.0.0.1", "::1"}};
    }
    void release(const std::string& host) {
        std::lock_guard lock(mutex_);
        released_.insert(host);
        changed_.notify_all();
    }
    void release_all() {
        std::lock_guard lock(mutex_);
        all_released_ = true;
        changed_.notify_all();
    }
    int calls(const std::string& host) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), host));
    }
    std::vector<std::string> order() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for_calls(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::set<std::string> released_;
    bool all_released_ = false;
};

// The answers that requests received, by the name the test gave each request, and how often.
class Answers {
public:
    NameLookups::Done take(const std::string& request) {
        return [this, request](const NameLookups::Answer& answer) {
            std::lock_guard lock(mutex_);
            answers_[request] = answer;
            ++told_[request];
            changed_.notify_all();
        };
    }
    std::optional<NameLookups::Answer> wait_for(const std::string& request) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return answers_.count(request) != 0; })) return std::nullopt;
        return answers_.at(request);
    }
    int told(const std::string& request) const {
        std::lock_guard lock(mutex_);
        auto at = told_.find(request);
        return at == told_.end() ? 0 : at->second;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, NameLookups::Answer> answers_;
    std::map<std::string, int> told_;
};

std::string held(std::size_t i) { return "held-" + std::to_string(i) + ".test"; }

// Look-ups with the gated function. The gate opens before the look-ups end, so that a failed assertion
// never leaves the destructor waiting for a look-up that hangs.
class NameLookupsTest : public ::testing::Test {
protected:
    NameLookupsTest() { lookups.set_lookup(std::ref(gate)); }
    ~NameLookupsTest() override { gate.release_all(); }

    // Fills every thread with a held name; their waiters, in order.
    std::vector<NameLookups::Waiter> fill() {
        std::vector<NameLookups::Waiter> waiters;
        for (std::size_t i = 0; i < MOST; ++i)
            waiters.push_back(lookups.look_up(held(i), "443", answers.take(held(i))));
        EXPECT_TRUE(gate.wait_for_calls(MOST));
        return waiters;
    }
    // Every thread has told its waiters and let go of itself.
    bool all_done() {
        return wait_until([&] {
            lookups.join_finished();
            return lookups.threads() == 0 && lookups.in_flight() == 0 && lookups.queued() == 0;
        });
    }

    // Threads of an earlier test may still be on their way out here, so the process's count is held
    // to at most this plus what a test starts; the look-ups' own count is exact.
    const int baseline = baseline_thread_count();
    GatedLookup gate;
    Answers answers;
    NameLookups lookups;
};

TEST_F(NameLookupsTest, ANameIsLookedUpOnceForEveryPortItIsAskedWith) {
    auto first = lookups.look_up("held-shared.test", "443", answers.take("443"));
    ASSERT_TRUE(gate.wait_for_calls(1));
    auto second = lookups.look_up("held-shared.test", "8443", answers.take("8443"));
    auto third = lookups.look_up("held-shared.test", "443", answers.take("443 again"));
    // Another name is looked up beside it and answers at once.
    auto quick = lookups.look_up("quick.test", "9000", answers.take("quick"));
    const auto quick_answer = answers.wait_for("quick");
    ASSERT_TRUE(quick_answer);
    EXPECT_FALSE(quick_answer->error);

    EXPECT_EQ(gate.calls("held-shared.test"), 1);
    EXPECT_EQ(lookups.in_flight(), 1u);
    EXPECT_EQ(answers.size(), 1u);
    // The quick look-up's thread has let go of itself: one thread for the three requests of the held name.
    EXPECT_TRUE(wait_until([&] { return lookups.threads() == 1; }));
    EXPECT_TRUE(wait_for_thread_count_at_most(baseline + 1));

    gate.release("held-shared.test");
    const struct {
        const char* request;
        unsigned short port;
    } cases[] = {{"443", 443}, {"8443", 8443}, {"443 again", 443}, {"quick", 9000}};
    for (const auto& c : cases) {
        const auto answer = answers.wait_for(c.request);
        ASSERT_TRUE(answer) << c.request;
        EXPECT_FALSE(answer->error) << c.request;
        ASSERT_EQ(answer->endpoints.size(), 2u) << c.request;
        EXPECT_EQ(answer->endpoints[0].address, "127.0.0.1") << c.request;
        EXPECT_EQ(answer->endpoints[1].address, "::1") << c.request;
        EXPECT_EQ(answer->endpoints[0].port, c.port) << c.request;
        EXPECT_EQ(answer->endpoints[1].port, c.port) << c.request;
        EXPECT_EQ(answers.told(c.request), 1) << c.request;
    }
    EXPECT_EQ(gate.calls("held-shared.test"), 1);
    ASSERT_TRUE(all_done());

    // Once answered, the name is looked up afresh.
    gate.release_all();
    auto again = lookups.look_up("held-shared.test", "443", answers.take("afresh"));
    ASSERT_TRUE(answers.wait_for("afresh"));
    EXPECT_EQ(gate.calls("held-shared.test"), 2);
}

TEST_F(NameLookupsTest, AtMostSixteenLookUpsRunAndTheOthersWaitInOrder) {
    auto waiters = fill();
    EXPECT_EQ(lookups.threads(), MOST);
    EXPECT_LE(process_thread_count(), baseline + static_cast<int>(MOST));

    // Four more names wait for a thread, in the order they came; a second port of a queued name joins it.
    const std::vector<std::string> later = {"held-q0.test", "held-q1.test", "held-q2.test", "held-q3.test"};
    for (const auto& name : later) waiters.push_back(lookups.look_up(name, "443", answers.take(name)));
    waiters.push_back(lookups.look_up("held-q1.test", "8443", answers.take("q1 other port")));
    EXPECT_EQ(lookups.queued(), 4u);
    EXPECT_EQ(lookups.in_flight(), MOST);
    EXPECT_EQ(lookups.threads(), MOST);
    EXPECT_LE(process_thread_count(), baseline + static_cast<int>(MOST));
    EXPECT_EQ(gate.order().size(), MOST);

    // Each look-up that returns lets the oldest waiting name start, on the thread it freed.
    const std::size_t freed[] = {3, 0, 15, 7};
    for (std::size_t i = 0; i < later.size(); ++i) {
        gate.release(held(freed[i]));
        ASSERT_TRUE(answers.wait_for(held(freed[i])));
        ASSERT_TRUE(gate.wait_for_calls(MOST + i + 1));
        const auto order = gate.order();
        EXPECT_EQ(order.back(), later[i]) << i;
        EXPECT_EQ(lookups.queued(), later.size() - i - 1) << i;
        EXPECT_EQ(lookups.threads(), MOST) << i;
        EXPECT_LE(process_thread_count(), baseline + static_cast<int>(MOST)) << i;
    }
    EXPECT_EQ(gate.order().size(), MOST + later.size());

    gate.release_all();
    const auto other_port = answers.wait_for("q1 other port");
    ASSERT_TRUE(other_port);
    ASSERT_FALSE(other_port->endpoints.empty());
    EXPECT_EQ(other_port->endpoints[0].port, 8443);
    EXPECT_EQ(gate.calls("held-q1.test"), 1);
    EXPECT_TRUE(all_done());
    EXPECT_EQ(answers.size(), MOST + later.size() + 1);
    EXPECT_TRUE(wait_for_thread_count_at_most(baseline));
}

TEST_F(NameLookupsTest, ACancelledRequestIsNeverTold) {
    auto kept = lookups.look_up("held-a.test", "443", answers.take("kept"));
    auto cancelled = lookups.look_up("held-a.test", "444", answers.take("cancelled"));
    auto dropped = std::make_optional(lookups.look_up("held-a.test", "445", answers.take("dropped")));
    auto last = lookups.look_up("held-a.test", "446", answers.take("last"));
    ASSERT_TRUE(gate.wait_for_calls(1));

    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel());  // once only
    dropped.reset();                   // dropping the waiter cancels it
    gate.release_all();
    // The waiters are told in the order they came: once the last is told, the others would have been.
    ASSERT_TRUE(answers.wait_for("last"));
    ASSERT_TRUE(all_done());
    EXPECT_EQ(answers.told("kept"), 1);
    EXPECT_EQ(answers.told("last"), 1);
    EXPECT_EQ(answers.told("cancelled"), 0);
    EXPECT_EQ(answers.told("dropped"), 0);
    // An answer that has gone out cannot be taken back.
    EXPECT_FALSE(kept.cancel());
    EXPECT_EQ(gate.calls("held-a.test"), 1);
}

TEST_F(NameLookupsTest, AQueuedNameThatNobodyWaitsForIsNeverLookedUp) {
    auto waiters = fill();
    auto gone_1 = lookups.look_up("gone.test", "443", answers.take("gone 1"));
    auto kept = lookups.look_up("kept.test", "443", answers.take("kept"));
    auto gone_2 = lookups.look_up("gone.test", "8443", answers.take("gone 2"));
    EXPECT_EQ(lookups.queued(), 2u);

    EXPECT_TRUE(gone_1.cancel());
    EXPECT_EQ(lookups.queued(), 2u);  // one request still waits for it
    EXPECT_TRUE(gone_2.cancel());
    EXPECT_EQ(lookups.queued(), 1u);

    gate.release_all();
    ASSERT_TRUE(answers.wait_for("kept"));
    ASSERT_TRUE(all_done());
    EXPECT_EQ(gate.calls("gone.test"), 0);
    EXPECT_EQ(gate.calls("kept.test"), 1);
    EXPECT_EQ(answers.told("gone 1") + answers.told("gone 2"), 0);
    EXPECT_EQ(answers.size(), MOST + 1);
}

TEST_F(NameLookupsTest, ALookUpThatNobodyWaitsForStillCountsUntilItReturns) {
    auto waiters = fill();
    for (auto& waiter : waiters) EXPECT_TRUE(waiter.cancel());
    // Nobody waits for the sixteen names, but their look-ups still block their threads.
    EXPECT_EQ(lookups.in_flight(), MOST);
    EXPECT_EQ(lookups.threads(), MOST);

    auto late = lookups.look_up("late.test", "443", answers.take("late"));
    EXPECT_EQ(lookups.queued(), 1u);
    // A request for a name whose look-up still blocks waits for that look-up, and starts none.
    auto rejoined = lookups.look_up(held(9), "9443", answers.take("rejoined"));
    EXPECT_EQ(lookups.queued(), 1u);
    EXPECT_EQ(lookups.threads(), MOST);
    EXPECT_LE(process_thread_count(), baseline + static_cast<int>(MOST));
    EXPECT_EQ(gate.order().size(), MOST);

    // One look-up returns, to nobody: its thread takes the waiting name.
    gate.release(held(4));
    const auto answer = answers.wait_for("late");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->error);
    EXPECT_EQ(lookups.queued(), 0u);
    EXPECT_EQ(answers.told(held(4)), 0);

    gate.release(held(9));
    const auto joined = answers.wait_for("rejoined");
    ASSERT_TRUE(joined);
    ASSERT_FALSE(joined->endpoints.empty());
    EXPECT_EQ(joined->endpoints[0].port, 9443);
    EXPECT_EQ(gate.calls(held(9)), 1);
    EXPECT_EQ(answers.size(), 2u);
    gate.release_all();
    EXPECT_TRUE(all_done());
}

TEST_F(NameLookupsTest, TheEndJoinsTheThreadsThatNobodyWaitsFor) {
    {
        NameLookups ending;
        ending.set_lookup(std::ref(gate));
        {
            // Waiters do not outlive their look-ups: by the end, nobody waits and nothing is queued.
            std::vector<NameLookups::Waiter> waiters;
            for (std::size_t i = 0; i < MOST + 4; ++i)
                waiters.push_back(ending.look_up(held(i), "443", answers.take(held(i))));
            ASSERT_TRUE(gate.wait_for_calls(MOST));
            EXPECT_EQ(ending.queued(), 4u);
        }
        EXPECT_EQ(ending.queued(), 0u);
        EXPECT_EQ(ending.threads(), MOST);
        gate.release_all();
    }
    EXPECT_EQ(answers.size(), 0u);
    EXPECT_EQ(gate.order().size(), MOST);
    EXPECT_TRUE(wait_for_thread_count_at_most(baseline));
}

TEST_F(NameLookupsTest, APortThatIsNoNumberIsAnsweredAtOnce) {
    const struct {
        const char* port;
        bool valid;
    } cases[] = {{"0", true},      {"65535", true}, {"443", true},    {"", false},     {"65536", false},
                 {"99999", false}, {"-1", false},   {"https", false}, {"443 ", false}, {"044300", false}};
    for (const auto& c : cases) {
        auto waiter = lookups.look_up("quick.test", c.port, answers.take(c.port));
        if (!c.valid) {
            // Told before look_up returned, without a look-up.
            ASSERT_EQ(answers.told(c.port), 1) << c.port;
            EXPECT_EQ(answers.wait_for(c.port)->error, boost::asio::error::service_not_found) << c.port;
            continue;
        }
        const auto answer = answers.wait_for(c.port);
        ASSERT_TRUE(answer) << c.port;
        EXPECT_FALSE(answer->error) << c.port;
        ASSERT_EQ(answer->endpoints.size(), 2u) << c.port;
        EXPECT_EQ(answer->endpoints[0].port, std::stoul(c.port)) << c.port;
    }
    EXPECT_TRUE(all_done());
    EXPECT_EQ(gate.calls("quick.test"), 3);
}

TEST_F(NameLookupsTest, ALookUpWithoutAddressesOrThatThrowsIsAnError) {
    ConsoleRecorder console;
    auto empty = lookups.look_up("empty.test", "443", answers.take("empty"));
    auto thrown = lookups.look_up("throws.test", "443", answers.take("throws"));

    const auto nothing = answers.wait_for("empty");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->error, boost::asio::error::host_not_found);
    const auto broke = answers.wait_for("throws");
    ASSERT_TRUE(broke);
    EXPECT_EQ(broke->error, boost::asio::error::no_recovery);
    EXPECT_TRUE(broke->endpoints.empty());
    EXPECT_TRUE(console.wait_for("look-up broke"));
    EXPECT_TRUE(console.wait_for("zelto::ipn::NameLookups::run()"));
}

TEST(NameLookups, TheSystemLookupFindsLocalhost) {
    // From the hosts file: no query leaves the machine.
    const auto found = NameLookups::system_lookup("localhost");
    ASSERT_FALSE(found.error) << found.error.message();
    EXPECT_NE(std::find(found.addresses.begin(), found.addresses.end(), "127.0.0.1"), found.addresses.end());

    const auto numeric = NameLookups::system_lookup("127.0.0.9");
    ASSERT_FALSE(numeric.error) << numeric.error.message();
    EXPECT_EQ(numeric.addresses, std::vector<std::string>{"127.0.0.9"});

    // Through the look-ups, with the request's port.
    Answers answers;
    NameLookups lookups;
    auto waiter = lookups.look_up("localhost", "8443", answers.take("localhost"));
    const auto answer = answers.wait_for("localhost");
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->error) << answer->error.message();
    bool loopback = false;
    for (const auto& endpoint : answer->endpoints) {
        EXPECT_EQ(endpoint.port, 8443);
        loopback = loopback || endpoint.address == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
