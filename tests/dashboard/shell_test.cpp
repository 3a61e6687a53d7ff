/*
 * Checks exec, which runs a shell command and returns its standard output, and open_firewall_port,
 * which builds an iptables command and hands it to the given runner.
 */
#include "dashboard/shell.hpp"

#include <gtest/gtest.h>

#include "tests/support/console_recorder.hpp"

namespace {

using zelto::dashboard::exec;
using zelto::dashboard::open_firewall_port;

TEST(Shell, ExecReturnsTheWholeOutput) {
    EXPECT_EQ(exec("printf 'a\\nb'"), "a\nb");
    // Longer than one 127-byte read.
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "abcd";
    // 300 pieces make 1200 bytes, which all must come back, so exec keeps reading after the first
    // 127 bytes.
    EXPECT_EQ(exec("for i in $(seq 1 300); do printf abcd; done"), expected);
    // A failing command with no output gives an empty string, not an exception.
    EXPECT_EQ(exec("exit 3"), "");
}

TEST(Shell, FirewallCommandTextAndShellFailure) {
    std::string seen;
    open_firewall_port(4464, [&](const std::string& command) {
        seen = command;
        return std::string("ignored output");
    });
    EXPECT_EQ(seen, "sudo iptables -A INPUT -p tcp --dport 4464 -j ACCEPT");

    zelto::testing::ConsoleRecorder console;
    // The thrown error is caught and shown as a warning with its text.
    open_firewall_port(443, [](const std::string&) -> std::string { throw std::runtime_error("popen() failed!"); });
    const auto captured = console.raw();
    EXPECT_NE(captured.find("\033[43;97m WARNING "), std::string::npos) << captured;
    EXPECT_NE(captured.find("popen() failed!"), std::string::npos) << captured;
}

}  // namespace
