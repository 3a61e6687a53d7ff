// Fan-out: a core stand-in publishes records at a fixed rate; the dashboard (or the reference
// relay) relays them to N browsers, which time each one from the core's send to their receipt.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "bench/bench_cases.hpp"
#include "bench/browser_fleet.hpp"
#include "bench/dashboard_process.hpp"
#include "bench/reference_relay.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/temp_deployment.hpp"

namespace zelto::bench {

namespace {

// One case of the table: the browsers connected at once and the core's send rate.
struct FanoutCase {
    int browsers;
    int rate;  // records per second
};

// The result of one run; the table functions check failure first and then show the reason or "-"
// instead of figures.
struct FanoutFigures {
    std::string failure;  // empty when the case ran
    // One entry per measured delivery, summed over all sessions.
    std::vector<double> latencies_ms;
    std::uint64_t expected = 0;
    std::uint64_t delivered = 0;
    int closed_sessions = 0;
    // The relay process's CPU time over the measured send and drain, divided by the deliveries.
    double cpu_us_per_delivery = 0;
    long peak_kib = 0;
};

FanoutFigures failed(std::string why) {
    FanoutFigures figures;
    figures.failure = std::move(why);
    return figures;
}

// Nearest rank by rounding: for 200 values at 0.99, the index is 0.99*199+0.5 = 197.51, truncated
// to 197. nth_element reorders the caller's vector in place.
double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// The same user is configured in the dashboard and sent by its browsers; the reference relay's
// browsers log in with nothing.
const BrowserFleet::Login LOGIN{"bench", "bench-password"};
constexpr int WARM_UP_TOPIC = 60010;
constexpr int RECORD_TOPIC = 60011;

BrowserFleet::Options fleet_options(int port, const std::filesystem::path& ca_file, bool login) {
    BrowserFleet::Options options;
    options.port = port;
    options.ca_file = ca_file;
    if (login) options.login = LOGIN;
    options.warm_up_topic = WARM_UP_TOPIC;
    options.record_topic = RECORD_TOPIC;
    return options;
}

// Sends `count` records of `topic`, numbered from 0, at `rate` a second, each stamped with its send time.
void send_at_rate(testing::CoreStandIn& core, int topic, std::size_t count, int rate) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < count) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // This catches up with the schedule on every pass. For example, 10.5 ms in at 1000 a
        // second, due = min(count, 10 + 1) = 11, so records 0 to 10 are out. The +1 sends record 0
        // at once, and a late wake-up sends the backlog in one burst.
        const auto due = std::min(count, static_cast<std::size_t>(elapsed.count() * rate) + 1);
        for (; sent < due; ++sent) {
            core.push(BrowserFleet::record_text(topic, static_cast<std::int64_t>(sent), BrowserFleet::now_ns()));
        }
        // The 200 µs pause keeps each burst near rate × 0.0002 records, about 2 at 10000 a second.
        std::this_thread::sleep_for(200us);
    }
}

