// Whole-program tests of the instance registry: the dashboard binary, robot-core, control-endpoint
// and browser stand-ins on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/support/control_stand_in.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;

CoreStandInOptions core_options(const TempDeployment& deployment, const std::string& address = "127.0.0.1") {
    CoreStandInOptions options;
    options.address = address;
    options.certificates = deployment.tls_dir();
    return options;
}

std::string registration(const std::string& id, const std::string& host, int port, int type = 2) {
    return json{{"id", id}, {"host", host}, {"port", port}, {"type", type}}.dump();
}

// The one record of a list with this id, or null.
json record_of(const json& list, const std::string& id) {
    if (list.is_array()) {
        for (const auto& r : list) {
            if (r["id"] == id) return r;
        }
    }
    return nullptr;
}

auto has_status(const std::string& id, int status) {
    return [id, status](const json& list) {
        const auto r = record_of(list, id);
        return !r.is_null() && r["status"] == status;
    };
}

TEST(Instances, EmptyListIsNull) {
    RunningDashboard dashboard;
    auto browser = dashboard.browser();
    EXPECT_GE(browser->wait_for_text(bus_record_text(308, "", "null")), 0);
}

TEST(Instances, RegisteredCoreComesOnlineAndIsListedExactly) {
    RunningDashboard dashboard;
    auto core = std::make_unique<CoreStandIn>(core_options(dashboard.deployment()));
    auto browser = dashboard.browser();

    const auto reply = dashboard.post("/register", registration("c1", "127.0.0.1", core->port()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"({"done":true})");
    // On disk before the answer; the link may already have come up, and its status been written too.
    const auto written = dashboard.deployment().read("dashboard/registry.json");
    const auto record = [&](int status) {
        return R"([{"host":"127.0.0.1","id":"c1","port":)" + std::to_string(core->port()) + R"(,"status":)" +
               std::to_string(status) + R"(,"type":2}])";
    };
    EXPECT_TRUE(written == record(1) || written == record(2)) << written;

    // The dashboard's handshake reaches the core, which reports itself and its symbols.
    ASSERT_TRUE(core->wait_for_text([](const std::string& t) { return t.rfind("@1\x1C", 0) == 0; }).has_value());
    ASSERT_TRUE(core->wait_for_open(1));
    core->push(ipn_text(39895, "BTC-USDT"));
    core->push(ipn_text(31406, "tpl-1"));

    const auto list = wait_for_instance_list(*browser, [](const json& l) {
        const auto r = record_of(l, "c1");
        return !r.is_null() && r["status"] == 2 && r["quoted_symbols"] == "BTC-USDT";
    });
    ASSERT_TRUE(list.has_value()) << dashboard.process().output();
    const auto uid = (*list)[0]["uid"];
    ASSERT_TRUE(uid.is_number_unsigned());
    EXPECT_EQ(list->dump(),
              R"([{"account":"","api_key":"","api_passphrase":"","api_secret":"","comment":"stand-in core",)"
              R"("core_address":"","core_id":"","creator":"CLI","device":"core-device","eg_address":"",)"
              R"("exchange":0,"host":"127.0.0.1","id":"c1","letter":"","os":"Debian GNU/Linux 12","port":)" +
                  std::to_string(core->port()) +
                  R"(,"quoted_symbols":"BTC-USDT","source_status":0,"status":2,"type":2,"uid":)" + uid.dump() +
                  R"(,"unit_id":17}])");

    // A configurator's announcement changes the record's type.
    core->push(bus_text(310, "c1", "c1"));
    EXPECT_TRUE(wait_for_instance_list(*browser, [](const json& l) { return record_of(l, "c1")["type"] == 1; }));

    // The core goes away: offline. A core back on the same port: online again, as the client reconnects.
    const auto port = core->port();
    core.reset();
    EXPECT_TRUE(wait_for_instance_list(*browser, has_status("c1", 1))) << dashboard.process().output();
    auto options = core_options(dashboard.deployment());
    options.port = port;
    core = std::make_unique<CoreStandIn>(options);
    EXPECT_TRUE(core->wait_for_open(1, 10s)) << dashboard.process().output();
    EXPECT_TRUE(wait_for_instance_list(*browser, has_status("c1", 2)));
}

TEST(Instances, RequestsForCoresTravelOverTheirLinks) {
    RunningDashboard dashboard;
    CoreStandIn core(core_options(dashboard.deployment()));
    ASSERT_EQ(dashboard.post("/register", registration("c1", "127.0.0.1", core.port()))->body, R"({"done":true})");
    ASSERT_TRUE(core.wait_for_open(1));
    auto browser = dashboard.browser();
    ASSERT_TRUE(wait_for_instance_list(*browser, has_status("c1", 2)));

    const std::string target = std::string("c1\x1F") + "127.0.0.1";
    browser->send(bus_record_text(324, "browser", target));
    browser->send(bus_record_text(325, "browser", target));
    browser->send(bus_record_text(326, "browser", target));
    browser->send(bus_record_text(324, "browser", std::string("c1\x1F") + "127.0.0.9"));  // another host: nothing
    EXPECT_TRUE(core.wait_for_text("#36\x1C\x1C"
                                   "2\x1C")
                    .has_value());
    EXPECT_TRUE(core.wait_for_text("#36\x1C\x1C"
                                   "1\x1C")
                    .has_value());
    EXPECT_TRUE(core.wait_for_text("#319\x1C\x1C\x1C").has_value());

    // Unregistering with another host removes nothing; with the right one the link closes.
    browser->send(bus_record_text(318, "browser", std::string("c1\x1F") + "127.0.0.9"));
    browser->send(bus_record_text(318, "browser", target));
    EXPECT_GE(browser->wait_for_text(bus_record_text(308, "", "null")), 0);
    EXPECT_TRUE(core.wait_for_open(0));
    EXPECT_EQ(dashboard.deployment().read("dashboard/registry.json"), "null");
    const auto texts = core.received_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "#36\x1C\x1C"
                         "2\x1C"),
              1);
}

