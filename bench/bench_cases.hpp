#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "bench/figures_table.hpp"

// The benchmarks of the running dashboard, each side by side with its reference where there is one.
namespace zelto::bench {

struct BenchSettings {
    std::filesystem::path source_dir;     // the project's source folder (for reference_relay.js)
    std::filesystem::path relay_modules;  // node_modules with the ws package
    std::filesystem::path work_dir;       // nginx's configuration, pid file and logs
    int fanout_seconds = 3;               // sending time of each fan-out case
    // The fan-out cases: browsers and records per second.
    std::vector<std::pair<int, int>> fanout_cases{{1, 10000}, {10, 10000}, {50, 5000}};
    int drain_seconds = 10;  // how long records may still arrive after the last send
    int wrk_seconds = 4;     // each wrk run
    int idle_sessions = 1000;
    int instances = 500;
};

// The core stand-in publishes at a rate to N browsers, through the dashboard and through the
// reference relay: latency from the core's send to each browser's receipt, records lost, CPU per
// delivery and peak resident memory. Cases: settings.fanout_cases.
void run_fanout(const BenchSettings& settings, FiguresTable& table);

// wrk against the dashboard and against nginx serving the same 2 KiB and 100 KiB files over TLS
// 1.3 with the same certificate, at 50 connections and at 1.
void run_static_files(const BenchSettings& settings, FiguresTable& table);

// Resident memory per idle authenticated browser session (and per session of the reference relay).
void run_idle_sessions(const BenchSettings& settings, FiguresTable& table);

// 500 registered instances that nobody answers for: start to listening, threads, idle CPU,
// console lines, beside the same figures with none registered; and 500 such adapters beside the
// 500 cores.
void run_instances(const BenchSettings& settings, FiguresTable& table);

}  // namespace zelto::bench
