// A robot core stand-in, the dashboard binary and a browser stand-in: the core's statistics become
// the unit list, a browser's funding task list reaches the core as a dump request, and the core's
// dump and reports fill the fundings table that the browser and the fundings file show.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::testing;

const std::string STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
const std::string FS = "\x1c";
const std::string US = "\x1f";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StatisticsEndToEnd, CoreStatisticsAndFundingsReachTheBrowserAndTheFile) {
    TempDeployment deployment;
    const LoopbackAddress core_address;  // the core has an address of its own: not the dashboard's
    CoreStandInOptions options;
    options.address = core_address.text();
    options.certificates = deployment.certificates().folder;
    CoreStandIn core(options);
    deployment.write("dashboard/registry.json", R"([{"host":")" + core_address.text() + R"(","id":"core-1","port":)" +
                                                    std::to_string(core.port()) + R"(,"type":2}])");
    ChildProcess dashboard(dashboard_binary(), {}, deployment.environment());
    ASSERT_TRUE(dashboard.wait_for(STARTED, 20s)) << dashboard.output();

    // The link is up once the dashboard has sent its handshake; then the core names its template.
    ASSERT_TRUE(core.wait_for_text([](const std::string& t) { return t.rfind("@1" + FS, 0) == 0; }, 20s))
        << dashboard.output();
    core.push(ipn_text(31406, "tpl-e2e"));

    BrowserStandIn browser("127.0.0.1", deployment.port(), deployment.certificates().ca_file());
    browser.send("@1" + FS + us_list({"5", "browser", "1", "", ""}));
    ASSERT_GE(browser.wait_for_text("@2" + FS), 0);
    browser.send("@2" + FS);
    // The snapshots of a browser that became ready, in order: instances, units, fundings.
    const auto snapshot = [&](int topic) {
        return browser.wait_for_text(
            [topic](const std::string& t) { return t.rfind("#" + std::to_string(topic) + FS, 0) == 0; });
    };
    const int instances = snapshot(308), unit_list = snapshot(311), layout = snapshot(573), content = snapshot(574);
    ASSERT_GE(instances, 0);
    EXPECT_LT(instances, unit_list);
    EXPECT_LT(unit_list, layout);
    EXPECT_EQ(browser.texts().at(layout), "#573" + FS + FS + "[]" + FS);
    EXPECT_EQ(browser.texts().at(content), "#574" + FS + FS + "[]" + FS);

    // The unit appears once the core has reported unit id and template; its statistics follow.
    ASSERT_GE(browser.wait_for_text(
                  [](const std::string& t) {
                      return t.rfind("#311" + FS, 0) == 0 && contains(t, R"("template":"tpl-e2e")") &&
                             contains(t, R"("unit_id":17)");
                  },
                  20s),
              0)
        << dashboard.output();
    core.push(bus_text(68, "core-1", "2.5"));
    core.push(bus_text(363, "core-1", us_list({"A", "3.9"})));
    ASSERT_GE(browser.wait_for_text([](const std::string& t) {
        return t.rfind("#311" + FS, 0) == 0 && contains(t, R"("hedge":2.5)") && contains(t, R"("position_a":3)");
    }),
              0);

    // A funding task list from the browser: the core is asked for its dump and answers.
    browser.send(bus_text(570, "", R"([{"id":17,"a":1,"b":0,"c":0}])"));
    ASSERT_TRUE(core.wait_for_text("#571" + FS + FS + FS)) << dashboard.output();
    core.push(bus_text(572, "core-1", "[[1700000000123,1,1.5,0.25]]"));
    ASSERT_GE(browser.wait_for_text([](const std::string& t) {
        return t.rfind("#574" + FS, 0) == 0 && contains(t, R"("date_begin":1700000000123)") &&
               contains(t, R"("state_17":"Completed")");
    }),
              0)
        << dashboard.output();
    core.push(bus_text(575, "core-1", us_list({"A", "1700000000999", "2", "0.5"})));
    const int second_row = browser.wait_for_text(
        [](const std::string& t) { return t.rfind("#574" + FS, 0) == 0 && contains(t, R"("no":2)"); });
    ASSERT_GE(second_row, 0);
    EXPECT_EQ(browser.texts().at(second_row - 1), "#573" + FS + FS + "[17]" + FS);

    const auto file = nlohmann::json::parse(deployment.read("dashboard/fundings.json"));
    ASSERT_EQ(file["data"].size(), 2u);
    EXPECT_EQ(file["data"][0]["date_begin"], 1700000000123);
    EXPECT_EQ(file["data"][0]["units"][0]["profit_fr"], 0.25);
    EXPECT_EQ(file["data"][1]["date_end"], 1700000000999);
    EXPECT_EQ(file["task"].dump(), R"([{"fundings_a":1,"fundings_b":0,"fundings_c":0,"unit_id":17}])");

    dashboard.send_signal(SIGTERM);
    EXPECT_EQ(dashboard.wait_exit(5s), std::optional<int>(0));
    EXPECT_FALSE(contains(dashboard.output(), "WARNING: ThreadSanitizer")) << dashboard.output();
}

}  // namespace
