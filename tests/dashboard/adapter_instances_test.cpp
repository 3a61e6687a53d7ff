// Whole-program tests of adapter instances: the dashboard binary follows adapter stand-ins through its
// adapter clients, lists them to a browser stand-in and carries out the browsers' requests for them.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/control_stand_in.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/running_dashboard.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;

const std::string US = "\x1F";

// The exchange credentials the adapter stand-in reports: they never leave the dashboard.
const std::vector<std::string> SECRETS{"AK-7Hq2vPz9", "SK-m4Rt8wXe", "PP-3bNc6Ly1"};

CoreStandInOptions stand_in_options(const TempDeployment& deployment, unsigned short port = 0) {
    CoreStandInOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    options.certificates = deployment.tls_dir();
    return options;
}

std::unique_ptr<AdapterStandIn> adapter_stand_in(const TempDeployment& deployment, unsigned short port = 0) {
    auto options = stand_in_options(deployment, port);
    options.greeting = core_greeting(adapter_identity());
    return std::make_unique<AdapterStandIn>(options);
}

std::string registration(const std::string& id, int port, int type = 3) {
    return json{{"id", id}, {"host", "127.0.0.1"}, {"port", port}, {"type", type}}.dump();
}

std::string registry_record(const std::string& id, int port, int status, int type) {
    return R"({"host":"127.0.0.1","id":")" + id + R"(","port":)" + std::to_string(port) + R"(,"status":)" +
           std::to_string(status) + R"(,"type":)" + std::to_string(type) + "}";
}

json record_of(const json& list, const std::string& id) {
    if (list.is_array()) {
        for (const auto& r : list) {
            if (r["id"] == id) return r;
        }
    }
    return nullptr;
}

auto shows(const std::string& id, int status, int source_status) {
    return [=](const json& list) {
        const auto r = record_of(list, id);
        return !r.is_null() && r["status"] == status && r["source_status"] == source_status;
    };
}

// In a ThreadSanitizer build the dashboard reports races on its own output.
void expect_no_race_reported(RunningDashboard& dashboard) {
    const auto output = dashboard.process().output();
    EXPECT_EQ(output.find("WARNING: ThreadSanitizer"), std::string::npos) << output;
}

// Waits for the first instance list from text number `from` on that satisfies `match`.
std::optional<ListedInstances> wait_for_list(const BrowserStandIn& browser,
                                             const std::function<bool(const json&)>& match, std::size_t from = 0,
                                             std::chrono::milliseconds timeout = 10s) {
    return wait_for_listed_instances(browser, match, timeout, from);
}

// Every instance list from text number `from` on.
std::vector<json> lists_from(const BrowserStandIn& browser, std::size_t from) {
    std::vector<json> lists;
    const auto texts = browser.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (const auto payload = bus_payload(texts[i], 308)) lists.push_back(json::parse(*payload));
    }
    return lists;
}

// A dashboard whose registry holds one core, "c1", at a core stand-in: the core comes first in every list.
class WithACore {
public:
    WithACore()
        : dashboard([this](TempDeployment& deployment) {
              core = std::make_unique<CoreStandIn>(stand_in_options(deployment));
              deployment.write("dashboard/registry.json", "[" + registry_record("c1", core->port(), 1, 2) + "]");
          }) {}

    // Waits until the core is online in the browser's lists.
    bool core_online(const BrowserStandIn& browser) { return wait_for_list(browser, shows("c1", 2, 0)).has_value(); }

    // The dashboard's threads once the core is online and the bus worker has handled a browser's request
    // (the worker starts with the first record it gets): what it runs on without adapters.
    int settled_thread_count(BrowserStandIn& browser) {
        if (!core_online(browser)) return -1;
        // A switch to manual operation reaches the core over its link once the worker has handled it.
        browser.send(bus_record_text(324, "browser", "c1" + US + "127.0.0.1"));
        if (!core->wait_for_text("#36\x1C\x1C"
                                 "2\x1C"))
            return -1;
        return process_thread_count(dashboard.process().pid());
    }

    std::unique_ptr<CoreStandIn> core;
    RunningDashboard dashboard;
};

