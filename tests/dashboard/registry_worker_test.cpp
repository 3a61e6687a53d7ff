/*
 * Checks the registry worker, which takes changes to the shared registry from any thread and makes
 * them on its own thread under a registry_view. The tests show the queue's rules: changes run in
 * hand-over order, a held view delays them without blocking the caller, a throwing change is
 * skipped, and the worker's destruction makes what is still queued. hand_over_latest keeps at most
 * one waiting change per key of record address and slot, and a newer change takes the old one's
 * place. The gate class holds the worker inside a change so tests can queue work behind it.
 */
#include "dashboard/registry_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dashboard/kept_files.hpp"
#include "dashboard/link_reaper.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/snapshots.hpp"
#include "dashboard/state.hpp"

namespace {

using namespace zelto::dashboard;

class RegistryWorker : public ::testing::Test {
protected:
    // Each test starts and ends with the shared registry reset, so records registered in one test
    // never reach another and front() finds the record this test added.
    void SetUp() override { reset_registry_state(); }
    void TearDown() override { reset_registry_state(); }
};

TEST_F(RegistryWorker, MakesChangesInTheOrderTheyWereHandedOver) {
    std::vector<int> made;  // touched by the worker only, read after wait_idle
    {
        registry_worker worker;
        for (int i = 0; i < 200; ++i) {
            // Every 50th change (i = 0, 50, 100, 150) carries the flag, so four flagged changes
            // sit among 196 unflagged ones and both kinds must keep one order.
            worker.hand_over([&made, i](registry_view&) { made.push_back(i); }, i % 50 == 0);
        }
        // After wait_idle the worker thread no longer writes to made, which is what lets the test
        // thread read it here.
        worker.wait_idle();
        ASSERT_EQ(made.size(), 200u);
    }
    // made[i] == i for each i shows the changes ran in the order they were handed over, not merely
    // that all 200 ran.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(made[i], i);
}

TEST_F(RegistryWorker, AHandOverWaitsForNothingWhileTheLockIsHeld) {
    registry_worker worker;
    std::atomic<bool> made{false};
    {
        // Holding any registry_view holds the registry lock, so the worker cannot start a change
        // until this view is destroyed at the closing brace.
        const registry_view view;  // the lock, as a rewrite that waits for the disk holds it
        worker.hand_over([&made](registry_view&) { made = true; });
        worker.hand_over([&made](registry_view&) { made = true; }, true);
        // Handed over and returned; the change waits for the lock, not the caller.
        EXPECT_FALSE(made.load());
    }
    worker.wait_idle();
    EXPECT_TRUE(made.load());
}

TEST_F(RegistryWorker, AChangeThatThrowsLeavesTheOthersToBeMade) {
    registry_worker worker;
    std::vector<int> made;
    worker.hand_over([&made](registry_view&) { made.push_back(1); });
    // Both a std::exception and a thrown int are caught by the worker; the expected {1, 2} shows
    // the changes around them still ran, in order.
    worker.hand_over([](registry_view&) { throw std::runtime_error("a change that fails"); });
    worker.hand_over([](registry_view&) { throw 7; });
    worker.hand_over([&made](registry_view&) { made.push_back(2); });
    worker.wait_idle();
    EXPECT_EQ(made, (std::vector<int>{1, 2}));
}

TEST_F(RegistryWorker, ChangesQueuedAtTheEndAreMadeBeforeTheWorkerEnds) {
    std::atomic<int> made{0};
    {
        registry_worker worker;
        const registry_view view;
        // The lock is held, so all ten changes are still waiting when the scope closes.
        for (int i = 0; i < 10; ++i) worker.hand_over([&made](registry_view&) { ++made; });
        // The view goes first (declared last), then the worker, which makes what is queued.
    }
    EXPECT_EQ(made.load(), 10);
}

// A core record with its link made but never run, registered.
std::shared_ptr<slave> registered_core(const std::string& id) {
    auto record = std::make_shared<slave>(id, "127.0.0.1", 9001, zelto::application::CORE);
    // Takes its own view and puts the record straight into slaves, so it must run before any gate
    // holds the worker, since the gate's change holds a view too.
    registry_view view;
    view->slaves.push_back(record);
    return record;
}

TEST_F(RegistryWorker, ALinksReportReachesItsRecordInOrderAndShowsInTheNextListWithoutARewrite) {
    const auto record = registered_core("c1");
    const std::weak_ptr<slave> weak = record;
    // report_to_record binds a weak pointer to the record and a slot; the returned function turns
    // a value into a change of the slave through the given factory and hands it to the shared
    // worker.
    const auto set_device = report_to_record(weak, record_slot::operative, [](const std::string& device) {
        return [device](slave& s) { s.device = device; };
    });
    const auto set_status = report_to_record(weak, record_slot::status, [](slave_status status) {
        return [status](slave& s) { s.status = status; };
    });
    {
        // While the lock is held the reports queue up; the caller goes on.
        const registry_view view;
        // Five reports on two slots: status goes online, offline, online and device goes first,
        // then second; only the last report per slot decides the final record.
        set_status(slave_status::online);
        set_device("first");
        set_status(slave_status::offline);
        set_device("second");
        set_status(slave_status::online);
        // Still empty while the view is held: the reports were queued, not made on the calling
        // thread.
        EXPECT_EQ(view->slaves.front()->device, "");
    }
    // The registry file's note count is taken before the reports run, so it can be compared once
    // they have been made.
    const auto noted = shared_file_writer().noted(static_cast<std::size_t>(kept::registry));
    shared_registry_worker().wait_idle();
    registry_view view;
    EXPECT_EQ(record->device, "second");
    EXPECT_EQ(record->status, slave_status::online);
    // A link's reports rewrite nothing; the next list shows them as they left the record.
    EXPECT_EQ(shared_file_writer().noted(static_cast<std::size_t>(kept::registry)), noted);
    const auto list = instance_list_text(view);
    EXPECT_NE(list.find(R"("device":"second")"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("status":2)"), std::string::npos) << list;
}

TEST_F(RegistryWorker, ARecordThatLeftTheRegistryIsNotTouched) {
    auto record = registered_core("c2");
    const std::weak_ptr<slave> weak = record;
    const auto set_device = report_to_record(weak, record_slot::operative, [](const std::string& device) {
        return [device](slave& s) { s.device = device; };
    });
    {
        registry_view view;
        // retire moves the shared pointer out of the vector and leaves an empty entry, which is
        // why the vector is cleared next; the local record still keeps the slave alive.
        view.retire(std::move(view->slaves.front()));
        view->slaves.clear();
    }
    set_device("after unregistration");
    shared_registry_worker().wait_idle();
    EXPECT_EQ(record->device, "");  // retired: its link was taken away

    // Dropping the last local owner lets the reaper release the slave; only after that can the
    // weak pointer expire.
    record.reset();
    shared_link_reaper().wait_idle();  // released by the reaper too: the hook's weak pointer no longer locks
    // A report whose weak pointer no longer locks must run without touching anything.
    set_device("after release");
    shared_registry_worker().wait_idle();
    EXPECT_TRUE(weak.expired());
}

// A change that holds the worker until it is opened, as a rewrite that waits for a stalling disk would
// hold it. The test thread must take no registry view while the worker is held: the change holds one.
class gate {
public:
    // The returned change captures this, so the gate must outlive the change's run; the tests
    // declare the gate after the worker, so the gate is destroyed, and opened, first.
    registry_change change() {
        return [this](registry_view&) {
            std::unique_lock lock(mutex_);
            // entered_ and open_ are never reset, so one gate holds the worker only once.
            entered_ = true;
            changed_.notify_all();
            // The predicate lets the change go on correctly both after a spurious wake-up and when
            // open() already ran before this wait.
            changed_.wait(lock, [this] { return open_; });
        };
    }
    // Whether the worker is in the change, within a deadline.
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        // Returns false if 20 seconds pass and the change has not started, so the ASSERT fails
        // instead of the test hanging.
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // open_ was set under the mutex, so the waiting change sees it as soon as this
        // notification wakes it.
        changed_.notify_all();
    }
    // Opening on destruction frees the worker even when an assertion ends the test before open()
    // is called.
    ~gate() { open(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST_F(RegistryWorker, AReportTakesThePlaceAndTurnOfTheWaitingOneOfItsRecordAndSlot) {
    registry_worker worker;
    std::vector<std::string> made;  // touched by the worker only, read after wait_idle
    const auto noting = [&made](std::string what) { return [&made, what](registry_view&) { made.push_back(what); }; };
    // Two separate locals give two distinct addresses; only the address serves as the record key,
    // and their values never matter.
    const int first = 0;
    const int second = 0;
    gate held;
    // From here on the worker is inside the gate's change, so every call below only queues.
    worker.hand_over(held.change());
    ASSERT_TRUE(held.wait_entered());

    // Queue so far: first status; after the next three hand-overs it holds first status, first
    // symbols 0, the registration and second symbols.
    worker.hand_over_latest({&first, record_slot::status}, noting("first connected"));
    worker.hand_over_latest({&first, record_slot::quoted_symbols}, noting("first symbols 0"));
    worker.hand_over(noting("a registration"), true);
    worker.hand_over_latest({&second, record_slot::quoted_symbols}, noting("second symbols"));
    for (int i = 1; i <= 1000; ++i) {
        // Each of these 1000 reports replaces the waiting first-symbols change in its second
        // place, so the queue stays at four entries.
        worker.hand_over_latest({&first, record_slot::quoted_symbols}, noting("first symbols " + std::to_string(i)));
    }
    // Replaces first connected at the front instead of joining the end; the template slot is new
    // for first and adds a fifth entry.
    worker.hand_over_latest({&first, record_slot::status}, noting("first disconnected"));
    worker.hand_over_latest({&first, record_slot::template_name}, noting("first template"));
    // Five entries wait; the gate's change, already taken by the worker, is not counted.
    EXPECT_EQ(worker.waiting(), 5u);

    held.open();
    worker.wait_idle();
    EXPECT_EQ(made, (std::vector<std::string>{"first disconnected", "first symbols 1000", "a registration",
                                              "second symbols", "first template"}));
}

TEST_F(RegistryWorker, AReportAfterTheWorkerTookTheWaitingOneQueuesBehindIt) {
    registry_worker worker;
    std::vector<std::string> made;
    const auto noting = [&made](std::string what) { return [&made, what](registry_view&) { made.push_back(what); }; };
    const int record = 0;
    const report_key key{&record, record_slot::operative};
    gate first_hold;
    gate second_hold;
    worker.hand_over(first_hold.change());
    ASSERT_TRUE(first_hold.wait_entered());
    // Queued while the first gate holds the worker, ahead of the second gate's change.
    worker.hand_over_latest(key, noting("operative 1"));
    worker.hand_over(second_hold.change());
    // Opening lets the worker take operative 1 and the second gate's change; it makes operative 1
    // and then stops inside the second gate.
    first_hold.open();
    // The worker has taken "operative 1" with the second hold, and made it: a new report queues anew.
    ASSERT_TRUE(second_hold.wait_entered());
    // operative 1 is no longer waiting, so this is a fresh entry and not a replacement; operative
    // 3 then replaces operative 2, which never runs.
    worker.hand_over_latest(key, noting("operative 2"));
    worker.hand_over_latest(key, noting("operative 3"));
    EXPECT_EQ(worker.waiting(), 1u);
    second_hold.open();
    worker.wait_idle();
    EXPECT_EQ(made, (std::vector<std::string>{"operative 1", "operative 3"}));
}

TEST_F(RegistryWorker, ALinkRepeatingItselfWhileTheWorkerIsHeldLeavesOneChangePerSlot) {
    const auto record = registered_core("c3");
    // Both records are registered before the gate holds the shared worker, since registered_core
    // takes a view.
    const auto other = registered_core("c4");
    std::vector<std::string> order;  // touched by the worker only
    // Builds the status, symbols and template reports of one record; each change also appends its
    // id and slot to order, so order shows where each slot's change sat in the queue.
    const auto reports = [&order](const std::shared_ptr<slave>& of) {
        const std::weak_ptr<slave> weak = of;
        return std::make_tuple(report_to_record(weak, record_slot::status,
                                                [&order](slave_status status) {
                                                    return [&order, status](slave& s) {
                                                        s.status = status;
                                                        order.push_back(s.id + " status");
                                                    };
                                                }),
                               report_to_record(weak, record_slot::quoted_symbols,
                                                [&order](const std::string& symbols) {
                                                    return [&order, symbols](slave& s) {
                                                        s.quoted_symbols = symbols;
                                                        order.push_back(s.id + " symbols");
                                                    };
                                                }),
                               report_to_record(weak, record_slot::template_name, [&order](const std::string& name) {
                                   return [&order, name](slave& s) {
                                       s.template_name = name;
                                       order.push_back(s.id + " template");
                                   };
                               }));
    };
    const auto [status, symbols, template_name] = reports(record);
    const auto [other_status, other_symbols, other_template] = reports(other);

    gate held;
    shared_registry_worker().hand_over(held.change());
    ASSERT_TRUE(held.wait_entered());
    status(slave_status::online);
    symbols("s0");
    other_status(slave_status::online);
    template_name("t0");
    for (int i = 1; i <= 1000; ++i) symbols("s" + std::to_string(i));
    status(slave_status::offline);
    // Four entries: c3 status, c3 symbols, c4 status, c3 template; c4 has its own key, so its
    // status does not replace c3's, and the later symbols and offline status only replaced waiting
    // entries.
    EXPECT_EQ(shared_registry_worker().waiting(), 4u);
    held.open();
    shared_registry_worker().wait_idle();

    // The view is taken only after wait_idle, once the gate is open, so reading the records does
    // not race the worker.
    const registry_view view;
    EXPECT_EQ(record->status, slave_status::offline);
    EXPECT_EQ(record->quoted_symbols, "s1000");
    EXPECT_EQ(record->template_name, "t0");
    EXPECT_EQ(other->status, slave_status::online);
    // offline was the last report yet runs first, in the place of the online report it replaced.
    EXPECT_EQ(order, (std::vector<std::string>{"c3 status", "c3 symbols", "c4 status", "c3 template"}));
}

}  // namespace