TEST(Instances, KilledAtLoadStaysDownUntilStartedAgain) {
    std::unique_ptr<CoreStandIn> core_holder;
    RunningDashboard dashboard([&](TempDeployment& deployment) {
        core_holder = std::make_unique<CoreStandIn>(core_options(deployment));
        deployment.write("dashboard/registry.json", R"([{"id":"k1","host":"127.0.0.1","port":)" +
                                                        std::to_string(core_holder->port()) +
                                                        R"(,"type":2,"status":6},{"note":"no type, skipped"}])");
    });
    auto& core = *core_holder;
    const LoopbackAddress endpoint_address;
    ControlStandIn endpoint(dashboard.deployment().certificates(), endpoint_address.text());
    auto browser = dashboard.browser();

    ASSERT_TRUE(wait_for_instance_list(*browser, has_status("k1", 6)));
    EXPECT_EQ(core.accepted_connections(), 0);

    browser->send(bus_record_text(314, "browser", "k1\x1F" + endpoint_address.text()));
    const auto request = endpoint.wait_for_request(0, 10s);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->target, "/start");
    EXPECT_EQ(request->body, R"({"id":"k1"})");
    // Starting it again brings its link up.
    EXPECT_TRUE(core.wait_for_open(1, 10s)) << dashboard.process().output();
    const auto running = wait_for_listed_instances(*browser, has_status("k1", 2));
    ASSERT_TRUE(running.has_value());

    // The kill goes out at once; the list shows it and the file writer keeps it in the registry file
    // soon after, each on its own pace.
    browser->send(bus_record_text(317, "browser", "k1\x1F" + endpoint_address.text()));
    ASSERT_TRUE(endpoint.wait_for_requests(2, 10s));
    EXPECT_TRUE(wait_for_listed_instances(*browser, has_status("k1", 6), 10s, running->index + 1))
        << dashboard.process().output();
    EXPECT_TRUE(wait_until([&] {
        return dashboard.deployment().read("dashboard/registry.json").find(R"("status":6)") != std::string::npos;
    })) << dashboard.deployment().read("dashboard/registry.json");
}

