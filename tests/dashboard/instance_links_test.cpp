// Whole-program tests of the links to registered instances when they come and go by the hundred: links
// whose peers never answer their close, retired together, end together and never connect again; and
// links that connect and drop, links to ports where nothing listens and records whose port no link takes
// (started again and again by a browser) cost the console a few lines a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/console_meter.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

milliseconds millis(steady_clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A core's record as registry.json holds it.
json registry_record(const std::string& id, const std::string& host, int port) {
    return json{{"host", host}, {"id", id}, {"port", port}, {"type", 2}};
}

// Whether an instance list names any instance whose id begins with `prefix`.
bool lists_any(const json& list, const std::string& prefix) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(), [&](const json& record) {
        return record.is_object() && record.value("id", "").rfind(prefix, 0) == 0;
    });
}

// ---- Retired links whose peers never answer ----

// Instances whose peer stops taking part after the WebSocket handshake: it answers no ping and no close.
constexpr int DEAF_INSTANCES = 200;
// Most of their links are up at once before they are unregistered (each is cut by its idle time-out of
// 5 s, since no ping is answered, and comes back a second later: on a loaded machine not all are up at
// any one moment).
constexpr int DEAF_UP = DEAF_INSTANCES * 3 / 4;
constexpr auto DEAF_UP_LIMIT = SANITIZED ? 120s : 30s;
// A link waits this long for the peer's answer to its close, then cuts the connection.
constexpr auto CLOSE_GRACE = 2s;
// Besides the close grace, the time the unregister requests take to reach the dashboard and be carried
// out. A Debug build ended all 200 links ~2.1 s after the first request; one link after the other, each
// waiting for its close grace, took minutes, and the links reconnected meanwhile.
constexpr auto ENDED_MARGIN = SANITIZED ? 10s : 2s;
// The peer is watched this long for a connection after the unregisters were carried out: a link's
// supervisor tries again each second.
constexpr auto WATCHED_AFTER = 3s;

TEST(InstanceLinks, RetiredLinksWhosePeersNeverAnswerEndTogetherAndNeverConnectAgain) {
    std::unique_ptr<CoreStandIn> deaf;
    const auto deaf_id = [](int i) { return "deaf-" + std::to_string(i); };
    RunningDashboard dashboard([&](TempDeployment& d) {
        CoreStandInOptions options;
        options.certificates = d.tls_dir();
        options.deaf_after_handshake = true;
        deaf = std::make_unique<CoreStandIn>(options);
        json registry = json::array();
        for (int i = 0; i < DEAF_INSTANCES; ++i)
            registry.push_back(registry_record(deaf_id(i), "127.0.0.1", deaf->port()));
        d.write("dashboard/registry.json", registry.dump());
    });
    dashboard.process().keep_output_up_to(4u << 20);
    auto browser = ready_browser(dashboard.deployment());
    ASSERT_TRUE(browser) << dashboard.process().output_tail();
    // Every link has reached the peer, and most are up at once.
    ASSERT_TRUE(wait_until(
        [&] { return deaf->accepted_connections() >= DEAF_INSTANCES && deaf->open_connections() >= DEAF_UP; },
        DEAF_UP_LIMIT))
        << deaf->accepted_connections() << " connections, " << deaf->open_connections() << " up\n"
        << dashboard.process().output_tail();
    const int up = deaf->open_connections();

    const auto from = browser->texts().size();
    const auto requested = steady_clock::now();
    for (int i = 0; i < DEAF_INSTANCES; ++i)
        browser->send(bus_record_text(318, "browser", us_list({deaf_id(i), "127.0.0.1"})));
    // Carried out: the instance list names none of them.
    const auto gone = wait_for_listed_instances(
        *browser, [](const json& list) { return !lists_any(list, "deaf-"); }, CLOSE_GRACE + ENDED_MARGIN + 30s, from);
    const int accepted_when_gone = deaf->accepted_connections();
    const bool all_ended = deaf->wait_for_open(0, CLOSE_GRACE + ENDED_MARGIN + 30s);
    const auto ended_after = millis(steady_clock::now() - requested);
    const bool came_back =
        wait_until([&] { return deaf->accepted_connections() > accepted_when_gone; }, milliseconds(WATCHED_AFTER));
    std::printf(
        "%d links up of %d, all unregistered: the last ended %lld ms after the first request; %d connections "
        "reached the peer in the %lld ms after the unregisters were carried out\n",
        up, DEAF_INSTANCES, static_cast<long long>(ended_after.count()),
        deaf->accepted_connections() - accepted_when_gone, static_cast<long long>(millis(WATCHED_AFTER).count()));

    ASSERT_TRUE(gone.has_value()) << dashboard.process().output_tail();
    EXPECT_TRUE(all_ended) << deaf->open_connections() << " still open";
    EXPECT_LE(ended_after, CLOSE_GRACE + ENDED_MARGIN);
    EXPECT_FALSE(came_back) << deaf->accepted_connections() - accepted_when_gone << " new connections";
    EXPECT_FALSE(dashboard.process().wait_exit(0ms).has_value()) << dashboard.process().output_tail();
}

