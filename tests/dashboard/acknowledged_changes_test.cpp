// A change that a browser has seen survives a kill of the dashboard the moment after: the dashboard
// writes registry.json (and fundings.json) before it publishes, and removes at start the temporary
// files of a rewrite that a kill interrupted. fsync is slowed down by a preloaded library, so a
// publication ahead of the write would lose the change almost every time.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;

const std::string STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
const std::string FS = "\x1c";
const std::string US = "\x1f";

// 100 kills in four batches that can run side by side: each dashboard start takes a few hundred
// milliseconds. A sanitizer build, which looks for memory and thread faults on the same path and
// starts the dashboard ten times slower, makes 20.
constexpr int batches = 4;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int rounds = 5;  // kills per batch
#else
constexpr int rounds = 25;  // kills per batch
#endif
// Each record is killed in one round and unregistered in the next.
constexpr int record_count = (rounds + 1) / 2;

std::string record_id(int index) { return "c" + std::to_string(100 + index); }

// The registry file after `done` rounds: the record of the last round killed when that round was a
// kill, the records of earlier rounds gone, the others as written at the start. Port 0 keeps the
// records' links disabled, so the dashboard starts quickly and opens no connection.
std::string registry_after(int done) {
    json records = json::array();
    for (int i = done / 2; i < record_count; ++i) {
        const bool killed = i == done / 2 && done % 2 == 1;
        records.push_back(
            {{"host", "127.0.0.1"}, {"id", record_id(i)}, {"port", 0}, {"status", killed ? 6 : 1}, {"type", 2}});
    }
    return records.empty() ? "null" : records.dump();
}

// The temporary files of the registry and fundings files in the dashboard's folder.
std::vector<std::string> temporaries(const TempDeployment& deployment) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(deployment.root() / "dashboard")) {
        const auto name = entry.path().filename().string();
        if (name.rfind(".registry.json.tmp-", 0) == 0 || name.rfind(".fundings.json.tmp-", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

class AcknowledgedChanges : public ::testing::TestWithParam<int> {};

TEST_P(AcknowledgedChanges, SurviveAKillTheMomentTheBrowserSeesThem) {
    TempDeployment deployment;
    deployment.write("dashboard/registry.json", registry_after(0));
    auto environment = deployment.environment();
    environment["LD_PRELOAD"] = ZELTO_SLOW_FSYNC_LIBRARY;
    environment["ZELTO_SLOW_FSYNC_MS"] = "100";
    // An AddressSanitizer build wants its runtime first among the preloaded libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";

    int interrupted_writes = 0;
    for (int round = 0; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProcess dashboard(dashboard_binary(), {}, environment);
        ASSERT_TRUE(dashboard.wait_for(STARTED, 20s)) << dashboard.output();
        // Every change seen before the last kill is there, and no temporary file survived the start.
        ASSERT_EQ(deployment.read("dashboard/registry.json"), registry_after(round));
        ASSERT_EQ(temporaries(deployment), std::vector<std::string>{});
        if (round == rounds) break;

        auto browser = ready_browser(deployment);
        ASSERT_TRUE(browser) << dashboard.output();
        const auto id = record_id(round / 2);
        const bool kill = round % 2 == 0;
        // The kill request names no valid host, so nothing goes out after the registry changes.
        browser->send(bus_record_text(kill ? 317 : 318, "browser", id + US + (kill ? "-" : "127.0.0.1")));
        const auto seen = wait_for_instance_list(*browser, [&](const json& list) {
            for (const auto& r : list) {
                if (r["id"] == id) return kill && r["status"] == 6;
            }
            return !kill;
        });
        if (round % 10 == 4 || round % 10 == 9) {
            // Now and then a rewrite of fundings.json is killed halfway, to leave a temporary file: a new
            // funding task each time (a request that changes nothing writes nothing).
            browser->send(
                bus_record_text(570, "browser", json::array({{{"id", round}, {"a", 1}, {"b", 0}, {"c", 0}}}).dump()));
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (temporaries(deployment).empty() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
        }
        dashboard.send_signal(SIGKILL);
        ASSERT_TRUE(seen.has_value()) << dashboard.output();
        ASSERT_TRUE(dashboard.wait_exit(10s).has_value());
        if (!temporaries(deployment).empty()) ++interrupted_writes;
    }
    // The restarts above did meet temporary files of interrupted rewrites.
    EXPECT_GT(interrupted_writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Batches, AcknowledgedChanges, ::testing::Range(0, batches));

}  // namespace