// The adapter's browser record once the stand-in has reported everything, before and after the adapter's
// exchange turns inoperative, with the record's uid and the adapter's port.
std::string reported_record(const std::string& uid, int port) {
    return R"({"EG_rest_api":"https://rest.exchange.test","EG_websocket_private_api":"wss://ws.exchange.test/private",)"
           R"("EG_websocket_public_api":"wss://ws.exchange.test/public","account":"main-account",)"
           R"("api_key":"********","api_passphrase":"********","api_secret":"********","comment":"stand-in adapter",)"
           R"("core_address":"core-1.test","core_id":"CORE0042","creator":"CLI","device":"adapter-device",)"
           R"("exchange":1,"host":"127.0.0.1","id":"a1","letter":"B","os":"Debian GNU/Linux 12","port":)" +
           std::to_string(port) +
           R"(,"source_status":2,"status":2,"symbol":"BTC-USDT-SWAP","symbol_group":"Futures",)"
           R"("symbol_id":"BTC-USDT-SWAP","type":3,"uid":)" +
           uid + R"(,"unit_id":7.0})";
}

std::string inoperative_record(const std::string& uid, int port) {
    return R"({"EG_rest_api":"https://rest.exchange.test","EG_websocket_private_api":"wss://ws.exchange.test/private",)"
           R"("EG_websocket_public_api":"wss://ws.exchange.test/public","account":"",)"
           R"("api_key":"********","api_passphrase":"********","api_secret":"********","comment":"stand-in adapter",)"
           R"("core_address":"core-1.test","core_id":"CORE0042","creator":"CLI","device":"adapter-device",)"
           R"("exchange":0,"host":"127.0.0.1","id":"a1","letter":"B","os":"Debian GNU/Linux 12","port":)" +
           std::to_string(port) +
           R"(,"source_status":3,"status":2,"symbol":"","symbol_group":"Futures",)"
           R"("symbol_id":"","type":3,"uid":)" +
           uid + R"(,"unit_id":7.0})";
}

TEST(AdapterInstances, ARegisteredAdapterIsListedAfterTheCoresWithWhatItReports) {
    WithACore setup;
    auto& dashboard = setup.dashboard;
    auto adapter = adapter_stand_in(dashboard.deployment());
    const int port = adapter->port();
    auto browser = dashboard.browser();
    ASSERT_TRUE(setup.core_online(*browser));

    const auto reply = dashboard.post("/register", registration("a1", port));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"({"done":true})");
    // The rewrite stores each record's status of the moment.
    EXPECT_EQ(dashboard.deployment().read("dashboard/registry.json"),
              "[" + registry_record("c1", setup.core->port(), 2, 2) + "," + registry_record("a1", port, 1, 3) + "]");

    // Online once the link is operative; the adapter has not said its exchange is operative yet.
    const auto online = wait_for_list(*browser, shows("a1", 2, 3));
    ASSERT_TRUE(online.has_value()) << dashboard.process().output();
    ASSERT_EQ(online->list.size(), 2u);
    EXPECT_EQ(online->list[0]["id"], "c1");
    EXPECT_EQ(online->list[1]["id"], "a1");

    for (const auto& [topic, payload] : std::vector<std::pair<int, std::string>>{
             {30595, "1"},                               // exchange operative
             {47141, "1"},                               // exchange code: okx
             {30654, "main-account"},                    // account
             {17106, "BTC-USDT-SWAP"},                   // instrument
             {45999, "7"},                               // unit id
             {62098, "2"},                               // letter B
             {29653, "CORE0042"},                        // core id
             {45024, "core-1.test"},                     // core address
             {24654, "https://rest.exchange.test"},      // REST address
             {36103, "wss://ws.exchange.test/private"},  // private WebSocket address
             {29102, "wss://ws.exchange.test/public"},   // public WebSocket address
             {51293, SECRETS[0]},                        // API key
             {64108, SECRETS[1]},                        // API secret
             {26866, SECRETS[2]},                        // API passphrase
         }) {
        adapter->publish(topic, payload);
    }
    // The adapter's messages are handled in order: once the last shows, all have.
    const auto reported = wait_for_list(*browser, [](const json& list) {
        const auto r = record_of(list, "a1");
        return !r.is_null() && r["api_passphrase"] == "********";
    });
    ASSERT_TRUE(reported.has_value()) << dashboard.process().output();
    const auto a1 = record_of(reported->list, "a1");
    ASSERT_TRUE(a1["uid"].is_number_unsigned());
    const auto uid = a1["uid"].dump();
    EXPECT_EQ(a1.dump(), reported_record(uid, port));

    // The adapter's exchange turns inoperative: what it reported of the exchange goes, the rest stays.
    adapter->publish(30595, "0");
    const auto inoperative = wait_for_list(*browser, shows("a1", 2, 3), reported->index);
    ASSERT_TRUE(inoperative.has_value());
    EXPECT_EQ(record_of(inoperative->list, "a1").dump(), inoperative_record(uid, port));

    // The adapter goes away: offline and not connected. Back on the same port: online again.
    adapter.reset();
    const auto away = wait_for_list(*browser, shows("a1", 1, 1), inoperative->index);
    EXPECT_TRUE(away.has_value()) << dashboard.process().output();
    adapter = adapter_stand_in(dashboard.deployment(), static_cast<unsigned short>(port));
    EXPECT_TRUE(adapter->wait_for_open(1));
    const auto back = wait_for_list(*browser, shows("a1", 2, 3), away ? away->index : 0);
    EXPECT_TRUE(back.has_value()) << dashboard.process().output();
    EXPECT_EQ(record_of(back->list, "a1")["uid"].dump(), uid);

    // Over the whole test the credentials reached neither the console nor a browser.
    const auto output = dashboard.process().output();
    const auto texts = browser->texts();
    for (const auto& secret : SECRETS) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
        for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    expect_no_race_reported(dashboard);
}