// A control endpoint that takes requests and never answers: its host's lane holds one request under way
// and a bounded number waiting. The kills it refuses change nothing: their records keep their status in
// the lists and in the registry file.
TEST(Instances, KillsRefusedByAHungHostsLaneChangeNothing) {
    constexpr int records = 80;
    const LoopbackAddress hung_address;
    const auto id = [](int i) { return "k" + std::to_string(i); };
    RunningDashboard dashboard([&](TempDeployment& deployment) {
        json registry = json::array();
        for (int i = 0; i < records; ++i) {
            // Port 0: no link, so nothing but the requests changes a status.
            registry.push_back({{"id", id(i)}, {"host", hung_address.text()}, {"port", 0}, {"status", 1}, {"type", 2}});
        }
        deployment.write("dashboard/registry.json", registry.dump());
    });
    ControlStandIn hung(dashboard.deployment().certificates(), hung_address.text());
    hung.reply_never();
    auto browser = dashboard.browser();
    for (int i = 0; i < records; ++i)
        browser->send(bus_record_text(317, "browser", id(i) + "\x1F" + hung_address.text()));
    // A bad funding task list after them: once it is reported, every kill before it was handled.
    browser->send(bus_record_text(570, "browser", "[1]"));
    ASSERT_TRUE(dashboard.process().wait_for("A funding task list has a bad element", 30s))
        << dashboard.process().output_tail();
    ASSERT_TRUE(hung.wait_for_requests(1, 30s));

    // The ids killed, in list order.
    const auto killed_ids = [&](const json& list) {
        std::string text;
        for (const auto& r : list) {
            if (r["status"] == 6) text += r["id"].get<std::string>() + " ";
        }
        return text;
    };
    // The first `n` ids: the lane's places are taken by the kills in the order they came.
    const auto first = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += id(i) + " ";
        return text;
    };
    // HOST_QUEUE_LIMIT (64) places, and one more once the first request is under way; a request that
    // ends (at its 15 s time-out) frees one more.
    const auto taken = [&](const std::string& killed) {
        for (int n = 64; n <= 70; ++n) {
            if (killed == first(n)) return true;
        }
        return false;
    };
    const auto stored = [&] { return killed_ids(json::parse(dashboard.deployment().read("dashboard/registry.json"))); };
    ASSERT_TRUE(wait_until([&] { return taken(stored()); }, 30s)) << stored();
    const auto listed = wait_for_instance_list(
        *browser, [&](const json& l) { return taken(killed_ids(l)); }, 30s);
    ASSERT_TRUE(listed.has_value()) << dashboard.process().output_tail();
    // The refused ones keep their status, in the lists as in the file.
    for (int i = 70; i < records; ++i) {
        EXPECT_EQ((*listed)[i]["status"], 1) << (*listed)[i].dump();
        EXPECT_EQ(json::parse(dashboard.deployment().read("dashboard/registry.json"))[i]["status"], 1);
    }
    // Named with the host, a few a second (the console wraps its lines).
    EXPECT_TRUE(dashboard.process().wait_for("not sent and nothing changed: too many control requests wait"));
    EXPECT_TRUE(dashboard.process().wait_for("for \"" + hung_address.text() + "\" or for other hosts"));
    EXPECT_LE(hung.requests().size(), 2u);  // the lane sends one at a time
}

TEST(Instances, WebFilesOverHttps) {
    RunningDashboard dashboard({{"webapp/dashboard/index.html", "<h1>dashboard</h1>"},
                                {"webapp/dashboard/app.js", "let a;"},
                                {"webapp/controls/index.html", "controls"},
                                {"webapp/core/style.css", "body{}"},
                                {"configuration.secret", "never served"}});
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
        std::string content_type;
    };
    const std::vector<Case> cases{
        {"/", 200, "<h1>dashboard</h1>", "text/html"},
        {"/app.js?v=3", 200, "let a;", "text/javascript"},
        {"/controls/index.html", 200, "controls", "text/html"},
        {"/core/style.css", 200, "body{}", "text/css"},
        {"/%2e%2e/configuration.secret", 404, "", ""},
        {"/controls", 404, "", ""},
        {"/missing.html", 404, "", ""},
    };
    for (const auto& c : cases) {
        const auto reply = dashboard.get(c.target);
        ASSERT_TRUE(reply.has_value()) << c.target;
        EXPECT_EQ(reply->status, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply->body, c.body) << c.target;
            EXPECT_EQ(reply->fields.at("Content-Type"), c.content_type) << c.target;
        }
    }
}

TEST(Instances, KillDuringARegistrationBurstNeverLeavesABrokenRegistry) {
    for (int round = 0; round < 3; ++round) {
        auto dashboard = std::make_unique<RunningDashboard>();
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; !stop && i < 200; ++i) {
                    try {
                        dashboard->post("/register", registration("b" + std::to_string(t) + "-" + std::to_string(i),
                                                                  "127.0.0.1", 1));
                    } catch (const std::exception&) {
                        return;  // the dashboard is gone
                    }
                }
            });
        }
        // Let some registrations land, then kill the process outright.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (dashboard->deployment().read("dashboard/registry.json").size() < 200u * (round + 1) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        dashboard->process().send_signal(SIGKILL);
        dashboard->process().wait_exit(10s);
        stop = true;
        for (auto& s : senders) s.join();
        const auto text = dashboard->deployment().read("dashboard/registry.json");
        const auto parsed = json::parse(text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        EXPECT_TRUE(parsed.is_array()) << text;
    }
}

}  // namespace
