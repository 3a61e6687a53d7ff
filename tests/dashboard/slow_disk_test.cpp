// A disk that stalls holds up only what waits for the rewrite: with every fsync of a regular file made
// to take two seconds (a preloaded library), steady browsers keep receiving a core's relayed records
// while registrations rewrite registry.json in a loop, new browsers connect and other cores drop and
// reconnect. The same load without the stall is the baseline.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;
using steady = std::chrono::steady_clock;

const std::string STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
const std::string FS = "\x1c";

constexpr int feed_topic = 9990;
constexpr int warm_up_topic = 9991;
constexpr int feed_records = 600;  // one every 10 ms: six seconds of load
constexpr auto feed_period = 10ms;
constexpr int steady_browsers = 12;
constexpr int new_browsers = 20;
constexpr auto new_browser_period = 300ms;
constexpr int reconnecting_cores = 4;
constexpr int registration_limit = 8;
constexpr auto stall = 2000ms;
// The largest gap a steady browser may see in the feed. A sanitizer build runs the dashboard several
// times slower; its bound still lies well below the stall.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto largest_gap_allowed = 1000ms;
#else
constexpr auto largest_gap_allowed = 500ms;
#endif

struct feed_seen {
    std::vector<int> numbers;                  // the records' numbers, in arrival order
    std::chrono::milliseconds largest_gap{0};  // between two records that followed each other
};

feed_seen feed_of(const BrowserStandIn& browser) {
    feed_seen seen;
    std::optional<steady::time_point> last;
    for (const auto& [at, text] : browser.timed_texts()) {
        const auto payload = bus_payload(text, feed_topic);
        if (!payload) continue;
        seen.numbers.push_back(std::stoi(*payload));
        if (last)
            seen.largest_gap =
                std::max(seen.largest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(at - *last));
        last = at;
    }
    return seen;
}

struct registration_outcome {
    std::string id;
    bool done = false;
    std::chrono::milliseconds took{0};
};

class SlowDisk : public ::testing::TestWithParam<bool> {};

