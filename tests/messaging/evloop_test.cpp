#include "framework/messaging/evloop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/support/bus_probe.hpp"
#include "tests/support/process_threads.hpp"

namespace {

using namespace zelto::messaging;
using namespace zelto::testing::bus;
using zelto::testing::baseline_thread_count;
using zelto::testing::process_thread_count;

TEST(Evloop, DeliversInOrderToEveryPipe) {
    Probe first, second;
    RegisteredPipe a, b;
    a->subscribe(mt{700}, first.handler());
    b->subscribe(mt{700}, second.handler());
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back(std::to_string(i));
        evloop::notify(record(700, expected.back()));
    }
    ASSERT_TRUE(first.wait_for_count(200));
    ASSERT_TRUE(second.wait_for_count(200));
    EXPECT_EQ(first.seen(), expected);
    EXPECT_EQ(second.seen(), expected);
}

TEST(Evloop, AnyTopicPipeReceivesEveryRecord) {
    Probe all;
    RegisteredPipe pipe;
    pipe->subscribe(any_topic, all.handler());
    evloop::notify(record(1, "a"));
    evloop::notify(record(65534, "b"));
    evloop::notify(record(-3, "c"));
    evloop::notify(record(65535, "d"));
    evloop::notify(record(70000, "e"));
    ASSERT_TRUE(all.wait_for_count(5));
    EXPECT_EQ(all.seen(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(Evloop, OnlySubscribedPipesReceive) {
    Probe probe;
    RegisteredPipe pipe;
    pipe->subscribe(mt{701}, probe.handler());
    EXPECT_TRUE(pipe->is_subscribed(mt{701}));
    EXPECT_FALSE(pipe->is_subscribed(mt{702}));
    // No pipe subscribed to 709: dropped without error. The pipe sees only its own topic, and in
    // order, so a wrongly delivered record would stand before "mine".
    EXPECT_NO_THROW(evloop::notify(record(709, "nobody")));
    evloop::notify(record(702, "other"));
    evloop::notify(record(701, "mine"));
    ASSERT_TRUE(probe.wait_for_count(1));
    EXPECT_EQ(probe.seen(), std::vector<std::string>{"mine"});
    EXPECT_NO_THROW(evloop::notify(nullptr));
}

TEST(Evloop, PublishReachesOnlyThePipesThatTakeItsTopic) {
    const int before = baseline_thread_count();
    Probe probe;
    std::vector<std::unique_ptr<RegisteredPipe>> others;
    for (int i = 0; i < 1000; ++i) {
        others.push_back(std::make_unique<RegisteredPipe>());
        if (i % 2 == 0) (*others.back())->subscribe(mt{20000 + i}, probe.handler("other:"));
    }
    RegisteredPipe taker, all;
    taker->subscribe(mt{710}, probe.handler("taker:"));
    all->subscribe(any_topic, probe.handler("all:"));
    RegisteredPipe late;  // subscribes after the others registered and subscribed
    late->subscribe(std::set<mt>{mt{710}, any_topic}, probe.handler("late:"));

    evloop::notify(record(710, "x"));
    ASSERT_TRUE(probe.wait_for_count(4));
    auto seen = probe.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"all:x", "late:x", "late:x", "taker:x"}));
    // A worker starts with its pipe's first record: only the three pipes that took it have one.
    EXPECT_EQ(process_thread_count(), before + 3);
}

TEST(Evloop, TopicWithTwoSubscribersRunsBoth) {
    Probe probe;
    RegisteredPipe a, b;
    a->subscribe(mt{703}, probe.handler("a1:"));
    a->subscribe(mt{703}, probe.handler("a2:"));
    b->subscribe(mt{703}, probe.handler("b:"));
    evloop::notify(record(703, "x"));
    ASSERT_TRUE(probe.wait_for_count(3));
    auto seen = probe.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a1:x", "a2:x", "b:x"}));
}

TEST(Evloop, OwnTopicHandlersRunBeforeAnyTopicHandlers) {
    Probe probe;
    RegisteredPipe pipe;
    const bus_handler same = probe.handler("h:");
    pipe->subscribe(any_topic, probe.handler("any:"));
    pipe->subscribe(std::set<mt>{mt{704}, any_topic}, same);  // runs twice for 704
    pipe->subscribe(mt{704}, same);                           // and once more
    evloop::notify(record(704, "x"));
    evloop::notify(record(65535, "y"));  // the any-topic list runs once
    ASSERT_TRUE(probe.wait_for_count(4 + 2));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"h:x", "h:x", "any:x", "h:x", "any:y", "h:y"}));
}

TEST(Evloop, HandlerMayPublishAndSubscribe) {
    Probe probe;
    RegisteredPipe pipe;
    pipe->subscribe(mt{705}, [&](raw_event_ptr r) {
        probe.add("first:" + r->payload);
        pipe->subscribe(mt{706}, probe.handler("late:"));
        evloop::notify(record(706, "from-handler"));
    });
    evloop::notify(record(705, "go"));
    ASSERT_TRUE(probe.wait_for_count(2));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"first:go", "late:from-handler"}));
}

