// The adapter client against an adapter stand-in: greeting and command wire texts, hooks on a closed
// link, stopping and destroying (also from the client's own threads) and the credentials kept out of
// the output.
#include "adapters/adapter_client.hpp"
#include "framework/ipn/link_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::adapters::Client;

// Separates a message's topic from its payload in every wire text below, as in "@47544" + FS +
// "2".
const std::string FS = "\x1C";
// Separates the items within a payload, as in the funding-history text matched further down.
const std::string US = "\x1F";

// Each call builds a fresh configuration, so no two clients share one; its address and identity
// are the texts the core greeting is expected to send.
std::shared_ptr<zelto::InstanceConfiguration> configuration() {
    auto c = std::make_shared<zelto::InstanceConfiguration>();
    c->identity = "CORE0042";
    c->address = "core.host";
    return c;
}

// A core client is the kind that takes a letter and a unit id; both end up in its greeting.
std::unique_ptr<Client> core_client(const AdapterStandIn& adapter, zelto::Letter letter, double unit_id) {
    return std::make_unique<Client>(zelto::application::CORE, adapter.address(), adapter.port(), configuration(),
                                    letter, unit_id, "", "");
}

std::unique_ptr<Client> dashboard_client(const AdapterStandIn& adapter) {
    return std::make_unique<Client>(zelto::application::DASHBOARD, adapter.address(), adapter.port(), configuration(),
                                    "", "");
}

// The texts the adapter received that are not the link's own session messages (topics 1 to 8).
std::vector<std::string> commands(const AdapterStandIn& adapter) {
    std::vector<std::string> texts;
    // regex_match must match the whole text, and a session topic is a single digit followed
    // straight by FS. So "@18185\x1C..." is kept as a command, because its second character is '8'
    // and not FS.
    const std::regex session("@[1-8]\x1C.*");
    for (const auto& text : adapter.received_texts())
        if (!std::regex_match(text, session)) texts.push_back(text);
    return texts;
}

