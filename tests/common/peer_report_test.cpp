/*
 * Checks how a caught peer failure becomes a bounded report, and how a flood of such reports is
 * limited. failure_of runs the thrower inside a try and calls bounded_failure from the catch
 * block, so bounded_failure works on the exception in flight. The first test compares the message,
 * quoted input and trace it builds for each thrown type. The second sends fifty reports of one
 * kind through report_peer_failure and counts what reaches the console.
 */
#include "framework/common/peer_report.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/common/exception.hpp"
#include "framework/common/report_throttle.hpp"
#include "tests/support/console_recorder.hpp"

namespace {

using zelto::commons::bounded_failure;
using zelto::commons::peer_kind;
using zelto::commons::report_peer_failure;

// bounded_failure of what `fail` throws.
template <typename Fail>
zelto::exception failure_of(Fail fail, const std::string& location) {
    try {
        fail();
    } catch (...) {
        return bounded_failure(location);
    }
    // Reached only when fail returns normally, so a case that forgets to throw fails loudly
    // instead of yielding an empty report.
    throw std::logic_error("nothing was thrown");
}

TEST(PeerReport, AFailureKeepsItsTraceAndQuotesThePeersTextBounded) {
    const std::string huge(3 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        zelto::exception report;
        std::string what;
        std::string input;
        std::vector<std::string> trace;
    };
    // In the second case the message is 18 bytes of "Corrupted message\r" plus 3145728, giving
    // 3145746; 18 plus the 238 kept x's fills the 256-byte limit, and the carriage return stays.
    // An empty location adds nothing to the trace, as the last two cases show.
    const std::vector<Case> cases{
        {"a zelto::exception: its trace, then the location",
         failure_of([] { throw zelto::exception("Bad\rtext\x1B[2J", "in\x07put", "zelto::reader()"); },
                    "zelto::here()"),
         "Bad\rtext?[2J",
         "in?put",
         {"zelto::reader()", "zelto::here()"}},
        {"a huge input and message",
         failure_of([&] { throw zelto::exception("Corrupted message\r" + huge, huge, "zelto::reader()"); }, ""),
         "Corrupted message\r" + std::string(238, 'x') + "... (3145746 bytes)",
         std::string(256, 'x') + "... (3145728 bytes)",
         {"zelto::reader()"}},
        {"a standard exception: no input, the location only",
         failure_of([] { throw std::invalid_argument("stod"); }, "zelto::here()"),
         "stod",
         "",
         {"zelto::here()"}},
        {"not an exception", failure_of([] { throw 42; }, ""), "Unknown exception", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.report.what()), c.what) << c.name;
        EXPECT_EQ(c.report.input_text, c.input) << c.name;
        EXPECT_EQ(c.report.trace, c.trace) << c.name;
    }
    EXPECT_EQ(peer_kind("malformed text", "127.0.0.1:4001"), "malformed text from 127.0.0.1:4001");
}

TEST(PeerReport, AFloodOfOneKindIsCutToAFewBlocksAndOneSummary) {
    // Real time, as the process-wide throttle runs: the burst takes well under a second.
    zelto::testing::ConsoleRecorder console;
    const std::string kind = peer_kind("peer report test", "127.0.0.1:1");
    for (int i = 0; i < 50; ++i) {
        try {
            throw zelto::exception("Bad text", std::string(10000, 'y'), "zelto::reader()");
        } catch (...) {
            report_peer_failure(kind, "zelto::test()");
        }
    }
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), zelto::commons::report_throttle::default_per_second);
    EXPECT_EQ(console.count("... (10000 bytes)"), zelto::commons::report_throttle::default_per_second);
    // 45 is 50 minus default_per_second, so these expectations agree only while that constant is
    // 5. wait_for is needed because the process-wide throttle writes the summary on its own once
    // the second ends.
    EXPECT_TRUE(console.wait_for("[" + kind + "] 45 more reports in the last second were not shown"));
}

}  // namespace
