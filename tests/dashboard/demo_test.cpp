// The README's demo command: it builds, starts the dashboard on a throw-away deployment and runs until
// Ctrl-C, which ends it with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::testing;

TEST(DemoCommand, RunsUntilInterrupted) {
    const auto port = free_port();
    std::map<std::string, std::string> env{{"PATH", std::getenv("PATH")}, {"ZELTO_DEMO_PORT", std::to_string(port)},
                                           {"HOME", "/tmp"}};
    ChildProcess demo("/bin/bash", {source_dir() + "/scripts/demo"}, env);
    ASSERT_TRUE(demo.wait_for("Demo deployment: ", 240s)) << demo.output();
    EXPECT_TRUE(demo.wait_for("https://127.0.0.1:" + std::to_string(port) + "/", 10s)) << demo.output();
    // The header's last line of stars comes after the address line: start-up went through.
    ASSERT_TRUE(demo.wait_for(std::string(50, '*'), 30s, 2)) << demo.output();
    EXPECT_FALSE(demo.wait_exit(300ms).has_value()) << demo.output();

    const auto output = demo.output();
    const auto folder_start = output.find("Demo deployment: ") + 17;
    const auto folder = output.substr(folder_start, output.find('\n', folder_start) - folder_start);

    demo.send_signal(SIGINT);
    EXPECT_EQ(demo.wait_exit(10s), std::optional<int>(0)) << demo.output();
    // The fake sudo took the firewall command; the machine's firewall was never asked.
    EXPECT_EQ(read_file(folder + "/sudo.log"),
              "iptables -A INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
