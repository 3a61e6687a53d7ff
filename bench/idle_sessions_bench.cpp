// Idle browser sessions: the resident memory that each open, authenticated, quiet session costs.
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

// The result of one measure() call. A non-empty failure means the numbers are not to be shown, and
// figures() and connect_time() print the failure or "-" instead.
struct SessionMemory {
    std::string failure;
    int sessions = 0;
    double kib_per_session = 0;
    double connect_seconds = 0;  // until every session was ready
};

// Waits until the process uses less than a tenth of a core over a quarter of a second (at most 30 s).
void wait_quiet(const ProcessProbe& probe) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const double before = probe.cpu_seconds();
        std::this_thread::sleep_for(250ms);
        // 0.025 CPU seconds within 0.25 s is a tenth of a core. If both readings are -1
        // (unreadable), the difference is 0 and the wait ends at once. After 30 s the wait ends
        // without notice and the measurement goes on anyway.
        if (probe.cpu_seconds() - before < 0.025) return;
    }
}

// Memory before and after `count` sessions open (at most 50 setting up at once), each reading
// taken once the process has gone quiet.
SessionMemory measure(int count, BrowserFleet& fleet, const ProcessProbe& probe) {
    wait_quiet(probe);
    const long before = probe.resident_kib();
    SessionMemory memory;
    const auto start = std::chrono::steady_clock::now();
    memory.sessions = fleet.connect(count, 50, 120s);
    // connect_seconds covers only the connect call, not the quiet waits around it.
    memory.connect_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    wait_quiet(probe);
    const long after = probe.resident_kib();
    // A -1 reading means the process's memory was unreadable. Checking sessions also keeps the
    // division below from dividing by zero.
    if (memory.sessions <= 0 || before < 0 || after < 0) {
        memory.failure = "no session opened";
        return memory;
    }
    // Example: 200000 KiB before and 250000 KiB after, with 500 sessions, gives 100 KiB each. Any
    // other growth of the process in between is counted too.
    memory.kib_per_session = static_cast<double>(after - before) / memory.sessions;
    return memory;
}

std::string figures(const SessionMemory& m, int wanted) {
    if (!m.failure.empty()) return "failed: " + m.failure;
    std::string text = figure::kib(m.kib_per_session);
    // A partial result keeps its figure and notes the shortfall, e.g. "100 KiB (480 of 500
    // opened)".
    if (m.sessions < wanted) text += " (" + std::to_string(m.sessions) + " of " + std::to_string(wanted) + " opened)";
    return text;
}

}  // namespace

void run_idle_sessions(const BenchSettings& settings, FiguresTable& table) {
    const int count = settings.idle_sessions;
    std::cerr << "idle sessions: " << count << " on the dashboard..." << std::endl;
    SessionMemory ours;
    {
        const BrowserFleet::Login login{"bench", "bench-password"};
        DashboardProcess::Options dashboard_options;
        dashboard_options.login = login;
        DashboardProcess dashboard(dashboard_options);
        if (!dashboard.start()) {
            ours.failure = "the dashboard did not start";
        } else {
            BrowserFleet::Options options;
            options.port = dashboard.port();
            options.ca_file = dashboard.ca_file();
            options.login = login;
            options.io_threads = 2;
            BrowserFleet fleet(options);
            ours = measure(count, fleet, dashboard.probe());
        }
    }
    std::cerr << "idle sessions: " << count << " on the reference relay..." << std::endl;
    SessionMemory theirs;
    {
        testing::TempDeployment certificates;
        testing::CoreStandInOptions core_options;
        core_options.address = "127.0.0.2";
        core_options.certificates = certificates.certificates().folder;
        testing::CoreStandIn core(core_options);
        ReferenceRelay relay(settings.source_dir / "bench" / "reference_relay.js", settings.relay_modules,
                             certificates.certificates(), "wss://127.0.0.2:" + std::to_string(core.port()) + "/");
        if (!relay.wait_ready()) {
            theirs.failure = "the reference relay did not start";
        } else {
            BrowserFleet::Options options;
            options.port = relay.port();
            // This fleet gets no login because the relay's sessions do not log in. It trusts the
            // temporary deployment's CA file.
            options.ca_file = certificates.certificates().ca_file();
            options.io_threads = 2;
            BrowserFleet fleet(options);
            theirs = measure(count, fleet, relay.probe());
        }
    }
    const auto sessions = figure::count(static_cast<std::uint64_t>(count));
    // A failed side has kib_per_session 0, so the ratio comes out as "-".
    table.add({"idle browser session (" + sessions + " open): resident memory each", figures(ours, count),
               figures(theirs, count), figure::ratio(ours.kib_per_session, theirs.kib_per_session)});
    // The dashboard's sessions log in (a password check each) and receive their snapshots; the relay's do neither.
    const auto connect_time = [](const SessionMemory& m) {
        // A failed side shows "-" rather than the time spent before it failed.
        return m.failure.empty() ? figure::duration_ms(m.connect_seconds * 1000.0) : std::string("-");
    };
    table.add({sessions + " browsers connecting, 50 at a time: until all are ready (dashboard: logged in)",
               connect_time(ours), connect_time(theirs), figure::ratio(ours.connect_seconds, theirs.connect_seconds)});
}

}  // namespace zelto::bench