TEST(Evloop, OrderPerPublisherUnderConcurrentPublishing) {
    constexpr int publishers = 4, per_publisher = 500;
    Probe a_probe, b_probe;
    RegisteredPipe a, b;
    a->subscribe(mt{707}, a_probe.handler());
    b->subscribe(any_topic, b_probe.handler());
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([p] {
            for (int i = 0; i < per_publisher; ++i) evloop::notify(record(707, std::to_string(p * 100000 + i)));
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(a_probe.wait_for_count(publishers * per_publisher));
    ASSERT_TRUE(b_probe.wait_for_count(publishers * per_publisher));
    // Both pipes saw the same sequence (the loop serialises), and each publisher's records in order.
    const auto seen = a_probe.seen();
    EXPECT_EQ(seen, b_probe.seen());
    std::vector<int> next(publishers, 0);
    for (const auto& text : seen) {
        const int value = std::stoi(text);
        EXPECT_EQ(value % 100000, next[value / 100000]++);
    }
}

TEST(Evloop, UnregisteredPipeReceivesNoMore) {
    Probe probe;
    auto pipe = evloop::register_pipe();
    const auto registered = evloop::pipe_count();
    pipe->subscribe(mt{708}, probe.handler());
    evloop::notify(record(708, "1"));
    ASSERT_TRUE(probe.wait_for_count(1));
    evloop::unregister_pipe(pipe);
    EXPECT_EQ(evloop::pipe_count(), registered - 1);
    EXPECT_NO_THROW(evloop::unregister_pipe(pipe));  // a second time changes nothing
    evloop::notify(record(708, "2"));
    EXPECT_FALSE(pipe->is_subscribed(mt{709}));
    EXPECT_EQ(probe.seen(), std::vector<std::string>{"1"});
}

TEST(Evloop, HoldIsLetGoOnlyOnceEveryPipeThatTookTheRecordHasRunItsHandlers) {
    Probe probe;
    Gate gate_a, gate_b;
    raw_event_ptr kept;  // written by pipe a's handler, read once it has run
    RegisteredPipe a, b, other;
    a->subscribe(mt{720}, [&](raw_event_ptr r) {
        gate_a.pass();
        kept = r;  // a handler that keeps the record keeps nothing of the hold
        probe.add("a:" + r->payload);
    });
    a->subscribe(mt{721}, probe.handler("a:"));
    b->subscribe(mt{720}, [&](raw_event_ptr r) {
        gate_b.pass();
        probe.add("b:" + r->payload);
    });
    b->subscribe(mt{720}, probe.handler("b again:"));
    other->subscribe(mt{722}, probe.handler("other:"));  // takes no record of 720

    evloop::notify(record(720, "x"), noted_hold(probe, "hold"));
    ASSERT_TRUE(gate_a.wait_reached(1));
    ASSERT_TRUE(gate_b.wait_reached(1));
    gate_a.open();
    // Pipe a has run its handler and gone on with its next record, so it is done with the first.
    evloop::notify(record(721, "next"));
    ASSERT_TRUE(probe.wait_for_count(2));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"a:x", "a:next"}));
    gate_b.open();
    // Released after the last handler of the last pipe, whatever pipe a kept.
    ASSERT_TRUE(probe.wait_for_count(5));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"a:x", "a:next", "b:x", "b again:x", "hold released"}));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->payload, "x");
}

TEST(Evloop, HoldOfARecordThatNoPipeTakesIsLetGoAtOnce) {
    struct Case {
        std::string name;
        raw_event_ptr record;
    };
    RegisteredPipe subscribed, stopped;
    subscribed->subscribe(mt{730}, [](raw_event_ptr) {});
    stopped->subscribe(mt{731}, [](raw_event_ptr) {});
    stopped->shutdown();  // still registered, but takes nothing any more
    const std::vector<Case> cases{
        {"a topic no pipe takes", record(739, "nobody")},
        {"a topic only a stopped pipe takes", record(731, "stopped")},
        {"no record", nullptr},
    };
    for (const auto& c : cases) {
        Probe probe;
        auto hold = noted_hold(probe, "hold");
        evloop::notify(c.record, hold);
        EXPECT_EQ(hold.use_count(), 1) << c.name;  // no pipe kept a copy
        hold.reset();
        EXPECT_EQ(probe.seen(), std::vector<std::string>{"hold released"}) << c.name;
    }
}

TEST(Evloop, RegisterAndUnregisterLeakNoThread) {
    const int before = baseline_thread_count();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 1000; ++i) {
        auto pipe = evloop::register_pipe();
        pipe->subscribe(any_topic, [](raw_event_ptr) {});
        evloop::unregister_pipe(pipe);
    }
    // Unregistering joined each worker, so the count is back at once.
    EXPECT_EQ(process_thread_count(), before);
}

}  // namespace