// ---- Links that come and go ----

// The console's bound, the one the neighbours' and the outsiders' tests hold the dashboard to: a few
// throttled lines a second of each kind.
constexpr double CONSOLE_BYTES_PER_SECOND = 64 << 10;
constexpr double CONSOLE_LINES_PER_SECOND = 400;

// Instances at a peer that drops each connection soon after its handshake (each link comes back a
// second later), instances at ports where nothing listens, and records whose port 0 no link takes,
// which a browser asks to start again and again.
constexpr int FLAPPING_INSTANCES = 100;
constexpr auto FLAP_AFTER = 500ms;
constexpr int UNREACHABLE_INSTANCES = 50;
constexpr int PORTLESS_INSTANCES = 20;
constexpr auto START_PERIOD = 100ms;
// Unthrottled, a Debug build wrote up to 2,427 lines in one second (28,247 in 12 s).
constexpr auto CHURN_TIME = SANITIZED ? 8s : 12s;
// The flapping instances' links came back this many times at least: each about every 1.5 s.
constexpr double FLAPPING_CONNECTIONS_PER_SECOND = SANITIZED ? 5 : 20;

TEST(InstanceLinks, LinksThatComeAndGoCostTheConsoleAFewLinesASecond) {
    // Nothing listens on this address, on any port: neither a link's peer nor a control endpoint.
    const LoopbackAddress nowhere;
    std::unique_ptr<CoreStandIn> flapping;
    const auto launched = steady_clock::now();
    RunningDashboard dashboard([&](TempDeployment& d) {
        CoreStandInOptions options;
        options.certificates = d.tls_dir();
        options.drop_after = FLAP_AFTER;
        flapping = std::make_unique<CoreStandIn>(options);
        json registry = json::array();
        for (int i = 0; i < FLAPPING_INSTANCES; ++i)
            registry.push_back(registry_record("flapping-" + std::to_string(i), "127.0.0.1", flapping->port()));
        // Ports that nothing listens on at any address (not the dashboard's own, which it listens on soon).
        std::vector<int> ports;
        for (int i = 0; i < 24; ++i) {
            const int port = free_port();
            if (port != d.port() && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
        for (int i = 0; i < UNREACHABLE_INSTANCES; ++i)
            registry.push_back(registry_record("unreachable-" + std::to_string(i), nowhere.text(),
                                               ports[static_cast<std::size_t>(i) % ports.size()]));
        for (int i = 0; i < PORTLESS_INSTANCES; ++i)
            registry.push_back(registry_record("portless-" + std::to_string(i), nowhere.text(), 0));
        d.write("dashboard/registry.json", registry.dump());
    });
    auto& process = dashboard.process();
    process.keep_output_up_to(4u << 20);
    const ConsoleMeter meter(process, launched);
    auto browser = ready_browser(dashboard.deployment());
    ASSERT_TRUE(browser) << process.output_tail();

    const auto churn_start = steady_clock::now();
    const int connections_before = flapping->accepted_connections();
    {
        Paced starter(START_PERIOD, [&] {
            for (int i = 0; i < PORTLESS_INSTANCES; ++i)
                browser->send(
                    bus_record_text(314, "browser", us_list({"portless-" + std::to_string(i), nowhere.text()})));
        });
        EXPECT_FALSE(process.wait_exit(millis(CHURN_TIME)).has_value()) << process.output_tail();
    }
    const auto seconds = seconds_between(churn_start, steady_clock::now());
    const int connections = flapping->accepted_connections() - connections_before;
    const auto [bytes, lines] = meter.peak_bytes_and_lines_per_second();
    const auto output = process.output();
    std::printf(
        "%.1f s of churn: %d connections of the flapping instances; console at the peak %.0f bytes and %.0f lines a "
        "second, %zu lines in all\n",
        seconds, connections, bytes, lines, process.output_lines());

    // The churn did happen, and was told, throttled.
    EXPECT_GE(connections, FLAPPING_CONNECTIONS_PER_SECOND * seconds);
    EXPECT_NE(output.find("Invalid IPN host or port, IPN Client [dashboard] disabled"), std::string::npos);
    EXPECT_NE(output.find("more reports in the last second were not shown"), std::string::npos);
    EXPECT_LE(bytes, CONSOLE_BYTES_PER_SECOND) << process.output_tail();
    EXPECT_LE(lines, CONSOLE_LINES_PER_SECOND) << process.output_tail();
    EXPECT_FALSE(browser->closed());
}

}  // namespace
