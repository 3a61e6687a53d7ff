// Registered instances that nobody answers for: how long the dashboard takes to listen, how many
// threads it runs and how much CPU and console output it spends while idle; cores, and adapters
// beside cores.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "bench/bench_cases.hpp"
#include "bench/dashboard_process.hpp"
#include "tests/support/child_process.hpp"

namespace zelto::bench {

namespace {

struct IdleFigures {
    std::string failure;
    double listening_s = 0;
    int threads = 0;
    double cpu_percent = 0;
    double lines_per_second = 0;
    long resident_kib = 0;
};

// A port of `address` that nothing listens on at the moment of the call.
int unused_port(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind " + address);
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The registry types of the records.
constexpr int CORE = 2;
constexpr int ADAPTER = 3;

// `count` records of `type` on 127.0.0.101 and up, 100 to an address, each on a port nobody listens on.
std::string registry_of(int count, int type) {
    std::string registry = "[";
    for (int i = 0; i < count; ++i) {
        const std::string host = "127.0.0." + std::to_string(101 + i / 100);
        char id[16];
        std::snprintf(id, sizeof id, "BENCH%03d", i);
        if (i) registry += ",";
        registry += R"({"host":")" + host + R"(","id":")" + id + R"(","port":)" + std::to_string(unused_port(host)) +
                    R"(,"type":)" + std::to_string(type) + "}";
    }
    return registry + "]";
}

IdleFigures measure(int instances, int type) {
    DashboardProcess::Options options;
    if (instances > 0) options.files.push_back({"dashboard/registry.json", registry_of(instances, type)});
    DashboardProcess dashboard(options);
    IdleFigures figures;
    if (!dashboard.start()) {
        figures.failure = "the dashboard did not listen within 30 s";
        return figures;
    }
    figures.listening_s = dashboard.time_to_listening().count();
    std::this_thread::sleep_for(1s);

    const auto probe = dashboard.probe();
    const auto window = 3s;
    const auto lines_before = testing::count_of(dashboard.process().output(), "\n");
    const double cpu_before = probe.cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double cpu_after = probe.cpu_seconds();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto lines_after = testing::count_of(dashboard.process().output(), "\n");

    figures.threads = probe.threads();
    figures.resident_kib = probe.resident_kib();
    figures.cpu_percent = (cpu_after - cpu_before) * 100.0 / elapsed.count();
    figures.lines_per_second = static_cast<double>(lines_after - lines_before) / elapsed.count();
    return figures;
}

std::string start_figures(const IdleFigures& f) {
    if (!f.failure.empty()) return "failed: " + f.failure;
    return figure::duration_ms(f.listening_s * 1000.0) + " / " + figure::count(static_cast<std::uint64_t>(f.threads)) +
           " / " + figure::percent(f.cpu_percent);
}

std::string output_figures(const IdleFigures& f) {
    if (!f.failure.empty()) return "-";
    return figure::count(static_cast<std::uint64_t>(f.lines_per_second + 0.5)) + " / " +
           figure::kib(static_cast<double>(f.resident_kib));
}

}  // namespace

void run_instances(const BenchSettings& settings, FiguresTable& table) {
    const int count = settings.instances;
    const std::string n = figure::count(static_cast<std::uint64_t>(count));
    std::cerr << "instances: " << count << " cores registered, unreachable..." << std::endl;
    const auto many = measure(count, CORE);
    std::cerr << "instances: " << count << " adapters registered, unreachable..." << std::endl;
    const auto adapters = measure(count, ADAPTER);
    std::cerr << "instances: none registered..." << std::endl;
    const auto none = measure(0, CORE);
    const std::string load = n + " registered instances, unreachable";
    table.add({load + ": start to listening / threads / idle CPU", start_figures(many),
               "none registered: " + start_figures(none), "-"});
    table.add({load + ": console lines per second / resident memory", output_figures(many),
               "none registered: " + output_figures(none), "-"});
    // Each adapter record has a client with a worker of its own, which has no thread and makes no
    // pass while nothing is due: at rest they should cost about what as many cores cost.
    const bool both = adapters.failure.empty() && many.failure.empty();
    table.add({n + " registered adapters (type 3), unreachable: start to listening / threads / idle CPU",
               start_figures(adapters), n + " cores: " + start_figures(many),
               both ? "idle CPU " + figure::ratio(adapters.cpu_percent, many.cpu_percent) : "-"});
}

}  // namespace zelto::bench