TEST(AdapterInstances, AKilledAdapterStaysKilledThroughDropsAndReconnects) {
    RunningDashboard dashboard;
    auto adapter = adapter_stand_in(dashboard.deployment());
    const int port = adapter->port();
    const LoopbackAddress endpoint_address;
    ControlStandIn endpoint(dashboard.deployment().certificates(), endpoint_address.text());
    auto browser = dashboard.browser();
    ASSERT_EQ(dashboard.post("/register", registration("a1", port))->body, R"({"done":true})");
    ASSERT_TRUE(wait_for_list(*browser, shows("a1", 2, 3)));

    browser->send(bus_record_text(317, "browser", "a1" + US + endpoint_address.text()));
    const auto request = endpoint.wait_for_request(0, 10s);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->target, "/kill");
    EXPECT_EQ(request->body, R"({"id":"a1"})");
    const auto killed = wait_for_list(*browser, shows("a1", 6, 3));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(dashboard.deployment().read("dashboard/registry.json"), "[" + registry_record("a1", port, 6, 3) + "]");

    // The link drops and comes back; the record stays killed.
    adapter.reset();
    const auto dropped = wait_for_list(*browser, shows("a1", 6, 1), killed->index);
    ASSERT_TRUE(dropped.has_value()) << dashboard.process().output();
    adapter = adapter_stand_in(dashboard.deployment(), static_cast<unsigned short>(port));
    ASSERT_TRUE(adapter->wait_for_open(1));
    adapter->publish(30595, "1");
    const auto reconnected = wait_for_list(*browser, shows("a1", 6, 2), dropped->index);
    ASSERT_TRUE(reconnected.has_value()) << dashboard.process().output();
    // One more list, a pass later: the connected hook has long run by then.
    ASSERT_TRUE(wait_for_list(*browser, shows("a1", 6, 2), reconnected->index + 1));
    for (const auto& list : lists_from(*browser, killed->index)) EXPECT_EQ(record_of(list, "a1")["status"], 6);
    expect_no_race_reported(dashboard);
}

TEST(AdapterInstances, AnAdapterKilledAtLoadIsRunByAStartRequest) {
    std::unique_ptr<AdapterStandIn> adapter;
    RunningDashboard dashboard([&](TempDeployment& deployment) {
        adapter = adapter_stand_in(deployment);
        deployment.write("dashboard/registry.json", "[" + registry_record("a1", adapter->port(), 6, 3) + "]");
    });
    const LoopbackAddress endpoint_address;
    ControlStandIn endpoint(dashboard.deployment().certificates(), endpoint_address.text());
    auto browser = dashboard.browser();

    // Listed killed and not connected, with nothing reported; a pass later it still has not connected.
    const auto listed = wait_for_list(*browser, shows("a1", 6, 1));
    ASSERT_TRUE(listed.has_value());
    const auto a1 = record_of(listed->list, "a1");
    EXPECT_TRUE(a1["unit_id"].is_null());
    EXPECT_EQ(a1["letter"], "");
    ASSERT_TRUE(wait_for_list(*browser, shows("a1", 6, 1), listed->index + 1));
    EXPECT_EQ(adapter->accepted_connections(), 0);

    browser->send(bus_record_text(314, "browser", "a1" + US + endpoint_address.text()));
    const auto request = endpoint.wait_for_request(0, 10s);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->target, "/start");
    EXPECT_EQ(request->body, R"({"id":"a1"})");
    EXPECT_TRUE(adapter->wait_for_open(1)) << dashboard.process().output();
    EXPECT_TRUE(wait_for_list(*browser, shows("a1", 2, 3))) << dashboard.process().output();
    expect_no_race_reported(dashboard);
}