TEST_P(SlowDisk, SteadyBrowsersKeepTheirLiveFeed) {
    const bool slow = GetParam();
    TempDeployment deployment;
    const LoopbackAddress cores_address;
    CoreStandInOptions options;
    options.address = cores_address.text();
    options.certificates = deployment.tls_dir();
    CoreStandIn feed(options);
    std::vector<std::unique_ptr<CoreStandIn>> others;
    json registry = json::array();
    registry.push_back({{"host", cores_address.text()}, {"id", "feed"}, {"port", feed.port()}, {"type", 2}});
    for (int i = 0; i < reconnecting_cores; ++i) {
        others.push_back(std::make_unique<CoreStandIn>(options));
        registry.push_back({{"host", cores_address.text()},
                            {"id", "other-" + std::to_string(i)},
                            {"port", others.back()->port()},
                            {"type", 2}});
    }
    deployment.write("dashboard/registry.json", registry.dump());

    auto environment = deployment.environment();
    if (slow) {
        environment["LD_PRELOAD"] = ZELTO_SLOW_FSYNC_LIBRARY;
        environment["ZELTO_SLOW_FSYNC_MS"] = std::to_string(stall.count());
        // An AddressSanitizer build wants its runtime first among the preloaded libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    // A ThreadSanitizer build's suppressions: the links' handshakes share OpenSSL's certificate caches.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) environment["TSAN_OPTIONS"] = tsan;
    ChildProcess dashboard(dashboard_binary(), {}, environment);
    ASSERT_TRUE(dashboard.wait_for(STARTED, 20s)) << dashboard.output();

    // Every link is up: the dashboard has sent each core its handshake.
    const auto handshake = [](const std::string& t) { return t.rfind("@1" + FS, 0) == 0; };
    ASSERT_TRUE(feed.wait_for_text(handshake, 20s)) << dashboard.output();
    for (const auto& core : others) ASSERT_TRUE(core->wait_for_text(handshake, 20s)) << dashboard.output();

    // The steady browsers connect before the load starts. A sanitizer build on a busy machine has seen the
    // dashboard reset one TLS handshake right after its start; that browser tries once more, as a browser
    // would. What the test measures begins after this.
    const auto steady_browser = [&]() -> std::unique_ptr<BrowserStandIn> {
        try {
            return ready_browser(deployment);
        } catch (const std::exception&) {
            return ready_browser(deployment);
        }
    };
    std::vector<std::unique_ptr<BrowserStandIn>> steady_set;
    for (int i = 0; i < steady_browsers; ++i) {
        steady_set.push_back(steady_browser());
        ASSERT_TRUE(steady_set.back()) << dashboard.output();
    }

    // The relay is up: a record of the core reaches the browsers (tried a few times, since the link
    // takes records only once its handshake is through).
    const auto warmed = [&] {
        for (int attempt = 0; attempt < 50; ++attempt) {
            feed.push(bus_text(warm_up_topic, "feed", std::to_string(attempt)));
            if (steady_set.front()->wait_for_text(
                    [](const std::string& t) { return bus_payload(t, warm_up_topic).has_value(); }, 200ms) >= 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(warmed()) << dashboard.output();

    std::atomic<bool> feeding{true};

    // Registrations one after another, each answered once registry.json holds it.
    std::vector<registration_outcome> registrations;
    std::thread registering([&] {
        for (int i = 0; i < registration_limit && feeding.load(); ++i) {
            registration_outcome outcome{"registered-" + std::to_string(i)};
            const json body{{"id", outcome.id}, {"host", "127.0.0.1"}, {"port", free_port()}, {"type", 2}};
            const auto start = steady::now();
            try {
                HttpsTestClient client("127.0.0.1", deployment.port(), deployment.certificates().ca_file());
                if (client.send_raw(http_request_text("POST", "/register", false, body.dump()))) {
                    if (const auto reply = client.read_response(20s)) {
                        outcome.done = reply->status == 200 && json::parse(reply->body).value("done", false);
                    }
                }
            } catch (const std::exception&) {
                outcome.done = false;
            }
            outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
            registrations.push_back(outcome);
        }
    });

    // New browsers, each sent the instance list as soon as it is ready.
    std::vector<std::unique_ptr<BrowserStandIn>> newcomers;
    std::vector<std::chrono::milliseconds> snapshot_waits;
    std::thread connecting([&] {
        auto next = steady::now();
        for (int i = 0; i < new_browsers; ++i) {
            std::this_thread::sleep_until(next);  // the pace of the load, not a wait for a result
            next += new_browser_period;
            std::unique_ptr<BrowserStandIn> browser;
            try {
                browser = ready_browser(deployment);
            } catch (const std::exception&) {
                // Counted below: fewer newcomers than were started fails the test.
            }
            if (!browser) break;
            const auto start = steady::now();  // the browser has just said it is ready
            const int list =
                browser->wait_for_text([](const std::string& t) { return bus_payload(t, 308).has_value(); }, 10s);
            snapshot_waits.push_back(
                list < 0 ? 10000ms : std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start));
            newcomers.push_back(std::move(browser));
        }
    });

    // The other cores' links drop every second; the dashboard reconnects them.
    std::thread dropping([&] {
        auto next = steady::now() + 1s;
        while (feeding.load()) {
            std::this_thread::sleep_until(next);  // the pace of the load
            next += 1s;
            for (const auto& core : others) core->drop_connections();
        }
    });

    auto next = steady::now();
    for (int i = 0; i < feed_records; ++i) {
        std::this_thread::sleep_until(next);  // the pace of the feed
        next += feed_period;
        feed.push(bus_text(feed_topic, "feed", std::to_string(i)));
    }
    feeding.store(false);
    registering.join();
    connecting.join();
    dropping.join();

    // Every record reaches every steady browser, in order, without a long silence.
    for (int b = 0; b < steady_browsers; ++b) {
        SCOPED_TRACE("steady browser " + std::to_string(b));
        auto& browser = *steady_set[b];
        ASSERT_GE(browser.wait_for_text(
                      [](const std::string& t) {
                          const auto payload = bus_payload(t, feed_topic);
                          return payload && *payload == std::to_string(feed_records - 1);
                      },
                      20s),
                  0)
            << dashboard.output();
        const auto seen = feed_of(browser);
        std::vector<int> expected(feed_records);
        for (int i = 0; i < feed_records; ++i) expected[i] = i;
        EXPECT_EQ(seen.numbers, expected);
        EXPECT_LT(seen.largest_gap, largest_gap_allowed);
    }

    // Every new browser was sent the instance list at once once it was ready.
    EXPECT_EQ(snapshot_waits.size(), static_cast<std::size_t>(new_browsers));
    for (const auto wait : snapshot_waits) EXPECT_LT(wait, largest_gap_allowed);

    // The registrations were answered in order once on disk: each is in registry.json, after the cores
    // and the earlier ones. With the stall each answer waited for its rewrite.
    ASSERT_GE(registrations.size(), 2u);
    const auto file = json::parse(deployment.read("dashboard/registry.json"));
    ASSERT_EQ(file.size(), 1 + reconnecting_cores + registrations.size()) << file.dump();
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        SCOPED_TRACE(registrations[i].id);
        EXPECT_TRUE(registrations[i].done);
        EXPECT_EQ(file[1 + reconnecting_cores + i]["id"], registrations[i].id);
        if (slow) {
            EXPECT_GE(registrations[i].took, stall - 100ms);
        }
    }

    dashboard.send_signal(SIGTERM);
    EXPECT_EQ(dashboard.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(count_of(dashboard.output(), "WARNING: ThreadSanitizer"), 0u) << dashboard.output();
}

INSTANTIATE_TEST_SUITE_P(Disk, SlowDisk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? std::string("StallingFsync") : std::string("Baseline");
                         });

}  // namespace