TEST(AdapterClientGreeting, ACoreTypeClientSendsItsSettingsThenRunsItsConnectedHooks) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> interval;
        std::vector<std::string> expected;
    };
    // A fundings interval set before connecting is sent after the four greeting texts, even when
    // it is 0 s. If it was never set, nothing about it is sent.
    const std::vector<Case> cases{
        {"interval never set",
         std::nullopt,
         {"@47544" + FS + "2", "@39263" + FS + "7.500000", "@43517" + FS + "core.host", "@18185" + FS + "CORE0042"}},
        {"interval 0 s",
         std::chrono::seconds(0),
         {"@47544" + FS + "2", "@39263" + FS + "7.500000", "@43517" + FS + "core.host", "@18185" + FS + "CORE0042",
          "@23888" + FS + "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterStandIn adapter;
        // The unit id 7.5 is expected on the wire with six decimals, as "7.500000".
        auto client = core_client(adapter, zelto::Letter::B, 7.5);
        std::atomic<int> connected{0};
        client->hook_on_connected([&](Client*) { ++connected; });
        // Not connected yet: stored, not sent.
        if (c.interval) client->set_fundings_request_interval(*c.interval);
        client->run();
        ASSERT_TRUE(wait_until([&] { return connected.load() == 1; }));
        ASSERT_TRUE(wait_until([&] { return commands(adapter).size() >= c.expected.size(); }));
        EXPECT_EQ(commands(adapter), c.expected);
        // The client is declared after the adapter, so at the end of each loop pass it is
        // destroyed first.
        client->stop(false);
    }
}

TEST(AdapterClientGreeting, ADashboardTypeClientSendsNothingAndStillRunsItsConnectedHooks) {
    AdapterStandIn adapter;
    auto client = dashboard_client(adapter);
    std::atomic<int> connected{0};
    client->hook_on_connected([&](Client*) { ++connected; });
    client->run();
    ASSERT_TRUE(wait_until([&] { return connected.load() == 1; }));
    // A command after the greeting arrives first: nothing came before it.
    client->set_ticker("BTC-USD");
    ASSERT_TRUE(adapter.wait_for_text("@58254" + FS + "BTC-USD").has_value());
    // Comparing the whole list proves the ticker command is the only text the client sent besides
    // session messages.
    EXPECT_EQ(commands(adapter), std::vector<std::string>{"@58254" + FS + "BTC-USD"});
    EXPECT_EQ(client->letter.load(), zelto::Letter::NONE);
    EXPECT_EQ(client->get_server_comment(), "stand-in adapter");
    EXPECT_EQ(client->get_server_device_name(), "adapter-device");
}

TEST(AdapterClientCommands, WriteTheirExactWireTexts) {
    AdapterStandIn adapter;
    auto client = dashboard_client(adapter);
    std::atomic<int> connected{0};
    client->hook_on_connected([&](Client*) { ++connected; });
    client->run();
    ASSERT_TRUE(wait_until([&] { return connected.load() == 1; }));

    // The recorder is made only after connecting, so it holds just the output of the commands
    // below.
    ConsoleRecorder console;
    client->set_leverage(2.5);
    client->set_orderbook_channel("books5");
    client->set_moving_enabled(true);
    client->set_moving_method(zelto::MovingMethod::MAKER_TICK);
    // Eight hours go on the wire in seconds: 8 × 3600 = 28800.
    client->set_fundings_request_interval(std::chrono::hours(8));
    using std::chrono::milliseconds;
    // Time points 1000 ms and 2000 ms after the epoch are written as "1000" and "2000", after an
    // eight-character generated id.
    client->request_funding_history(std::chrono::system_clock::time_point(milliseconds(1000)),
                                    std::chrono::system_clock::time_point(milliseconds(2000)),
                                    [](Client*, const std::string*) {});
    ASSERT_TRUE(wait_until([&] { return commands(adapter).size() >= 6; }));
    const auto sent = commands(adapter);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], "@16375" + FS + "2.500000");
    EXPECT_EQ(sent[1], "@31735" + FS + "books5");
    EXPECT_EQ(sent[2], "@40880" + FS + "1");
    EXPECT_EQ(sent[3], "@40888" + FS + "2");
    EXPECT_EQ(sent[4], "@23888" + FS + "28800");
    EXPECT_TRUE(std::regex_match(sent[5], std::regex("@37501\x1C[0-9A-Za-z]{8}\x1F"
                                                     "1000\x1F"
                                                     "2000")))
        << sent[5];
    EXPECT_TRUE(
        console.wait_for("[zelto::adapters::Client::set_leverage()] Setting leverage on adapter \"\" to \"2.500000\""));
    EXPECT_EQ(client->get_fundings_request_interval(), std::chrono::hours(8));
}

TEST(AdapterClientLink, AClosedLinkResetsAnOperativeAdapterBeforeTheDisconnectedHooks) {
    AdapterStandIn adapter;
    auto client = dashboard_client(adapter);
    std::mutex mutex;
    std::vector<std::string> order;
    // The hooks run on the client's threads while the test thread reads, so the list is guarded by
    // the mutex.
    auto note = [&](const std::string& entry) {
        std::lock_guard lock(mutex);
        order.push_back(entry);
    };
    auto seen = [&] {
        std::lock_guard lock(mutex);
        // Returns a copy, so the test's comparisons never hold the lock.
        return order;
    };
    client->hook_on_connected([&](Client*) { note("connected"); });
    client->exchange.hook_update_callback(
        [&](Client* c) { note("exchange " + std::to_string(static_cast<int>(c->exchange.get()))); });
    client->operative.hook_update_callback([&](Client* c) { note("operative " + std::to_string(c->is_operative())); });
    client->hook_on_disconnected([&](Client* c) { note("disconnected, account [" + c->account.get() + "]"); });
    client->run();
    ASSERT_TRUE(wait_until([&] { return seen().size() == 1; }));

    // Topic 30654 sets the account, as the "acc2" publish below confirms. The client counts as
    // operative only after these publishes.
    adapter.publish(30654, "acc");
    adapter.publish(47141, "1");
    adapter.publish(30595, "1");
    ASSERT_TRUE(wait_until([&] { return client->is_operative(); }));
    adapter.drop_connections();
    ASSERT_TRUE(wait_until([&] { return seen().size() == 6; }));
    // The exchange and operative resets both run before the disconnected hook, which already sees
    // an empty account.
    EXPECT_EQ(seen(), (std::vector<std::string>{"connected", "exchange 1", "operative 1", "exchange 0", "operative 0",
                                                "disconnected, account []"}));

    // It reconnects by itself; a close while inoperative runs only the disconnected hooks.
    ASSERT_TRUE(wait_until([&] { return seen().size() == 7; }));
    adapter.publish(30654, "acc2");
    ASSERT_TRUE(wait_until([&] { return client->account.get() == "acc2"; }));
    adapter.close_normally();
    ASSERT_TRUE(wait_until([&] { return seen().size() == 8; }));
    // On this inoperative close the account is not cleared: the hook still sees "acc2".
    EXPECT_EQ(seen().back(), "disconnected, account [acc2]");
}

