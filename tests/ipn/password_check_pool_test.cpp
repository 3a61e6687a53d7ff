// The password pool on its own: results, the time a failure may be revealed, the bounded queue and
// stopping.
#include "framework/ipn/server/password_check_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "tests/support/password_hashes.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::ipn::PasswordCheckPool;

// `openssl passwd -6 -salt saltsalt 'correct horse'`
const std::string OP_HASH =
    "$6$saltsalt$hRM5XZ86KXEw9UOmjigeVqFgULtFB2sgpC9lXQDfMib3Zgw7mEiUvBJI2EplzfAqxL5Vvwp2scFtv/uamSo5z0";

struct Outcome {
    bool match = false;
    PasswordCheckPool::clock::time_point queued_at;
    PasswordCheckPool::clock::time_point reveal_at;
};

Outcome check(PasswordCheckPool& pool, const std::string& user, const std::string& password) {
    std::promise<Outcome> result;
    Outcome outcome;
    outcome.queued_at = PasswordCheckPool::clock::now();
    EXPECT_TRUE(pool.check(user, password, [&](bool match, PasswordCheckPool::clock::time_point reveal_at) {
        outcome.match = match;
        outcome.reveal_at = reveal_at;
        result.set_value(outcome);
    }));
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << user;
    return future.get();
}

// Holds a pool thread inside a `done` until released.
class Gate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

TEST(PasswordCheckPool, ChecksAgainstTheUsersHashes) {
    PasswordCheckPool pool({{"op", OP_HASH}, {"broken", "not a hash"}});
    struct Case {
        const char* user;
        const char* password;
        bool match;
    };
    const Case cases[]{
        {"op", "correct horse", true},      {"op", "correct horse ", false}, {"op", "", false},
        {"nobody", "correct horse", false}, {"broken", "not a hash", false}, {"OP", "correct horse", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(pool, c.user, c.password).match, c.match) << c.user << " " << c.password;
}

TEST(PasswordCheckPool, AFailureIsRevealedNoSoonerThanTheCostliestCheck) {
    PasswordCheckPool pool({{"op", OP_HASH}});
    // The hash was measured when the pool was made.
    EXPECT_GT(pool.failure_time(), PasswordCheckPool::clock::duration::zero());
    for (const auto* user : {"op", "nobody"}) {
        const auto outcome = check(pool, user, "wrong");
        EXPECT_FALSE(outcome.match);
        EXPECT_GE(outcome.reveal_at - outcome.queued_at, pool.failure_time() / 2) << user;
    }
}

// An unknown name is checked against the costliest configured hash, so that its check costs the pool
// what a known name's costliest check does (and shows in no queue's waiting time). With a cheap hash
// named first and a costly one after it, the check of an unknown name takes at least about as long as
// the costly hash alone: a lower bound, which a busy machine does not break.
TEST(PasswordCheckPool, AnUnknownNameIsCheckedAgainstTheCostliestHash) {
    const auto costly = zelto::testing::yescrypt_hash("correct horse", 6);
    ASSERT_FALSE(costly.empty());
    PasswordCheckPool pool({{"a-cheap", OP_HASH}, {"b-costly", costly}}, 1);
    // The least of a few tries, before and after, so that other processes' load only lengthens the check.
    auto costly_alone = PasswordCheckPool::clock::duration::max();
    const auto measure = [&] {
        for (int i = 0; i < 3; ++i) {
            const auto start = PasswordCheckPool::clock::now();
            zelto::testing::yescrypt_hash("x", 6);
            costly_alone = std::min(costly_alone, PasswordCheckPool::clock::now() - start);
        }
    };
    measure();
    std::vector<PasswordCheckPool::clock::duration> unknown;
    for (int i = 0; i < 3; ++i) {
        const auto queued_at = PasswordCheckPool::clock::now();
        const auto outcome = check(pool, "nobody", "correct horse");
        EXPECT_FALSE(outcome.match);
        unknown.push_back(PasswordCheckPool::clock::now() - queued_at);
    }
    measure();
    std::sort(unknown.begin(), unknown.end());
    EXPECT_GE(unknown[1], costly_alone / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(unknown[1]).count() << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(costly_alone).count() << " ms";
}

TEST(PasswordCheckPool, AFullQueueRefusesAndStopDropsWhatWaits) {
    PasswordCheckPool pool({{"op", OP_HASH}}, 1, 1);
    Gate gate;
    std::atomic<int> done_count{0};
    ASSERT_TRUE(pool.check("op", "wrong", [&](bool, auto) {
        ++done_count;
        gate.hold();
    }));
    ASSERT_TRUE(gate.wait_held());
    // The one thread is busy: one check may wait, the next is refused.
    EXPECT_TRUE(pool.check("op", "wrong", [&](bool, auto) { ++done_count; }));
    EXPECT_FALSE(pool.check("op", "wrong", [&](bool, auto) { ++done_count; }));

    auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
    // stop() takes the waiting check away before it waits for the thread.
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    gate.open();
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done_count.load(), 1);
    EXPECT_FALSE(pool.check("op", "correct horse", [&](bool, auto) { ++done_count; }));
}

}  // namespace
