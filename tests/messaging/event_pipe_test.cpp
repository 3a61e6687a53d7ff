#include "framework/messaging/event_pipe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "framework/common/exception.hpp"
#include "tests/support/bus_probe.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/process_threads.hpp"

namespace {

using namespace zelto::messaging;
using namespace zelto::testing::bus;
using zelto::testing::baseline_thread_count;
using zelto::testing::process_thread_count;
using zelto::testing::wait_for_thread_count;

TEST(EventPipe, OwnNotifyQueuesInOrderAndDropsUnhandled) {
    Probe probe;
    event_pipe pipe;
    pipe.subscribe(std::set<mt>{mt{10}, mt{11}}, probe.handler());
    pipe.notify(record(12, "no handler"));  // taken off the queue and dropped
    pipe.notify(record(10, "a"));
    pipe.notify(nullptr);  // ignored
    pipe.notify(record(11, "b"));
    pipe.notify(record(10, "c"));
    ASSERT_TRUE(probe.wait_for_count(3));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(pipe.is_subscribed(mt{10}));
    EXPECT_FALSE(pipe.is_subscribed(mt{12}));
}

TEST(EventPipe, AnyTopicSubscriptionCoversEveryTopic) {
    event_pipe pipe;
    EXPECT_FALSE(pipe.is_subscribed(mt{1}));
    pipe.subscribe(any_topic, [](raw_event_ptr) {});
    EXPECT_TRUE(pipe.is_subscribed(mt{1}));
    EXPECT_TRUE(pipe.is_subscribed(mt{-1}));
    EXPECT_TRUE(pipe.is_subscribed(any_topic));
}

TEST(EventPipe, IdleWorkerWakesAtOnceForANewRecord) {
    // An idle worker sleeps until it is woken, and a new record wakes it at once.
    Probe probe;
    event_pipe pipe;
    pipe.subscribe(mt{20}, probe.handler());
    pipe.notify(record(20, "first"));
    ASSERT_TRUE(probe.wait_for_count(1));
    pipe.notify(record(20, "second"));
    ASSERT_TRUE(probe.wait_for_count(2));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"first", "second"}));
}

TEST(EventPipe, IdleRegisteredPipeWakesAtOnceThroughTheLoop) {
    Probe probe;
    RegisteredPipe pipe;
    pipe->subscribe(mt{21}, probe.handler());
    evloop::notify(record(21, "x"));
    ASSERT_TRUE(probe.wait_for_count(1));
}

TEST(EventPipe, ThrowingHandlerIsReportedAndTheWorkerGoesOn) {
    zelto::testing::ConsoleRecorder console;
    Probe probe;
    {
        event_pipe pipe;
        pipe.subscribe(mt{30}, [](raw_event_ptr r) {
            if (r->payload == "zelto") throw zelto::exception("Handler failed\r", "the bad input", "test::handler()");
            if (r->payload == "std") throw std::out_of_range("stoi");
            if (r->payload == "other") throw 42;
        });
        pipe.subscribe(mt{30}, probe.handler());
        for (const auto* p : {"zelto", "std", "other", "fine"}) pipe.notify(record(30, p));
        ASSERT_TRUE(probe.wait_for_count(4));
    }
    // Every record reached the second handler, after the first one had thrown.
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"zelto", "std", "other", "fine"}));
    const auto text = console.raw();
    const std::string where = "zelto::messaging::event_pipe::worker()";
    std::size_t blocks = 0;
    for (auto at = text.find(" UNHANDLED EXCEPTION "); at != std::string::npos;
         at = text.find(" UNHANDLED EXCEPTION ", at + 1)) {
        ++blocks;
        EXPECT_EQ(text.compare(text.find("\033[0m", at) + 4, 4 + where.size(), " in " + where), 0);
    }
    EXPECT_EQ(blocks, 3u) << text;
    EXPECT_NE(text.find("Handler failed"), std::string::npos);
    EXPECT_NE(text.find("ORIGINAL MESSAGE:"), std::string::npos);
    EXPECT_NE(text.find("the bad input"), std::string::npos);
    EXPECT_NE(text.find("test::handler()"), std::string::npos);
    EXPECT_NE(text.find("stoi"), std::string::npos);
    EXPECT_NE(text.find("A bus handler threw an object that is not an exception"), std::string::npos);
}

