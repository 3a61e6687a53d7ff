#include "dashboard/registry_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "dashboard/registry.hpp"
#include "dashboard/snapshots.hpp"
#include "dashboard/state.hpp"

namespace {

using namespace zelto::dashboard;

class RegistryWorker : public ::testing::Test {
protected:
    void SetUp() override { reset_registry_state(); }
    void TearDown() override { reset_registry_state(); }
};

TEST_F(RegistryWorker, MakesChangesInTheOrderTheyWereHandedOver) {
    std::vector<int> made;  // touched by the worker only, read after wait_idle
    {
        registry_worker worker;
        for (int i = 0; i < 200; ++i) {
            worker.hand_over([&made, i](registry_view&) { made.push_back(i); }, i % 50 == 0);
        }
        worker.wait_idle();
        ASSERT_EQ(made.size(), 200u);
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(made[i], i);
}

TEST_F(RegistryWorker, AHandOverWaitsForNothingWhileTheLockIsHeld) {
    registry_worker worker;
    std::atomic<bool> made{false};
    {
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
        for (int i = 0; i < 10; ++i) worker.hand_over([&made](registry_view&) { ++made; });
        // The view goes first (declared last), then the worker, which makes what is queued.
    }
    EXPECT_EQ(made.load(), 10);
}

// A core record with its link made but never run, registered.
std::shared_ptr<slave> registered_core(const std::string& id) {
    auto record = std::make_shared<slave>(id, "127.0.0.1", 9001, zelto::application::CORE);
    registry_view view;
    view->slaves.push_back(record);
    return record;
}

TEST_F(RegistryWorker, ALinksReportReachesItsRecordInOrderAndIsPublished) {
    const auto record = registered_core("c1");
    const std::weak_ptr<slave> weak = record;
    const auto set_device =
        report_to_record(weak, [](const std::string& device) { return [device](slave& s) { s.device = device; }; });
    const auto set_status =
        report_to_record(weak, [](slave_status status) { return [status](slave& s) { s.status = status; }; });
    {
        // While the lock is held the reports queue up; the caller goes on.
        const registry_view view;
        set_status(slave_status::online);
        set_device("first");
        set_status(slave_status::offline);
        set_device("second");
        set_status(slave_status::online);
        EXPECT_EQ(view->slaves.front()->device, "");
    }
    shared_registry_worker().wait_idle();
    {
        const registry_view view;
        EXPECT_EQ(record->device, "second");
        EXPECT_EQ(record->status, slave_status::online);
    }
    // A browser that connects now is sent the record as the reports left it.
    const auto list = snapshot_texts("").front();
    EXPECT_NE(list.find(R"("device":"second")"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("status":2)"), std::string::npos) << list;
}

TEST_F(RegistryWorker, ARecordThatLeftTheRegistryIsNotTouched) {
    auto record = registered_core("c2");
    const std::weak_ptr<slave> weak = record;
    const auto set_device =
        report_to_record(weak, [](const std::string& device) { return [device](slave& s) { s.device = device; }; });
    {
        registry_view view;
        view.retire(std::move(view->slaves.front()));
        view->slaves.clear();
    }
    set_device("after unregistration");
    shared_registry_worker().wait_idle();
    EXPECT_EQ(record->device, "");  // retired: its link was taken away

    record.reset();  // released: the hook's weak pointer no longer locks
    set_device("after release");
    shared_registry_worker().wait_idle();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
