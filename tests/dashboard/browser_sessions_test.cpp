// Browsers on the running dashboard: relay of bus records, authentication from the configured
// user list, and many short sessions with bad texts.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::testing;

const std::string HOST = "127.0.0.1";
const std::string STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
const std::string FS = "\x1c";
const std::string US = "\x1f";
// `openssl passwd -6 -salt saltsalt 'correct horse'`
const std::string OP_HASH =
    "$6$saltsalt$hRM5XZ86KXEw9UOmjigeVqFgULtFB2sgpC9lXQDfMib3Zgw7mEiUvBJI2EplzfAqxL5Vvwp2scFtv/uamSo5z0";

std::string record(int topic, const std::string& payload) {
    return "#" + std::to_string(topic) + FS + "Qq11" + FS + payload + FS;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& texts, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (t.rfind(prefix, 0) == 0) out.push_back(t);
    }
    return out;
}

struct RunningDashboard {
    explicit RunningDashboard(TempDeployment& d) : deployment(d), child(dashboard_binary(), {}, d.environment()) {
        started = child.wait_for(STARTED, 20s);
    }
    ~RunningDashboard() {
        child.send_signal(SIGTERM);
        EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));
        // In a ThreadSanitizer build the child reports races on its own output.
        EXPECT_EQ(child.output().find("WARNING: ThreadSanitizer"), std::string::npos) << child.output();
    }
    std::unique_ptr<BrowserStandIn> browser() {
        return std::make_unique<BrowserStandIn>(HOST, deployment.port(), deployment.certificates().ca_file());
    }
    TempDeployment& deployment;
    ChildProcess child;
    bool started = false;
};

TEST(DashboardBrowsers, BrowserRecordsReachEveryBrowserOnceAndInOrder) {
    TempDeployment deployment;
    RunningDashboard dashboard(deployment);
    ASSERT_TRUE(dashboard.started) << dashboard.child.output();
    std::vector<std::unique_ptr<BrowserStandIn>> browsers;
    for (int i = 0; i < 3; ++i) browsers.push_back(dashboard.browser());
    for (auto& b : browsers) ASSERT_TRUE(b->wait_for_count(6));

    const int count = 300;
    for (int i = 0; i < count; ++i) browsers[0]->send(record(60000, std::to_string(i)));
    const auto prefix = "#60000" + FS;
    for (auto& b : browsers) {
        const auto last = record(60000, std::to_string(count - 1));
        ASSERT_GE(b->wait_for_text(last), 0);
        const auto relayed = with_prefix(b->texts(), prefix);
        ASSERT_EQ(relayed.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) EXPECT_EQ(relayed[i], record(60000, std::to_string(i)));
    }
}

TEST(DashboardBrowsers, ConfiguredUsersGateTheRelay) {
    TempDeployment deployment;
    deployment.write("dashboard/configuration.json",
                     R"({"port":)" + std::to_string(deployment.port()) + R"(,"users":{"op":")" + OP_HASH + R"("}})");
    RunningDashboard dashboard(deployment);
    ASSERT_TRUE(dashboard.started) << dashboard.child.output();
    auto stranger = dashboard.browser();
    auto operator_browser = dashboard.browser();
    ASSERT_TRUE(stranger->wait_for_count(6));
    stranger->send("@1" + FS + "4" + US + "x" + US + "1" + US + "op" + US + "not it");
    operator_browser->send("@1" + FS + "4" + US + "y" + US + "1" + US + "op" + US + "correct horse");
    ASSERT_GE(operator_browser->wait_for_text("@2" + FS), 6);

    // The stranger's record reaches nobody; the operator's reaches the operator.
    stranger->send(record(60001, "from the stranger"));
    operator_browser->send(record(60001, "from the operator"));
    ASSERT_GE(operator_browser->wait_for_text(record(60001, "from the operator")), 0);
    // The stranger's bus handshake is still answered: everything sent to it before is there.
    stranger->send("#1" + FS + "s" + FS + "Xy12" + US + "2" + US + "d" + US + "o" + US + "c" + US + "1" + FS);
    ASSERT_GE(stranger->wait_for_text("#2" + FS + FS + FS), 0);
    EXPECT_TRUE(with_prefix(stranger->texts(), "#60001").empty());
    EXPECT_EQ(with_prefix(operator_browser->texts(), "#60001").size(), 1u);
    const auto stranger_texts = stranger->texts();
    EXPECT_EQ(std::find(stranger_texts.begin(), stranger_texts.end(), "@2" + FS), stranger_texts.end());

    const auto output = strip_ansi(dashboard.child.output());
    EXPECT_NE(output.find(" authenticated as \"op\""), std::string::npos) << output;
    EXPECT_NE(output.find(" FAILED authentication as \"op\""), std::string::npos) << output;
    EXPECT_EQ(output.find("correct horse"), std::string::npos) << output;
    EXPECT_EQ(output.find("not it"), std::string::npos) << output;
    EXPECT_EQ(output.find("No users are configured"), std::string::npos) << output;
}