// Connects the browsers and warms the path up: single records until every browser receives, then
// half a second at the case's rate until every browser has it all (both bounded). Then sends the
// case's records at its rate and waits for them (bounded by the drain time).
FanoutFigures measure(const FanoutCase& c, const BenchSettings& settings, BrowserFleet& fleet,
                      testing::CoreStandIn& core, const ProcessProbe& relay) {
    // Every browser sets up at once (in_flight equals browsers), and the case fails unless all of
    // them are ready.
    if (fleet.connect(c.browsers, c.browsers, 20s) != c.browsers) {
        return failed(std::to_string(fleet.failed_sessions()) + " browsers could not connect");
    }
    const auto reach_deadline = std::chrono::steady_clock::now() + 20s;
    // Warm-up record 0 is sent again every 10 ms until each session has noted a warm-up text, for
    // up to 20 s.
    while (fleet.warmed_sessions() < c.browsers && std::chrono::steady_clock::now() < reach_deadline) {
        core.push(BrowserFleet::record_text(WARM_UP_TOPIC, 0, BrowserFleet::now_ns()));
        std::this_thread::sleep_for(10ms);
    }
    if (fleet.warmed_sessions() < c.browsers) {
        return failed("only " + std::to_string(fleet.warmed_sessions()) + " browsers received records");
    }
    // Half a second's worth at the case's rate: 2500 records at 5000 a second, numbered 0 to 2499.
    // The wait below checks that every browser got number 2499 or higher. At rate 1 nothing is
    // sent, last_warm is -1, and the wait ends at once.
    const auto warm_records = static_cast<std::size_t>(c.rate / 2);
    send_at_rate(core, WARM_UP_TOPIC, warm_records, c.rate);
    const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.drain_seconds);
    const auto last_warm = static_cast<std::int64_t>(warm_records) - 1;
    // Running out of time here does not fail the case; measuring starts anyway.
    while (fleet.warmed_sessions(last_warm) < c.browsers && std::chrono::steady_clock::now() < warm_deadline) {
        std::this_thread::sleep_for(5ms);
    }

    FanoutFigures figures;
    // For 50 browsers at 5000 a second over 10 s, this is 50000 records and 2,500,000 expected
    // deliveries.
    const auto records = static_cast<std::size_t>(c.rate) * static_cast<std::size_t>(settings.fanout_seconds);
    // Called before the first measured record is sent, so none of them goes uncounted.
    fleet.start_measuring(records);
    figures.expected = records * static_cast<std::size_t>(c.browsers);
    const double cpu_before = relay.cpu_seconds();
    const ProcessProbe self(::getpid());
    const double own_cpu_before = self.cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    send_at_rate(core, RECORD_TOPIC, records, c.rate);
    // The result is not checked: any shortfall shows in delivered and in the lost column.
    fleet.wait_delivered(figures.expected,
                         std::chrono::steady_clock::now() + std::chrono::seconds(settings.drain_seconds));
    const double cpu_after = relay.cpu_seconds();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // When this nears the browsers' I/O threads (4) plus one, the measuring side limits the figures.
    std::cerr << "  the core stand-in and the browsers used "
              << figure::percent((self.cpu_seconds() - own_cpu_before) * 100 / elapsed.count()) << " CPU" << std::endl;

    figures.delivered = fleet.delivered();
    figures.latencies_ms = fleet.latencies_ms();
    figures.closed_sessions = fleet.closed_sessions();
    figures.peak_kib = relay.peak_resident_kib();
    // With nothing delivered, the CPU figure stays 0, and cost_figures shows "-" for it.
    if (figures.delivered > 0) {
        figures.cpu_us_per_delivery = (cpu_after - cpu_before) * 1e6 / static_cast<double>(figures.delivered);
    }
    return figures;
}

testing::CoreStandInOptions core_options(const testing::TestCertificates& certificates) {
    testing::CoreStandInOptions options;
    options.address = "127.0.0.2";
    options.certificates = certificates.folder;
    return options;
}

FanoutFigures through_dashboard(const FanoutCase& c, const BenchSettings& settings) {
    DashboardProcess::Options options;
    options.login = LOGIN;
    DashboardProcess dashboard(options);
    // The core presents the deployment's own certificate, which the dashboard's links trust.
    testing::CoreStandIn core(core_options(dashboard.deployment().certificates()));
    // Written after the core exists, because it needs the core's port, and before start() launches
    // the dashboard.
    dashboard.deployment().write("dashboard/registry.json", R"([{"host":"127.0.0.2","id":"CORE0001","port":)" +
                                                                std::to_string(core.port()) + R"(,"type":2}])");
    if (!dashboard.start()) return failed("the dashboard did not start");
    // The link is up once the dashboard has sent its handshake.
    if (!core.wait_for_text([](const std::string& t) { return t.rfind("@1\x1C", 0) == 0; }, 20s)) {
        return failed("the dashboard did not link to the core");
    }
    // Destruction runs in reverse order: the fleet drops its connections first, then the core, and
    // last the dashboard receives SIGTERM.
    BrowserFleet fleet(fleet_options(dashboard.port(), dashboard.ca_file(), true));
    return measure(c, settings, fleet, core, dashboard.probe());
}

