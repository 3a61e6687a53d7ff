// Static files: wrk against the dashboard and against nginx serving the same files from the same
// folder over TLS 1.3 with the same certificate.
#include <iostream>
#include <random>

#include "bench/bench_cases.hpp"
#include "bench/dashboard_process.hpp"
#include "bench/nginx_server.hpp"
#include "bench/wrk_run.hpp"

namespace zelto::bench {

namespace {

// Builds a page of exactly `size` bytes: a 16-byte doctype line, then random lowercase letters
// from a generator seeded with the size, so a given size gives the same bytes on every run. For
// 2048 that is 16 prefix bytes and 2032 letters.
std::string page_of(std::size_t size) {
    // Printable bytes that do not compress to nothing, the same for every run.
    std::mt19937 random(static_cast<std::mt19937::result_type>(size));
    std::string page = "<!DOCTYPE html>\n";
    while (page.size() < size) page += static_cast<char>('a' + random() % 26);
    // The loop already stops at `size`; this only trims the prefix when `size` is below 16.
    page.resize(size);
    return page;
}

// Reads "failed" when wrk printed no summary; otherwise the rate, the median latency when asked,
// and an error count only when there were errors.
std::string throughput(const WrkResult& r, bool with_latency) {
    if (!r.ran) return "failed";
    std::string text = figure::rate(r.requests_per_second) + "/s";
    if (with_latency) text += " / p50 " + figure::duration_ms(r.p50_ms);
    if (r.errors > 0) text += " (" + figure::count(static_cast<std::uint64_t>(r.errors)) + " errors)";
    return text;
}

}  // namespace

// Writes both pages, starts the dashboard, then starts nginx on the dashboard's web folder with
// its certificates, so both serve the same bytes under the same certificate. If either server
// fails to start, one "failed" row is added and nothing is measured. Otherwise each file gets a
// row at 50 connections and then a row at 1 connection.
void run_static_files(const BenchSettings& settings, FiguresTable& table) {
    DashboardProcess dashboard({});
    struct File {
        std::string name;
        std::string label;
        std::size_t size;
    };
    const std::vector<File> files{{"bench-2k.html", "2 KiB file", 2048}, {"bench-100k.html", "100 KiB file", 102400}};
    // The pages go into the deployment before `start`, so they are in the web folder that nginx is
    // pointed at.
    for (const auto& f : files) dashboard.deployment().write("webapp/dashboard/" + f.name, page_of(f.size));
    if (!dashboard.start()) {
        table.add({"static files", "failed: the dashboard did not start", "-", "-"});
        return;
    }
    NginxServer nginx(settings.work_dir / "nginx", dashboard.web_folder(), dashboard.deployment().certificates());
    if (!nginx.wait_ready()) {
        table.add({"static files", "-",
                   "failed: nginx did not start (see " + (settings.work_dir / "nginx").string() + "/error.log)", "-"});
        return;
    }

    for (const auto& f : files) {
        for (const int connections : {50, 1}) {
            const std::string load =
                f.label + ", " + std::to_string(connections) +
                (connections == 1 ? " connection: requests/s / latency" : " connections: requests/s");
            const auto url = [&](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/" + f.name; };
            std::cerr << "static files: " << load << "..." << std::endl;
            // Runs one after the other, never at once, so the two servers never share the
            // machine's load.
            const auto ours = run_wrk(url(dashboard.port()), connections, settings.wrk_seconds);
            const auto theirs = run_wrk(url(nginx.port()), connections, settings.wrk_seconds);
            if (!ours.ran) std::cerr << ours.output << std::endl;
            if (!theirs.ran) std::cerr << theirs.output << std::endl;
            // At one connection the row also compares median latencies, after the rate ratio.
            std::string ratio = figure::ratio(ours.requests_per_second, theirs.requests_per_second);
            if (connections == 1) ratio += " / " + figure::ratio(ours.p50_ms, theirs.p50_ms);
            const bool latency = connections == 1;
            table.add({load, throughput(ours, latency), "nginx " + throughput(theirs, latency), ratio});
        }
    }
}

}  // namespace zelto::bench