TEST(AdapterClientLifecycle, StopLinesAndASecondStop) {
    AdapterStandIn adapter;
    auto client = core_client(adapter, zelto::Letter::C, 1);
    ConsoleRecorder console;
    // A stop before any run is only logged.
    client->stop(false);
    EXPECT_EQ(console.count("[zelto::adapters::Client[C]::stop()] Ignoring stop command because we're not running"),
              1u);
    client->run();
    client->stop(true);
    EXPECT_EQ(console.count("[zelto::adapters::Client[C]::stop()] Stopping adapter client..."), 1u);
    EXPECT_EQ(console.count("[zelto::adapters::Client[C]::stop()] Adapter client stopped..."), 1u);
    // A second stop is ignored like the first, which brings the count of that line to 2.
    client->stop(false);
    EXPECT_EQ(console.count("[zelto::adapters::Client[C]::stop()] Ignoring stop command because we're not running"),
              2u);
    client->wait_until_stopped();
    // Runs again after a stop.
    client->run();
    EXPECT_TRUE(wait_until([&] { return client->is_connected(); }));
    client->stop(false);
    EXPECT_TRUE(wait_until([&] { return !client->is_connected(); }));
}

TEST(AdapterClientLifecycle, RunStopDestroyCyclesEndEveryThread) {
    AdapterStandIn adapter;
    // The pool is started before the baseline is taken, so its threads are counted in it.
    zelto::ipn::LinkPool::start();  // the shared link threads stay: they are not the client's
    const int baseline = process_thread_count();
    for (int cycle = 0; cycle < 200; ++cycle) {
        auto client = dashboard_client(adapter);
        std::atomic<bool> connected{false};
        client->hook_on_connected([&](Client*) { connected = true; });
        client->run();
        // Every tenth cycle waits for the link; the others stop while it is still coming up.
        if (cycle % 10 == 0) {
            ASSERT_TRUE(wait_until([&] { return connected.load(); }));
        }
        // Odd cycles are destroyed while still running, which leaves stopping to the destructor.
        if (cycle % 2 == 0) client->stop(false);
        client.reset();
    }
    // Checks that 200 cycles leave no thread of any client behind.
    EXPECT_EQ(wait_for_thread_count(baseline), baseline);
}

