// The benchmarks of the running dashboard, side by side with their references; prints one table.
//
//   dashboard_bench [--only fanout,static,idle,instances] [--rows FILE] [--fanout-seconds N]
//                   [--fanout-cases 1x10000,50x5000] [--idle-sessions N] [--instances N] [--wrk-seconds N]
//
// Every address is on 127.0.0.x; every case is bounded in time.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "bench/bench_cases.hpp"

namespace {

using namespace zelto::bench;

void usage() {
    std::cerr << "usage: dashboard_bench [--only fanout,static,idle,instances] [--rows FILE] [--fanout-seconds N]\n"
                 "                       [--fanout-cases BROWSERSxRATE,...] [--idle-sessions N] [--instances N]\n"
                 "                       [--wrk-seconds N]\n";
}

// Sessions by the thousand need descriptors on both sides; the children inherit the limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Ignoring SIGPIPE makes a write to a socket or pipe whose peer has closed fail with EPIPE
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    BenchSettings settings;
    settings.source_dir = ZELTO_SOURCE_DIR;
    settings.relay_modules = ZELTO_BENCH_RELAY_MODULES;
    // The variable replaces only the built-in relay modules folder, with the node_modules folder
    // below the given directory; the other settings keep their built-in values.
    if (const char* relay = std::getenv("ZELTO_BENCH_RELAY_DIR")) {
        settings.relay_modules = std::filesystem::path(relay) / "node_modules";
    }
    settings.work_dir = ZELTO_BENCH_WORK_DIR;
    // All four benchmarks run by default; "bus" and "adapter" are accepted by --only but start
    // nothing here, since only these four names are checked below.
    std::set<std::string> only{"fanout", "static", "idle", "instances"};
    std::optional<std::filesystem::path> rows;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // value() takes the next argument and advances i, so the loop does not read it again
            // as an option; an option given last, with no value after it, throws.
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            // std::stoi throws on text that is not a number, which the catch below turns into a
            // usage error; the range is inclusive, so --fanout-seconds 45 fails with
            // "--fanout-seconds must be 1..30".
            const auto number = [&](int low, int high) {
                const int n = std::stoi(value());
                if (n < low || n > high)
                    throw std::invalid_argument(arg + " must be " + std::to_string(low) + ".." + std::to_string(high));
                return n;
            };
            if (arg == "--only") {
                // Each --only clears the set again, so when --only is given twice only the last
                // list counts.
                only.clear();
                std::istringstream names(value());
                // An empty name, as between two commas, is rejected as an unknown benchmark.
                for (std::string name; std::getline(names, name, ',');) {
                    // "bus" and "adapter" name bus_bench and adapter_bench, which scripts/bench runs on their own.
                    if (name != "fanout" && name != "static" && name != "idle" && name != "instances" &&
                        name != "bus" && name != "adapter")
                        throw std::invalid_argument("unknown benchmark " + name);
                    only.insert(name);
                }
            } else if (arg == "--rows") {
                rows = value();
            } else if (arg == "--fanout-seconds") {
                settings.fanout_seconds = number(1, 30);
            } else if (arg == "--fanout-cases") {
                // "1x10000,50x5000": browsers x records per second, each case in turn.
                settings.fanout_cases.clear();
                std::istringstream cases(value());
                for (std::string item; std::getline(cases, item, ',');) {
                    // Each item splits at its first 'x': "50x5000" gives 50 browsers sent 5000
                    // records a second.
                    const auto x = item.find('x');
                    if (x == std::string::npos) throw std::invalid_argument("--fanout-cases takes BROWSERSxRATE,...");
                    const int browsers = std::stoi(item.substr(0, x));
                    const int rate = std::stoi(item.substr(x + 1));
                    if (browsers < 1 || browsers > 1000 || rate < 1 || rate > 1000000)
                        throw std::invalid_argument("a fan-out case needs 1..1000 browsers and 1..1000000 records/s");
                    settings.fanout_cases.emplace_back(browsers, rate);
                }
                // Checked after the loop because an empty value yields no item and would leave no
                // case to run.
                if (settings.fanout_cases.empty()) throw std::invalid_argument("--fanout-cases names no case");
            } else if (arg == "--idle-sessions") {
                settings.idle_sessions = number(1, 5000);
            } else if (arg == "--instances") {
                settings.instances = number(1, 2000);
            } else if (arg == "--wrk-seconds") {
                settings.wrk_seconds = number(1, 60);
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        usage();
        return 2;
    }
    // Done before any child starts, so every process launched later gets the higher limit.
    raise_descriptor_limit();
    std::filesystem::create_directories(settings.work_dir);

    FiguresTable table(rows);
    try {
        if (only.contains("fanout")) run_fanout(settings, table);
        if (only.contains("static")) run_static_files(settings, table);
        if (only.contains("idle")) run_idle_sessions(settings, table);
        if (only.contains("instances")) run_instances(settings, table);
    } catch (const std::exception& e) {
        std::cerr << "dashboard_bench: " << e.what() << "\n";
        table.print(std::cout);
        return 1;
    }
    // With --rows, scripts/bench prints the table of the whole run.
    if (!rows) table.print(std::cout);
    return 0;
}
