// Host-name look-ups on threads of their own, with a look-up function that the test controls.
#include "framework/ipn/name_lookups.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "tests/support/console_recorder.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::NameLookups;

// A look-up function that answers at once, except for the names it is told to hold: their look-ups
// block until released. Counts the look-ups per host.
class ScriptedLookup {
public:
    explicit ScriptedLookup(std::string held) : held_(std::move(held)) {}

    NameLookups::Answer operator()(const std::string& host, const std::string& port) {
        std::unique_lock lock(mutex_);
        ++calls_[host];
        changed_.notify_all();
        if (host == held_) changed_.wait(lock, [this] { return released_; });
        if (host == "throws.test") throw std::runtime_error("look-up broke");
        if (host == "empty.test") return {};
        return {{}, {{"127.0.0.1", static_cast<unsigned short>(std::stoul(port))}}};
    }
    // Lets the held look-ups answer; a look-up of the held name after this answers at once.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int calls(const std::string& host) const {
        std::lock_guard lock(mutex_);
        auto at = calls_.find(host);
        return at == calls_.end() ? 0 : at->second;
    }
    bool wait_for_call(const std::string& host) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_.count(host) != 0; });
    }

private:
    const std::string held_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, int> calls_;
    bool released_ = false;
};

// The answers that requests received, by the name the test gave each request.
class Answers {
public:
    NameLookups::Done take(const std::string& request) {
        return [this, request](const NameLookups::Answer& answer) {
            std::lock_guard lock(mutex_);
            answers_[request] = answer;
            changed_.notify_all();
        };
    }
    std::optional<NameLookups::Answer> wait_for(const std::string& request) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return answers_.count(request) != 0; })) return std::nullopt;
        return answers_.at(request);
    }
    bool has(const std::string& request) const {
        std::lock_guard lock(mutex_);
        return answers_.count(request) != 0;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, NameLookups::Answer> answers_;
};

TEST(NameLookups, ANameThatHangsHoldsUpOnlyItsOwnRequests) {
    const int baseline = baseline_thread_count();
    ScriptedLookup lookup("stuck.test");
    Answers answers;
    {
        NameLookups lookups;
        lookups.set_lookup(std::ref(lookup));

        lookups.look_up("stuck.test", "443", answers.take("stuck 1"));
        ASSERT_TRUE(lookup.wait_for_call("stuck.test"));
        // The same name again waits for the look-up in flight; another port of it is another name.
        lookups.look_up("stuck.test", "443", answers.take("stuck 2"));
        lookups.look_up("quick.test", "443", answers.take("quick"));
        lookups.look_up("quick.test", "8443", answers.take("quick other port"));

        const auto quick = answers.wait_for("quick");
        ASSERT_TRUE(quick);
        EXPECT_FALSE(quick->error);
        ASSERT_EQ(quick->endpoints.size(), 1u);
        EXPECT_EQ(quick->endpoints[0].address, "127.0.0.1");
        EXPECT_EQ(quick->endpoints[0].port, 443);
        const auto other_port = answers.wait_for("quick other port");
        ASSERT_TRUE(other_port);
        ASSERT_EQ(other_port->endpoints.size(), 1u);
        EXPECT_EQ(other_port->endpoints[0].port, 8443);
        EXPECT_EQ(lookup.calls("quick.test"), 2);

        // Still hanging: one thread for both requests of the stuck name, no answer yet.
        EXPECT_FALSE(answers.has("stuck 1"));
        EXPECT_FALSE(answers.has("stuck 2"));
        EXPECT_EQ(lookup.calls("stuck.test"), 1);
        EXPECT_EQ(lookups.in_flight(), 1u);
        // The quick look-ups' threads have ended and let go of themselves (join_finished joins nothing more).
        EXPECT_TRUE(wait_until([&] {
            lookups.join_finished();
            return lookups.threads() == 1;
        }));

        lookup.release();
        for (const std::string request : {"stuck 1", "stuck 2"}) {
            const auto stuck = answers.wait_for(request);
            ASSERT_TRUE(stuck) << request;
            EXPECT_FALSE(stuck->error) << request;
            EXPECT_EQ(stuck->endpoints.size(), 1u) << request;
        }
        EXPECT_EQ(lookup.calls("stuck.test"), 1);
        EXPECT_TRUE(wait_until([&] {
            lookups.join_finished();
            return lookups.threads() == 0 && lookups.in_flight() == 0;
        }));

        // Once answered, the name is looked up afresh.
        lookups.look_up("stuck.test", "443", answers.take("stuck again"));
        ASSERT_TRUE(answers.wait_for("stuck again"));
        EXPECT_EQ(lookup.calls("stuck.test"), 2);
    }
    // The destructor joined the last thread.
    EXPECT_TRUE(wait_for_thread_count_at_most(baseline));
}

TEST(NameLookups, ALookUpWithoutAddressesIsAnError) {
    ConsoleRecorder console;
    ScriptedLookup lookup("");
    Answers answers;
    NameLookups lookups;
    lookups.set_lookup(std::ref(lookup));
    lookups.look_up("empty.test", "443", answers.take("empty"));
    lookups.look_up("throws.test", "443", answers.take("throws"));

    const auto empty = answers.wait_for("empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->error, boost::asio::error::host_not_found);
    const auto thrown = answers.wait_for("throws");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->error, boost::asio::error::no_recovery);
    EXPECT_TRUE(thrown->endpoints.empty());
    EXPECT_TRUE(console.wait_for("look-up broke"));
    EXPECT_TRUE(console.wait_for("zelto::ipn::NameLookups::run()"));
}

TEST(NameLookups, SystemLookupFindsLocalhost) {
    // From the hosts file: no query leaves the machine.
    const auto answer = NameLookups::system_lookup("localhost", "8443");
    ASSERT_FALSE(answer.error) << answer.error.message();
    bool found = false;
    for (const auto& endpoint : answer.endpoints) {
        EXPECT_EQ(endpoint.port, 8443);
        found = found || endpoint.address == "127.0.0.1";
    }
    EXPECT_TRUE(found);

    const auto numeric = NameLookups::system_lookup("127.0.0.9", "443");
    ASSERT_FALSE(numeric.error) << numeric.error.message();
    ASSERT_EQ(numeric.endpoints.size(), 1u);
    EXPECT_EQ(numeric.endpoints[0].address, "127.0.0.9");
    EXPECT_EQ(numeric.endpoints[0].port, 443);
}

}  // namespace
