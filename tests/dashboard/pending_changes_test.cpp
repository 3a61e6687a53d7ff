// What the dashboard owes of its files, tried on the binary with a slow disk (a preloaded library makes
// every fsync of a regular file take a while, or fail): a stop writes every change noted before it; a
// write that failed is tried again without another change; nobody hears of a change before the disk
// holds it; and the registry file is rewritten only for a registration, an unregister and a kill, so a
// killed core that goes away stays killed across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/control_stand_in.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
const std::string US = "\x1f";
// A funding task list with a bad element changes nothing and is reported at once by the handler that
// runs the browsers' requests in order: once it is printed, every request sent before it was carried out.
const std::string MARKER_REPORT = "A funding task list has a bad element; nothing changed";

// The dashboard binary on a deployment of its own, with every fsync slowed down by `fsync_ms`.
class SlowDiskDashboard {
public:
    explicit SlowDiskDashboard(TempDeployment& deployment, int fsync_ms, const std::filesystem::path& failing_flag = {})
        : deployment_(deployment) {
        auto environment = deployment.environment();
        environment["LD_PRELOAD"] = ZELTO_SLOW_FSYNC_LIBRARY;
        environment["ZELTO_SLOW_FSYNC_MS"] = std::to_string(fsync_ms);
        if (!failing_flag.empty()) environment["ZELTO_FAILING_FSYNC_FLAG"] = failing_flag.string();
        // An AddressSanitizer build wants its runtime first among the preloaded libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        process_ = std::make_unique<ChildProcess>(dashboard_binary(), std::vector<std::string>{}, environment);
        started_ = process_->wait_for(STARTED, 30s);
    }

    bool started() const { return started_; }
    ChildProcess& process() { return *process_; }

    // POSTs a body to "/register" and returns the answer's body; empty when none came.
    std::string register_instance(const json& request, std::chrono::milliseconds timeout = 30s) const {
        HttpsTestClient client("127.0.0.1", deployment_.port(), deployment_.certificates().ca_file());
        if (!client.send_raw(http_request_text("POST", "/register", false, request.dump()))) return {};
        const auto reply = client.read_response(timeout);
        return reply ? reply->body : std::string();
    }

    // Sends a request that changes nothing after what `browser` sent before, and waits until the
    // dashboard has handled it: everything the browser sent before has been carried out.
    bool carried_out(BrowserStandIn& browser) {
        browser.send(bus_record_text(570, "browser", "[1]"));
        return process_->wait_for(MARKER_REPORT, 30s, ++markers_);
    }

    // SIGTERM; the exit code, or none when the process does not end.
    std::optional<int> stop() {
        process_->send_signal(SIGTERM);
        return process_->wait_exit(60s);
    }

private:
    TempDeployment& deployment_;
    std::unique_ptr<ChildProcess> process_;
    bool started_ = false;
    std::size_t markers_ = 0;
};

json registration(const std::string& id, int port, int type = 2) {
    return {{"id", id}, {"host", "127.0.0.1"}, {"port", port}, {"type", type}};
}

// The registry file's records as "id:status", in order; "?" when it does not parse.
std::string stored_records(const TempDeployment& deployment) {
    try {
        const auto records = json::parse(deployment.read("dashboard/registry.json"));
        std::string text;
        for (const auto& r : records) {
            text += r["id"].get<std::string>() + ":" + std::to_string(r["status"].get<int>()) + " ";
        }
        return text;
    } catch (const std::exception&) {
        return "?";
    }
}

// The unit ids of the funding task in fundings.json, as "id:a" pairs; "?" when it does not parse.
std::string stored_task(const TempDeployment& deployment) {
    try {
        const auto document = json::parse(deployment.read("dashboard/fundings.json"));
        std::string text;
        for (const auto& t : document["task"]) {
            text += std::to_string(t["unit_id"].get<int>()) + ":" + std::to_string(t["fundings_a"].get<int>()) + " ";
        }
        return text;
    } catch (const std::exception&) {
        return "?";
    }
}