TEST(AdapterInstances, UnregisteringClosesTheLinkForGoodAndLeavesNoThreadBehind) {
    WithACore setup;
    auto& dashboard = setup.dashboard;
    const auto pid = dashboard.process().pid();
    auto adapter = adapter_stand_in(dashboard.deployment());
    auto browser = dashboard.browser();
    const int before = setup.settled_thread_count(*browser);
    ASSERT_GT(before, 0);

    ASSERT_EQ(dashboard.post("/register", registration("a1", adapter->port()))->body, R"({"done":true})");
    const auto online = wait_for_list(*browser, shows("a1", 2, 3));
    ASSERT_TRUE(online.has_value());
    ASSERT_TRUE(adapter->wait_for_open(1));
    const int accepted = adapter->accepted_connections();

    browser->send(bus_record_text(318, "browser", "a1" + US + "127.0.0.1"));
    EXPECT_TRUE(wait_for_list(
        *browser, [](const json& list) { return list.size() == 1 && list[0]["id"] == "c1"; }, online->index));
    EXPECT_TRUE(adapter->wait_for_open(0));
    EXPECT_EQ(dashboard.deployment().read("dashboard/registry.json"),
              "[" + registry_record("c1", setup.core->port(), 2, 2) + "]");
    // The link would try again within a second: nothing comes.
    EXPECT_FALSE(adapter->wait_for_accepted(accepted + 1, 2500ms));
    EXPECT_TRUE(wait_for_thread_count_at_most(pid, before, 10s))
        << process_thread_count(pid) << " threads, " << before << " before the registration";
    expect_no_race_reported(dashboard);
}

TEST(AdapterInstances, FiftyAdaptersAgainstOneStandIn) {
    constexpr int count = 50;
    WithACore setup;
    auto& dashboard = setup.dashboard;
    const auto pid = dashboard.process().pid();
    auto adapter = adapter_stand_in(dashboard.deployment());
    auto browser = dashboard.browser();
    const int before = setup.settled_thread_count(*browser);
    ASSERT_GT(before, 0);

    // All at once, from several senders.
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (int s = 0; s < 5; ++s) {
        senders.emplace_back([&, s] {
            for (int i = s; i < count; i += 5) {
                const auto reply = dashboard.post("/register", registration("a" + std::to_string(i), adapter->port()));
                if (reply && reply->body == R"({"done":true})") ++accepted;
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(accepted.load(), count);

    const auto all_online = wait_for_list(
        *browser,
        [](const json& list) {
            if (!list.is_array() || list.size() != count + 1 || list[0]["id"] != "c1") return false;
            for (std::size_t i = 1; i < list.size(); ++i) {
                if (list[i]["type"] != 3 || list[i]["status"] != 2 || list[i]["source_status"] != 3) return false;
            }
            return true;
        },
        0, 60s);
    ASSERT_TRUE(all_online.has_value()) << dashboard.process().output();
    EXPECT_EQ(adapter->open_connections(), count);

    for (int i = 0; i < count; ++i) {
        browser->send(bus_record_text(318, "browser", "a" + std::to_string(i) + US + "127.0.0.1"));
    }
    EXPECT_TRUE(wait_for_list(
        *browser, [](const json& list) { return list.size() == 1 && list[0]["id"] == "c1"; }, all_online->index, 60s));
    EXPECT_TRUE(adapter->wait_for_open(0, 30s));
    EXPECT_EQ(dashboard.deployment().read("dashboard/registry.json"),
              "[" + registry_record("c1", setup.core->port(), 2, 2) + "]");
    EXPECT_TRUE(wait_for_thread_count_at_most(pid, before, 30s))
        << process_thread_count(pid) << " threads, " << before << " before the registrations";
    expect_no_race_reported(dashboard);
}

}  // namespace