TEST(EventPipe, AFailureOnAPeersRecordIsThrottledPerKindAndQuotesItBounded) {
    // Who sent the record, and the kind its failures are throttled under: per instance for an
    // instance's link, one kind for every browser (each record here from a session of its own, as a
    // browser may open sessions at will).
    struct Case {
        std::string name;
        std::function<void(raw_event&, int)> sent_by;
        std::string kind;
    };
    const std::vector<Case> cases{
        {"an instance's link",
         [](raw_event& r, int) {
             r.peer_id = "CORE0001";
             r.peer_host = "127.0.0.1";
             r.peer_port = 4001;
         },
         "failed bus handler from 127.0.0.1:4001"},
        {"a browser's sessions", [](raw_event& r, int i) { r.peer_id = "session-" + std::to_string(i); },
         "failed bus handler on a browser's record"},
    };
    for (const auto& c : cases) {
        // Real time, as the process-wide throttle runs: the burst takes well under a second.
        zelto::testing::ConsoleRecorder console;
        Probe probe;
        {
            event_pipe pipe;
            pipe.subscribe(mt{31}, [](raw_event_ptr r) {
                throw zelto::exception("Bad record\r" + r->payload, r->payload, "test::handler()");
            });
            pipe.subscribe(mt{31}, probe.handler());
            const std::string huge = std::string(100000, 'x') + "\x1B[2J";
            for (int i = 0; i < 20; ++i) {
                auto from_peer = record(31, huge);
                c.sent_by(*from_peer, i);
                pipe.notify(from_peer);
            }
            ASSERT_TRUE(probe.wait_for_count(20)) << c.name;
        }
        EXPECT_EQ(console.count(" UNHANDLED EXCEPTION "), 5u) << c.name;
        EXPECT_EQ(console.count("... (100004 bytes)"), 5u) << c.name;
        EXPECT_EQ(console.raw().find("\x1B[2J"), std::string::npos) << c.name;
        EXPECT_LT(console.raw().size(), 16384u) << c.name;
        EXPECT_TRUE(console.wait_for("[" + c.kind + "] 15 more reports in the last second were not shown"))
            << c.name << "\n"
            << console.text();
    }
}

TEST(EventPipe, HoldIsLetGoOnceTheHandlersHaveRunWhateverTheyKeep) {
    Probe probe;
    Gate gate;
    std::vector<raw_event_ptr> kept;  // written by the handler only
    event_pipe pipe;
    pipe.subscribe(mt{32}, [&](raw_event_ptr r) {
        gate.pass();
        kept.push_back(r);
        probe.add("handled " + r->payload);
    });
    pipe.notify(record(32, "1"), noted_hold(probe, "1"));
    pipe.notify(record(32, "2"), noted_hold(probe, "2"));
    pipe.notify(record(33, "3"), noted_hold(probe, "3"));  // no handler: taken off the queue, let go
    ASSERT_TRUE(gate.wait_reached(1));
    EXPECT_TRUE(probe.seen().empty());  // nothing let go while the first record is in hand
    gate.open();
    ASSERT_TRUE(probe.wait_for_count(5));
    EXPECT_EQ(probe.seen(),
              (std::vector<std::string>{"handled 1", "1 released", "handled 2", "2 released", "3 released"}));
    pipe.shutdown();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].use_count(), 1);  // only this copy is left, and it held no hold
}

