// Whole-program tests of the links to registered instances when they come and go by the hundred: links
// whose peers never answer their close, retired together, end together and never connect again; and
// links that connect and drop, links to ports where nothing listens and records whose port no link takes
// (started again and again by a browser) cost the console a few lines a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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

// Calls `step` every `period` on a thread of its own until destroyed.
class Paced {
public:
    Paced(milliseconds period, std::function<void()> step)
        : thread_([this, period, step = std::move(step)] {
              std::unique_lock lock(mutex_);
              for (auto next = steady_clock::now(); !stopped_; next += period) {
                  lock.unlock();
                  step();
                  lock.lock();
                  stop_.wait_until(lock, next + period, [this] { return stopped_; });
              }
          }) {}
    ~Paced() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        stop_.notify_all();
        thread_.join();
    }
    Paced(const Paced&) = delete;
    Paced& operator=(const Paced&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread thread_;  // last: it starts once the members above exist
};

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

// The console's output, sampled each second from the dashboard's start on.
class ConsoleMeter {
public:
    struct reading {
        steady_clock::time_point at;
        std::size_t bytes;
        std::size_t lines;
    };

    // `before`: when the process was started, with nothing written yet.
    ConsoleMeter(const ChildProcess& process, steady_clock::time_point before)
        : process_(process), samples_{{before, 0, 0}}, sampler_(1000ms, [this] { sample(); }) {}

    void sample() {
        std::lock_guard lock(mutex_);
        samples_.push_back({steady_clock::now(), process_.output_bytes(), process_.output_lines()});
    }
    // The most written in one second: between two samples, per second of the time between them.
    std::pair<double, double> peak_bytes_and_lines_per_second() const {
        std::lock_guard lock(mutex_);
        double bytes = 0, lines = 0;
        for (std::size_t i = 1; i < samples_.size(); ++i) {
            const auto seconds = std::max(seconds_between(samples_[i - 1].at, samples_[i].at), 1.0);
            bytes = std::max(bytes, static_cast<double>(samples_[i].bytes - samples_[i - 1].bytes) / seconds);
            lines = std::max(lines, static_cast<double>(samples_[i].lines - samples_[i - 1].lines) / seconds);
        }
        return {bytes, lines};
    }

private:
    const ChildProcess& process_;
    mutable std::mutex mutex_;
    std::vector<reading> samples_;
    Paced sampler_;  // last: it samples once the members above exist
};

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