TEST(AdapterClientLifecycle, AStopFromTheClientsOwnThreadsNeverWaitsForItself) {
    AdapterStandIn adapter;
    zelto::ipn::LinkPool::start();  // the shared link threads stay: they are not the client's
    const int baseline = process_thread_count();
    auto client = dashboard_client(adapter);
    std::atomic<int> stops{0};
    client->hook_on_connected([&](Client* c) {
        // If stop waited for the connection's thread from inside that same thread, stops would
        // never reach 1.
        c->stop(false);  // on the connection's thread
        ++stops;
    });
    client->run();
    ASSERT_TRUE(wait_until([&] { return stops.load() == 1; }));
    client.reset();

    client = dashboard_client(adapter);
    stops = 0;
    client->hook_on_connected([&](Client*) {});
    client->ticker.hook_update_callback([&](Client* c) {
        c->stop(false);  // on the In Queue thread
        ++stops;
    });
    client->run();
    // The greeting has arrived, so the stand-in counts the connection as open and a publish reaches it.
    ASSERT_TRUE(wait_until([&] { return !client->get_server_comment().empty(); }));
    // This publish is what fires the ticker hook, which then stops the client on the In Queue
    // thread.
    adapter.publish(17106, "BTC");
    ASSERT_TRUE(wait_until([&] { return stops.load() == 1; }));
    client.reset();
    EXPECT_EQ(wait_for_thread_count(baseline), baseline);
}

TEST(AdapterClientLifecycle, AHookThatRunsWhileTheClientIsDestroyedSeesAWholeClient) {
    AdapterStandIn adapter;
    auto client = dashboard_client(adapter);
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    // These sentinels show whether the hook ran at all before reset returned.
    std::string account_seen = "unset";
    std::string link_seen = "unset";
    client->hook_on_connected([&](Client*) { ++connected; });
    client->hook_on_disconnected([&](Client* c) {
        account_seen = c->account.get();
        // Queries that read the link.
        link_seen = std::to_string(c->is_connected()) + " " + c->get_server_comment();
        // The hook runs inside the destructor, so this nested stop must return without waiting.
        c->stop(false);  // the destructor is stopping it already
        ++disconnected;
    });
    client->run();
    ASSERT_TRUE(wait_until([&] { return connected.load() == 1; }));
    adapter.publish(30654, "acc");
    ASSERT_TRUE(wait_until([&] { return client->account.get() == "acc"; }));
    client.reset();  // the link closes during destruction: the hook runs before any member goes
    // The hook ran exactly once, and it finished before reset returned.
    EXPECT_EQ(disconnected.load(), 1);
    EXPECT_EQ(account_seen, "acc");
    // A false is_connected() is written as "0", yet the server comment can still be read after the
    // link closed.
    EXPECT_EQ(link_seen, "0 stand-in adapter");
}

TEST(AdapterClientSecrets, CredentialsNeverReachTheOutput) {
    AdapterStandIn adapter;
    // The recorder outlives the inner scope, so it also catches output from the client's
    // destruction.
    ConsoleRecorder console;
    {
        auto client = dashboard_client(adapter);
        std::atomic<int> connected{0};
        client->hook_on_connected([&](Client*) { ++connected; });
        client->run();
        ASSERT_TRUE(wait_until([&] { return connected.load() == 1; }));
        adapter.publish(51293, "KEY-7f3a");
        adapter.publish(64108, "SECRET-9b1c");
        // The passphrase holds a control byte, so the final check looks only for its tail "4d2e".
        // That finds it however the byte would be written out.
        adapter.publish(26866, "PASS-\x01-4d2e");
        adapter.publish(61802, "not a number");  // a report is written
        // The passphrase is the last of the three credentials published, so once it is stored the
        // other two are as well.
        ASSERT_TRUE(wait_until([&] { return client->get_api_passphrase() == "PASS-\x01-4d2e"; }));
        EXPECT_EQ(client->get_api_key(), "KEY-7f3a");
        EXPECT_EQ(client->get_api_secret(), "SECRET-9b1c");
        // Waiting for this report ensures that output produced after the credentials arrived is
        // already recorded.
        ASSERT_TRUE(console.wait_for("Broadcast_Leverage"));
        // Fed directly as well, with the texts around them broken.
        client->handle_message(std::make_shared<zelto::ipn::RawEvent>(51293, "KEY-7f3a\x1F\x1C"));
        client->stop(false);
    }
    // By this point the client has been destroyed, so all of its output is in the recorder.
    for (const char* secret : {"KEY-7f3a", "SECRET-9b1c", "4d2e"})
        EXPECT_EQ(console.raw().find(secret), std::string::npos) << secret;
}

}  // namespace