TEST(EventPipe, StoppingLetsGoOfTheHoldsOfTheRecordsStillQueued) {
    // Each way a pipe stops, from another thread, while its handler holds the first record.
    struct Case {
        std::string name;
        bool registered;  // the records come through the event loop; else straight to the pipe
        std::function<void(std::shared_ptr<event_pipe>&)> stop;
    };
    const std::vector<Case> cases{
        {"shutdown", true, [](std::shared_ptr<event_pipe>& pipe) { pipe->shutdown(); }},
        {"unregistered", true, [](std::shared_ptr<event_pipe>& pipe) { evloop::unregister_pipe(pipe); }},
        {"destroyed", false, [](std::shared_ptr<event_pipe>& pipe) { pipe.reset(); }},
    };
    for (const auto& c : cases) {
        Probe probe;
        Gate gate;
        auto pipe = c.registered ? evloop::register_pipe() : std::make_shared<event_pipe>();
        pipe->subscribe(mt{34}, [&](raw_event_ptr r) {
            gate.pass();
            probe.add("handled " + r->payload);
        });
        for (const auto* n : {"1", "2", "3"}) {
            if (c.registered) {
                evloop::notify(record(34, n), noted_hold(probe, n));
            } else {
                pipe->notify(record(34, n), noted_hold(probe, n));
            }
        }
        ASSERT_TRUE(gate.wait_reached(1)) << c.name;
        // The stop waits for the record in hand; the queued ones are let go at once.
        std::thread stopper([&] { c.stop(pipe); });
        EXPECT_TRUE(probe.wait_for_count(2)) << c.name;
        EXPECT_EQ(probe.seen(), (std::vector<std::string>{"2 released", "3 released"})) << c.name;
        gate.open();
        stopper.join();
        ASSERT_TRUE(probe.wait_for_count(4)) << c.name;
        EXPECT_EQ(probe.seen(), (std::vector<std::string>{"2 released", "3 released", "handled 1", "1 released"}))
            << c.name;
        if (pipe) evloop::unregister_pipe(pipe);
    }
}

TEST(EventPipe, WorkerStartsWithTheFirstRecordAndDestroyingJoinsIt) {
    const int before = baseline_thread_count();
    {
        Probe probe;
        event_pipe pipe;
        pipe.subscribe(mt{31}, probe.handler());
        EXPECT_EQ(process_thread_count(), before);  // a pipe that was never given a record has no thread
        pipe.notify(record(31, "first"));
        EXPECT_EQ(process_thread_count(), before + 1);
        ASSERT_TRUE(probe.wait_for_count(1));
        pipe.notify(record(31, "second"));
        ASSERT_TRUE(probe.wait_for_count(2));
        EXPECT_EQ(process_thread_count(), before + 1);  // and only one, for every record
    }
    EXPECT_EQ(process_thread_count(), before);
}

TEST(EventPipe, ShutdownDropsQueuedRecordsAndIsRepeatable) {
    const int before = baseline_thread_count();
    Probe probe;
    event_pipe pipe;
    pipe.subscribe(mt{40}, [&](raw_event_ptr r) {
        if (r->payload == "1") pipe.shutdown();  // from the worker itself: returns at once
        probe.add(r->payload);
    });
    pipe.subscribe(mt{40}, probe.handler("second:"));  // the record in hand is finished
    pipe.notify(record(40, "1"));
    pipe.notify(record(40, "2"));  // queued behind "1": dropped
    ASSERT_TRUE(probe.wait_for_count(2));
    pipe.shutdown();  // joins
    pipe.shutdown();  // and again changes nothing
    EXPECT_EQ(process_thread_count(), before);
    pipe.notify(record(40, "3"));  // queued, never handled
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"1", "second:1"}));
}

TEST(EventPipe, HandlerMayUnregisterItsOwnPipe) {
    const int before = baseline_thread_count();
    Probe probe;
    auto pipe = evloop::register_pipe();
    std::weak_ptr<event_pipe> weak = pipe;
    pipe->subscribe(mt{50}, [&probe, weak](raw_event_ptr) {
        evloop::unregister_pipe(weak.lock());  // cannot join itself: returns, the worker ends after
        probe.add("unregistered");
    });
    evloop::notify(record(50, ""));
    ASSERT_TRUE(probe.wait_for_count(1));
    pipe.reset();  // joins the ended worker
    EXPECT_EQ(process_thread_count(), before);
}

TEST(EventPipe, LastOwnerMayLetGoFromAHandler) {
    const int before = baseline_thread_count();
    Probe probe;
    auto holder = std::make_shared<std::shared_ptr<event_pipe>>(std::make_shared<event_pipe>());
    (*holder)->subscribe(mt{51}, [&probe, holder_weak = std::weak_ptr(holder)](raw_event_ptr) {
        if (auto h = holder_weak.lock()) h->reset();  // the pipe dies on its own worker
        probe.add("released");
    });
    (*holder)->notify(record(51, ""));
    ASSERT_TRUE(probe.wait_for_count(1));
    EXPECT_EQ(*holder, nullptr);
    // The worker ends by itself once the handler has returned.
    EXPECT_EQ(wait_for_thread_count(before), before);
}

}  // namespace