std::string task_list(int unit_id, int a) {
    return json::array({{{"id", unit_id}, {"a", a}, {"b", 0}, {"c", 0}}}).dump();
}

// A record that never links (port 0), as the registry file holds it.
std::string idle_record(const std::string& id, int status = 1) {
    return json{{"host", "127.0.0.1"}, {"id", id}, {"port", 0}, {"status", status}, {"type", 2}}.dump();
}

// SIGTERM right after a change, while the disk takes 300 ms a sync: the change is in its file after the
// exit, and the exit is clean.
TEST(PendingChanges, AStopWritesEveryChangeNotedBeforeIt) {
    struct Case {
        std::string name;
        std::string registry;  // registry.json at start
        // Makes the change; true once it is certainly noted.
        std::function<bool(SlowDiskDashboard&, BrowserStandIn&, const TempDeployment&)> change;
        std::function<std::string(const TempDeployment&)> stored;
        std::string expected;
    };
    std::unique_ptr<CoreStandIn> core;  // for the registration: its link starts with the record
    std::future<std::string> answer;    // the registration's, which may not come before the stop
    const std::vector<Case> cases{
        {"a funding task list that waits for the file's spacing", "null",
         [](SlowDiskDashboard& dashboard, BrowserStandIn& browser, const TempDeployment& deployment) {
             browser.send(bus_record_text(570, "browser", task_list(11, 1)));
             if (!wait_until([&] { return stored_task(deployment) == "11:1 "; }, 30s)) return false;
             // Written at most four times a second: the second list waits behind the first's write.
             browser.send(bus_record_text(570, "browser", task_list(12, 2)));
             return dashboard.carried_out(browser);
         },
         stored_task, "12:2 "},
        {"a kill", "[" + idle_record("k1") + "]",
         [](SlowDiskDashboard& dashboard, BrowserStandIn& browser, const TempDeployment&) {
             browser.send(bus_record_text(317, "browser", "k1" + US + "-"));  // no valid host: nothing is sent
             return dashboard.carried_out(browser);
         },
         stored_records, "k1:6 "},
        {"an unregister", "[" + idle_record("u1") + "," + idle_record("u2") + "]",
         [](SlowDiskDashboard& dashboard, BrowserStandIn& browser, const TempDeployment&) {
             browser.send(bus_record_text(318, "browser", "u1" + US + "127.0.0.1"));
             return dashboard.carried_out(browser);
         },
         stored_records, "u2:1 "},
        {"a registration", "null",
         [&core, &answer](SlowDiskDashboard& dashboard, BrowserStandIn&, const TempDeployment&) {
             answer = std::async(std::launch::async, [&dashboard, port = core->port()] {
                 return dashboard.register_instance(registration("r1", port), 5s);
             });
             // The record's link starts as it is made, under the same lock as its note.
             return core->wait_for_accepted(1, 30s);
         },
         stored_records, "r1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDeployment deployment;
        deployment.write("dashboard/registry.json", c.registry);
        CoreStandInOptions options;
        options.certificates = deployment.tls_dir();
        core = std::make_unique<CoreStandIn>(options);
        auto dashboard = std::make_unique<SlowDiskDashboard>(deployment, 300);
        ASSERT_TRUE(dashboard->started()) << dashboard->process().output();
        auto browser = ready_browser(deployment);
        ASSERT_TRUE(browser);
        ASSERT_TRUE(c.change(*dashboard, *browser, deployment)) << dashboard->process().output_tail();
        const auto code = dashboard->stop();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << dashboard->process().output_tail();
        EXPECT_EQ(c.stored(deployment).substr(0, c.expected.size()), c.expected);
        if (answer.valid()) answer.get();
    }
}

// A disk that fails for a while: what was changed meanwhile reaches both files once it works again,
// with no further change, and the answers went out as after a write.
TEST(PendingChanges, AFailedWriteIsTriedAgainUntilTheDiskTakesIt) {
    TempDeployment deployment;
    const auto flag = deployment.folder() / "disk-fails";
    deployment.write("dashboard/registry.json", "null");
    SlowDiskDashboard dashboard(deployment, 10, flag);
    ASSERT_TRUE(dashboard.started()) << dashboard.process().output();
    auto browser = ready_browser(deployment);
    ASSERT_TRUE(browser);

    std::ofstream{flag};
    EXPECT_EQ(dashboard.register_instance(registration("e1", 9)), R"({"done":true})");
    browser->send(bus_record_text(570, "browser", task_list(21, 3)));
    ASSERT_TRUE(dashboard.carried_out(*browser));
    EXPECT_TRUE(dashboard.process().wait_for("Can't write the registry file", 30s));
    EXPECT_TRUE(dashboard.process().wait_for("Can't write the fundings file", 30s));
    EXPECT_EQ(stored_records(deployment), "");
    std::filesystem::remove(flag);

    EXPECT_TRUE(wait_until([&] { return stored_records(deployment) == "e1:1 "; }, 40s))
        << deployment.read("dashboard/registry.json");
    EXPECT_TRUE(wait_until([&] { return stored_task(deployment) == "21:3 "; }, 40s))
        << deployment.read("dashboard/fundings.json");
    EXPECT_EQ(dashboard.stop(), std::optional<int>(0));
}

// A disk that never takes the last change: the stop waits for it within its bound, then names the file
// and ends with a code that is not 0.
TEST(PendingChanges, AStopThatCannotWriteSaysWhichFileAndFails) {
    TempDeployment deployment;
    const auto flag = deployment.folder() / "disk-fails";
    deployment.write("dashboard/registry.json", "[" + idle_record("f1") + "]");
    SlowDiskDashboard dashboard(deployment, 10, flag);
    ASSERT_TRUE(dashboard.started()) << dashboard.process().output();
    auto browser = ready_browser(deployment);
    ASSERT_TRUE(browser);
    std::ofstream{flag};
    browser->send(bus_record_text(317, "browser", "f1" + US + "-"));
    ASSERT_TRUE(dashboard.carried_out(*browser));
    const auto code = dashboard.stop();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    const auto output = dashboard.process().output();
    EXPECT_NE(output.find("The last changes of \"" + (deployment.root() / "dashboard/registry.json").string() +
                          "\" may be missing"),
              std::string::npos)
        << output;
    EXPECT_EQ(stored_records(deployment), "f1:1 ");
}

// Loading and a link's connect rewrite nothing; a kill is stored, and the core's going away does not
// overwrite it: after a restart the killed record's link does not start and browsers see it killed.
TEST(PendingChanges, AKilledCoreThatGoesAwayStaysKilledAcrossARestart) {
    TempDeployment deployment;
    CoreStandInOptions options;
    options.certificates = deployment.tls_dir();
    auto core = std::make_unique<CoreStandIn>(options);
    const auto port = core->port();
    // Written as no rewrite of the dashboard's would be: spaced, keys in another order.
    const std::string stored =
        "[ {\"type\": 2, \"id\": \"c1\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
        ", \"status\": 2} ]";
    deployment.write("dashboard/registry.json", stored);
    {
        SlowDiskDashboard dashboard(deployment, 10);
        ASSERT_TRUE(dashboard.started()) << dashboard.process().output();
        auto browser = ready_browser(deployment);
        ASSERT_TRUE(browser);
        ASSERT_TRUE(core->wait_for_open(1, 30s)) << dashboard.process().output_tail();
        const auto online = wait_for_listed_instances(
            *browser, [](const json& l) { return l.is_array() && l[0]["status"] == 2; }, 30s);
        ASSERT_TRUE(online.has_value());
        EXPECT_EQ(deployment.read("dashboard/registry.json"), stored);

        browser->send(bus_record_text(317, "browser", "c1" + US + "-"));
        EXPECT_TRUE(wait_until([&] { return stored_records(deployment) == "c1:6 "; }, 30s));
        const auto killed = wait_for_listed_instances(
            *browser, [](const json& l) { return l.is_array() && l[0]["status"] == 6; }, 30s, online->index + 1);
        ASSERT_TRUE(killed.has_value());
        // The core goes away: browsers see it offline, and the file keeps the kill.
        core.reset();
        EXPECT_TRUE(
            wait_for_listed_instances(
                *browser, [](const json& l) { return l.is_array() && l[0]["status"] == 1; }, 30s, killed->index + 1)
                .has_value());
        EXPECT_EQ(stored_records(deployment), "c1:6 ");
        EXPECT_EQ(dashboard.stop(), std::optional<int>(0));
    }
    EXPECT_EQ(stored_records(deployment), "c1:6 ");

    options.port = port;
    core = std::make_unique<CoreStandIn>(options);
    SlowDiskDashboard dashboard(deployment, 10);
    ASSERT_TRUE(dashboard.started()) << dashboard.process().output();
    auto browser = ready_browser(deployment);
    ASSERT_TRUE(browser);
    // Three lists, more than two seconds: a link that ran would have connected (it tries each second).
    for (std::size_t from = 0, lists = 0; lists < 3; ++lists) {
        const auto listed = wait_for_listed_instances(
            *browser, [](const json& l) { return l.is_array() && l[0]["status"] == 6; }, 30s, from);
        ASSERT_TRUE(listed.has_value()) << dashboard.process().output_tail();
        from = listed->index + 1;
    }
    EXPECT_EQ(core->accepted_connections(), 0);
    EXPECT_EQ(stored_records(deployment), "c1:6 ");
    EXPECT_EQ(dashboard.stop(), std::optional<int>(0));
}

// With every sync taking 1.5 s, a repeated registration is refused only once the record it names is on
// disk, as the first is accepted; with 800 ms, a kill's control request leaves only once the registry
// file holds the kill.
TEST(PendingChanges, NobodyHearsOfAChangeBeforeTheDiskHoldsIt) {
    TempDeployment deployment;
    deployment.write("dashboard/registry.json", "null");
    CoreStandInOptions options;
    options.certificates = deployment.tls_dir();
    CoreStandIn core(options);
    SlowDiskDashboard dashboard(deployment, 1500);
    ASSERT_TRUE(dashboard.started()) << dashboard.process().output();

    struct Answer {
        std::string body;
        std::string stored;  // what registry.json held when the answer came
    };
    const auto register_now = [&] {
        return std::async(std::launch::async, [&] {
            const auto body = dashboard.register_instance(registration("d1", core.port()), 60s);
            return Answer{body, stored_records(deployment)};
        });
    };
    auto first = register_now();
    ASSERT_TRUE(core.wait_for_accepted(1, 30s));  // the record is made: its write has begun
    auto second = register_now();
    const auto repeated = second.get();
    const auto accepted = first.get();
    EXPECT_EQ(accepted.body, R"({"done":true})");
    EXPECT_EQ(accepted.stored.substr(0, 3), "d1:");
    EXPECT_EQ(repeated.body,
              R"({"done":false,"message":"Instance with ID \"d1\" is already registered on this dashboard"})");
    EXPECT_EQ(repeated.stored.substr(0, 3), "d1:") << "refused before the file held the record";
    EXPECT_EQ(dashboard.stop(), std::optional<int>(0));

    // The kill, with syncs of 800 ms, against an endpoint that answers at once.
    const LoopbackAddress endpoint_address;
    ControlStandIn endpoint(deployment.certificates(), endpoint_address.text());
    SlowDiskDashboard killing(deployment, 800);
    ASSERT_TRUE(killing.started()) << killing.process().output();
    auto browser = ready_browser(deployment);
    ASSERT_TRUE(browser);
    browser->send(bus_record_text(317, "browser", "d1" + US + endpoint_address.text()));
    ASSERT_TRUE(endpoint.wait_for_requests(1, 30s)) << killing.process().output_tail();
    EXPECT_EQ(stored_records(deployment), "d1:6 ") << "the request left before the file held the kill";
    EXPECT_EQ(endpoint.requests()[0].target, "/kill");
    EXPECT_EQ(killing.stop(), std::optional<int>(0));
}

}  // namespace