FanoutFigures through_reference(const FanoutCase& c, const BenchSettings& settings) {
    // This deployment serves only to provide certificates for the core and the relay.
    testing::TempDeployment certificates;
    testing::CoreStandIn core(core_options(certificates.certificates()));
    ReferenceRelay relay(settings.source_dir / "bench" / "reference_relay.js", settings.relay_modules,
                         certificates.certificates(), "wss://127.0.0.2:" + std::to_string(core.port()) + "/");
    // The relay's output is added to the reason to help find why it failed.
    if (!relay.wait_ready()) return failed("the reference relay did not start: " + relay.output());
    // Waits for one connection, the relay's link.
    if (!core.wait_for_open(1, 20s)) return failed("the reference relay did not link to the core");
    BrowserFleet fleet(fleet_options(relay.port(), certificates.certificates().ca_file(), false));
    return measure(c, settings, fleet, core, relay.probe());
}

// Shows p50 / p99 / max; percentile() reorders f's latencies, which is why f is taken by non-const
// reference.
std::string latency_figures(FanoutFigures& f) {
    if (!f.failure.empty()) return "failed: " + f.failure;
    if (f.latencies_ms.empty()) return "nothing delivered";
    const double p50 = percentile(f.latencies_ms, 0.50);
    const double p99 = percentile(f.latencies_ms, 0.99);
    const double max = *std::max_element(f.latencies_ms.begin(), f.latencies_ms.end());
    return figure::duration_ms(p50) + " / " + figure::duration_ms(p99) + " / " + figure::duration_ms(max);
}

// Each ratio puts the dashboard's figure first and the reference's second.
std::string latency_ratios(FanoutFigures& d, FanoutFigures& r) {
    if (d.latencies_ms.empty() || r.latencies_ms.empty()) return "-";
    // percentile() reorders the values only; calling it again gives the same figures.
    const double d_max = *std::max_element(d.latencies_ms.begin(), d.latencies_ms.end());
    const double r_max = *std::max_element(r.latencies_ms.begin(), r.latencies_ms.end());
    return figure::ratio(percentile(d.latencies_ms, 0.50), percentile(r.latencies_ms, 0.50)) + " / " +
           figure::ratio(percentile(d.latencies_ms, 0.99), percentile(r.latencies_ms, 0.99)) + " / " +
           figure::ratio(d_max, r_max);
}

std::string cost_figures(const FanoutFigures& f) {
    if (!f.failure.empty()) return "-";
    // For example, 2,500,000 expected and 2,499,990 delivered show 10 lost of 2,500,000.
    std::string lost = figure::count(f.expected - f.delivered) + " of " + figure::count(f.expected);
    if (f.closed_sessions > 0) lost += " (" + std::to_string(f.closed_sessions) + " sessions closed)";
    return lost + " / " + (f.delivered ? figure::microseconds(f.cpu_us_per_delivery) : "-") + " / " +
           figure::kib(static_cast<double>(f.peak_kib));
}

// The lost column has no ratio, only "-".
std::string cost_ratios(const FanoutFigures& d, const FanoutFigures& r) {
    return "- / " + figure::ratio(d.cpu_us_per_delivery, r.cpu_us_per_delivery) + " / " +
           figure::ratio(static_cast<double>(d.peak_kib), static_cast<double>(r.peak_kib));
}

}  // namespace

// Each case runs the dashboard and then the reference relay, each with its own fresh processes,
// which end before the next run starts.
void run_fanout(const BenchSettings& settings, FiguresTable& table) {
    for (const auto& [browsers, rate] : settings.fanout_cases) {
        const FanoutCase c{browsers, rate};
        // 50 browsers at 5000 gives "relay, 50 browsers x 5k records/s".
        const std::string load = "relay, " + std::to_string(c.browsers) + (c.browsers == 1 ? " browser" : " browsers") +
                                 " x " + std::to_string(c.rate / 1000) + "k records/s";
        std::cerr << "fan-out: " << load << ": dashboard..." << std::endl;
        auto dashboard = through_dashboard(c, settings);
        std::cerr << "fan-out: " << load << ": reference relay..." << std::endl;
        auto reference = through_reference(c, settings);
        table.add({load + ": latency p50 / p99 / max", latency_figures(dashboard), latency_figures(reference),
                   latency_ratios(dashboard, reference)});
        table.add({load + ": lost / CPU per delivery / peak memory", cost_figures(dashboard), cost_figures(reference),
                   cost_ratios(dashboard, reference)});
    }
}

}  // namespace zelto::bench
