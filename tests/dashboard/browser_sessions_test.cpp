// Browsers on the running dashboard: relay of bus records, authentication from the configured
// user list, many short sessions with bad texts, and a session that never reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"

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

// The resident memory of a process in bytes, from /proc/<pid>/status; 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
    }
    return 0;
}

// A session may hold 16 MiB unsent; the process stays far below this figure while twice as much flows
// past a session that never reads. Sanitizer builds take several times the memory and run several
// times slower: there the figure is larger and less flows past it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t RESIDENT_LIMIT = 512u << 20;
constexpr std::size_t FLOW = 64u << 20;
#else
constexpr std::size_t RESIDENT_LIMIT = 96u << 20;
constexpr std::size_t FLOW = 2 * RESIDENT_LIMIT;
#endif

TEST(DashboardBrowsers, ASessionThatNeverReadsIsClosedOverItsBoundAndMemoryStaysBounded) {
    const LoopbackAddress core_address;
    std::unique_ptr<CoreStandIn> core;
    zelto::testing::RunningDashboard dashboard([&](TempDeployment& d) {
        CoreStandInOptions options;
        options.address = core_address.text();
        options.certificates = d.certificates().folder;
        core = std::make_unique<CoreStandIn>(options);
        d.write("dashboard/registry.json", R"([{"host":")" + core_address.text() + R"(","id":"core-1","port":)" +
                                               std::to_string(core->port()) + R"(,"type":2}])");
    });
    auto& child = dashboard.process();
    ASSERT_TRUE(core->wait_for_text([](const std::string& t) { return t.rfind("@1" + FS, 0) == 0; }, 20s))
        << child.output();

    auto reader = dashboard.browser();
    ASSERT_TRUE(reader->wait_for_count(6));
    // A WebSocket client that sends its upgrade and then reads nothing at all, not even the answer.
    HttpsTestClient stalled(HOST, dashboard.deployment().port(), dashboard.deployment().certificates().ca_file());
    ASSERT_TRUE(stalled.send_raw(
        http_request_text("GET", "/", true, "",
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n")));

    // The core publishes in rounds that the reader keeps up with, as a browser does; the stalled
    // session's socket buffers fill, then its queue, until it goes over its bound.
    const std::string chunk(64 * 1024, 'r');
    std::size_t sent = 0, rounds = 0, most_resident = 0, next_text = 0;
    const auto round = [&] {
        std::string last;
        for (int i = 0; i < 16; ++i) {
            last = chunk + std::to_string(++rounds);
            core->push(bus_text(60100, "core-1", last));
            sent += last.size();
        }
        const int at =
            reader->wait_for_text([&](const std::string& t) { return bus_payload(t, 60100) == last; }, 30s, next_text);
        if (at < 0) return false;
        next_text = static_cast<std::size_t>(at) + 1;
        most_resident = std::max(most_resident, resident_bytes(child.pid()));
        return true;
    };
    const std::string warning = "does not read what it is sent";
    while (child.output().find(warning) == std::string::npos && sent < FLOW) {
        ASSERT_TRUE(round()) << sent << "\n" << child.output();
    }
    ASSERT_NE(child.output().find(warning), std::string::npos) << sent;
    // It takes no close frame either: its connection is closed after a short while.
    EXPECT_TRUE(stalled.wait_closed(30s));

    // Records keep flowing to the reader until far more has passed than the process may hold.
    while (sent < FLOW) ASSERT_TRUE(round()) << sent << "\n" << child.output();
    EXPECT_FALSE(reader->closed());
    EXPECT_GT(most_resident, 0u);
    EXPECT_LT(most_resident, RESIDENT_LIMIT) << "with " << sent << " bytes sent";
    const auto output = strip_ansi(child.output());
    EXPECT_EQ(count_of(output, warning), 1u) << output;
    EXPECT_NE(output.find(" at 127.0.0.1:"), std::string::npos) << output;
    RecordProperty("most_resident_mib", std::to_string(most_resident >> 20));
}

}  // namespace