TEST(DashboardBrowsers, ManyShortSessionsWithBadTextsLeaveTheProcessRunning) {
    TempDeployment deployment;
    RunningDashboard dashboard(deployment);
    ASSERT_TRUE(dashboard.started) << dashboard.child.output();
    auto watcher = dashboard.browser();
    ASSERT_TRUE(watcher->wait_for_count(6));
    const int flow = 400;
    for (int i = 0; i < flow; ++i) watcher->send(record(60002, std::to_string(i)));

    const std::vector<std::string> bad{"@",
                                       "@abc" + FS,
                                       "@1" + FS + "x",
                                       "#",
                                       "#x" + FS + FS + FS,
                                       "#1" + FS + "s" + FS + FS,
                                       "#1" + FS + "s" + FS + "b@d" + US + "v" + US + "d" + US + "o" + US + "c" + FS,
                                       "@2" + FS,
                                       "noise",
                                       std::string(70000, '@')};
    std::vector<std::thread> churn;
    for (int t = 0; t < 5; ++t) {
        churn.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto b = dashboard.browser();
                for (const auto& text : bad) b->send(text);
                b->send(record(60003, std::to_string(t * 10 + i)));
                if ((t + i) % 2 == 0) {
                    b->close();
                }  // the others end abruptly when `b` goes
            }
        });
    }
    for (auto& t : churn) t.join();

    ASSERT_GE(watcher->wait_for_text(record(60002, std::to_string(flow - 1))), 0);
    const auto relayed = with_prefix(watcher->texts(), "#60002" + FS);
    ASSERT_EQ(relayed.size(), static_cast<std::size_t>(flow));
    for (int i = 0; i < flow; ++i) EXPECT_EQ(relayed[i], record(60002, std::to_string(i)));

    EXPECT_FALSE(dashboard.child.wait_exit(0ms).has_value()) << dashboard.child.output();
    auto late = dashboard.browser();
    EXPECT_TRUE(late->wait_for_count(6));
    late->send(record(60004, "still here"));
    EXPECT_GE(late->wait_for_text(record(60004, "still here")), 6);
}

// Greets the dashboard as a browser does and says it is ready.
void become_ready(BrowserStandIn& browser) {
    browser.send("@1" + FS + "5" + US + "browser" + US + "1" + US + " " + US + " ");
    ASSERT_GE(browser.wait_for_text("@2" + FS), 0);
    browser.send("@2" + FS);
}

TEST(DashboardBrowsers, ABrowserThatBecomesReadyAloneGetsTheSnapshots) {
    TempDeployment deployment;
    RunningDashboard dashboard(deployment);
    ASSERT_TRUE(dashboard.started) << dashboard.child.output();
    const auto fundings_layout = "#573" + FS + FS + "[]" + FS;  // published on a change only
    auto first = dashboard.browser();
    become_ready(*first);
    ASSERT_GE(first->wait_for_text(fundings_layout), 0);

    auto second = dashboard.browser();
    become_ready(*second);
    ASSERT_GE(second->wait_for_text(fundings_layout), 0);
    ASSERT_GE(second->wait_for_text("#574" + FS + FS + "[]" + FS), 0);

    // A record the second browser sends now reaches the first after anything relayed before it: the
    // second browser's snapshots were not among them.
    second->send(record(60005, "after the snapshots"));
    ASSERT_GE(first->wait_for_text(record(60005, "after the snapshots")), 0);
    EXPECT_EQ(with_prefix(first->texts(), fundings_layout).size(), 1u);
}

}  // namespace
