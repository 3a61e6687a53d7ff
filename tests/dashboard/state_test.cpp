#include "dashboard/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "dashboard/link_reaper.hpp"
#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/bus_probe.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::dashboard;
using namespace zelto::testing;
using namespace std::chrono_literals;

TEST(RegistryState, OneResetEmptiesEveryRegistry) {
    {
        registry_view view;
        view->slaves.push_back(std::make_shared<slave>("c1", "h", 1, zelto::application::CORE));
        view->adapters.push_back(
            make_adapter_slave(std::make_shared<zelto::InstanceConfiguration>(), "a1", "h", 2, slave_status::killed));
        view->units.push_back(std::make_shared<unit>());
        view->funding_task[4] = {1, 0, 0};
        view->fundings_table.emplace_back(1, std::chrono::system_clock::time_point{});
    }
    reset_registry_state();
    const registry_view view;
    EXPECT_TRUE(view->slaves.empty());
    EXPECT_TRUE(view->adapters.empty());
    EXPECT_TRUE(view->units.empty());
    EXPECT_TRUE(view->funding_task.empty());
    EXPECT_TRUE(view->fundings_table.empty());
}

// Holds the link reaper up until the test lets it go on (or ends): what is retired meanwhile waits in the
// reaper's queue, so a test sees that the thread which released the view did not end it itself.
class ReaperHold {
public:
    ReaperHold() {
        shared_link_reaper().take(std::shared_ptr<void>(new char(0), [this](void* p) {
            delete static_cast<char*>(p);
            gate_.pass();
        }));
        EXPECT_TRUE(gate_.wait_reached(1)) << "the reaper did not come to the hold";
    }
    ~ReaperHold() { release(); }
    ReaperHold(const ReaperHold&) = delete;
    ReaperHold& operator=(const ReaperHold&) = delete;

    // Lets the reaper go on and waits until it has ended everything retired so far.
    void release() {
        gate_.open();
        shared_link_reaper().wait_idle();
    }

private:
    bus::Gate gate_;
};

// A core record with a live link to a core stand-in. When the link connects while the registry lock
// is held, its connected hook waits for the lock; a record taken out then must have its link ended
// after the lock is released (ending it under the lock would wait for the hook, which waits for the
// lock), on the link reaper's thread: the thread that released the view does not wait for the link.
// The record is gone once its link is.
class RetiredLink : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", deployment_.certificates().ca_file().c_str(), 1);
        CoreStandInOptions options;
        options.certificates = deployment_.tls_dir();
        core_ = std::make_unique<CoreStandIn>(options);
        reset_registry_state();
    }
    void TearDown() override {
        reset_registry_state();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Runs `remove` on a record whose hook is waiting for the lock.
    void remove_while_the_hook_waits(const std::function<void(registry_view&)>& remove) {
        std::weak_ptr<slave> weak;
        ReaperHold reaper;
        auto done = std::async(std::launch::async, [&] {
            {
                registry_view view;
                auto record = make_slave("c1", "127.0.0.1", core_->port(), zelto::application::CORE);
                weak = record;
                view->slaves.push_back(std::move(record));
                EXPECT_TRUE(core_->wait_for_open(1));
                remove(view);
            }
            // Released without waiting for the link: the reaper, held up, has not ended it yet.
            EXPECT_FALSE(weak.expired()) << "the link was ended on the thread that released the view";
        });
        if (done.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "removing a record whose hook waits for the lock deadlocked";
            std::abort();  // the stuck thread cannot be joined
        }
        reaper.release();
        EXPECT_TRUE(weak.expired()) << "the record outlived its removal";
        EXPECT_TRUE(core_->wait_for_open(0)) << "the link did not end";
    }

    TempDeployment deployment_;
    std::unique_ptr<CoreStandIn> core_;
};

TEST_F(RetiredLink, ARetiredRecordsLinkEndsAfterTheLock) {
    remove_while_the_hook_waits([](registry_view& view) {
        view.retire(view->slaves.front());
        view->slaves.clear();
    });
}

TEST_F(RetiredLink, ARetiredAdaptersClientEndsAfterTheLock) {
    CoreStandInOptions options;
    options.certificates = deployment_.tls_dir();
    options.greeting = core_greeting(adapter_identity());
    AdapterStandIn adapter(options);
    std::weak_ptr<adapter_slave> weak;
    ReaperHold reaper;
    auto done = std::async(std::launch::async, [&] {
        {
            registry_view view;
            auto record =
                make_adapter_slave(std::make_shared<zelto::InstanceConfiguration>(), "a1", "127.0.0.1", adapter.port());
            weak = record;
            view->adapters.push_back(record);
            // Once the adapter has the client's handshake it answers, and the client's connected hook then
            // waits for the lock.
            EXPECT_TRUE(adapter.wait_for_text([](const std::string& t) { return t.rfind("@1\x1C", 0) == 0; }));
            view.retire(view->adapters.front());
            view->adapters.clear();
            EXPECT_TRUE(record->client == nullptr) << "retiring takes the client out of the record";
        }
        // Released without waiting for the client: the reaper, held up, has not ended it yet.
        EXPECT_FALSE(weak.expired()) << "the client was ended on the thread that released the view";
    });
    if (done.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "removing an adapter record whose hook waits for the lock deadlocked";
        std::abort();
    }
    reaper.release();
    EXPECT_TRUE(weak.expired()) << "the record outlived its removal";
    EXPECT_TRUE(adapter.wait_for_open(0));
}

TEST_F(RetiredLink, AResetEndsTheLinksAndReleasesTheRecords) {
    std::weak_ptr<slave> weak;
    {
        registry_view view;
        auto record = make_slave("c1", "127.0.0.1", core_->port(), zelto::application::CORE);
        weak = record;
        view->slaves.push_back(std::move(record));
        ASSERT_TRUE(core_->wait_for_open(1));
    }
    auto done = std::async(std::launch::async, [] { reset_registry_state(); });
    if (done.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the reset deadlocked";
        std::abort();
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace
