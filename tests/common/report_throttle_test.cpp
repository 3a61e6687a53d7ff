#include "framework/common/report_throttle.hpp"

#include <gtest/gtest.h>

#include "framework/common/clock.hpp"
#include "tests/support/console_recorder.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::commons::report_throttle;
using time_point = std::chrono::system_clock::time_point;

// Moves "now" by hand for the length of a test.
class FakeClock {
public:
    FakeClock() {
        zelto::clock::set_source([this] { return now; });
    }
    ~FakeClock() { zelto::clock::set_source(nullptr); }
    void at(std::chrono::milliseconds offset) { now = start + offset; }

    const time_point start = time_point{} + std::chrono::hours(24 * 365 * 50);
    time_point now = start;
};

// A throttle whose summaries are collected as "<kind>:<count>".
struct Recorded {
    explicit Recorded(std::size_t per_second)
        : throttle(per_second, [this](const std::string& kind, std::size_t held_back) {
              summaries.push_back(kind + ":" + std::to_string(held_back));
          }) {}
    std::vector<std::string> summaries;
    report_throttle throttle;
};

TEST(ReportThrottle, PrintsAFewPerSecondPerKindAndSummarisesTheRest) {
    // One step: at a time, either a report of a kind (with whether it may be printed) or a flush
    // (kind empty); then the summaries written by this step.
    struct Step {
        int at_ms;
        std::string kind;
        bool allowed;
        std::vector<std::string> summaries;
    };
    // clang-format off
    const std::vector<Step> steps{
        {0, "tls", true, {}},
        {10, "tls", true, {}},
        {20, "tls", true, {}},
        {30, "tls", false, {}},          // the fourth in the second is held back
        {40, "text", true, {}},          // another kind has its own allowance
        {500, "tls", false, {}},
        {999, "", false, {}},            // the second has not ended yet: no summary
        {999, "tls", false, {}},
        {1000, "tls", true, {"tls:3"}},  // a new second: the summary comes before the new report
        {1000, "tls", true, {}},
        {1100, "text", true, {}},        // "text" held nothing back: no summary, a new second
        {1500, "tls", true, {}},
        {1600, "tls", false, {}},
        {1700, "tls", false, {}},
        {2000, "", false, {"tls:2"}},    // a flush writes what fell due without a new report
        {2001, "tls", true, {}},         // and the kind starts afresh
        {2002, "tls", true, {}},
        {2003, "tls", true, {}},
        {2004, "tls", false, {}},
        {1000, "tls", true, {"tls:1"}},  // a clock set back starts a new second at once
        {1001, "tls", true, {}},
        {1002, "tls", true, {}},
        {1003, "tls", false, {}},
        {5000, "", false, {"tls:1"}},
        {5000, "", false, {}},           // written once only
    };
    // clang-format on
    FakeClock clock;
    Recorded recorded(3);
    std::size_t written = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        clock.at(std::chrono::milliseconds(step.at_ms));
        if (step.kind.empty()) {
            recorded.throttle.flush();
        } else {
            EXPECT_EQ(recorded.throttle.allow(step.kind), step.allowed) << "step " << i;
        }
        const std::vector<std::string> now_written(recorded.summaries.begin() + written, recorded.summaries.end());
        EXPECT_EQ(now_written, step.summaries) << "step " << i;
        written = recorded.summaries.size();
    }
}

TEST(ReportThrottle, NextSummaryIsDueWhenTheFirstHeldBackSecondEnds) {
    FakeClock clock;
    Recorded recorded(1);
    EXPECT_FALSE(recorded.throttle.next_summary());
    EXPECT_TRUE(recorded.throttle.allow("a"));
    EXPECT_FALSE(recorded.throttle.next_summary());  // nothing held back
    clock.at(200ms);
    EXPECT_TRUE(recorded.throttle.allow("b"));
    EXPECT_FALSE(recorded.throttle.allow("b"));
    clock.at(300ms);
    EXPECT_FALSE(recorded.throttle.allow("a"));
    EXPECT_EQ(recorded.throttle.next_summary(), clock.start + 1000ms);  // "a" began at 0
    clock.at(1000ms);
    recorded.throttle.flush();
    EXPECT_EQ(recorded.summaries, std::vector<std::string>{"a:1"});
    EXPECT_EQ(recorded.throttle.next_summary(), clock.start + 1200ms);
}

TEST(ReportThrottle, SummaryIsOneConsoleLineWithTheCount) {
    zelto::testing::ConsoleRecorder console;
    report_throttle::write_summary("malformed text", 37);
    report_throttle::write_summary("failed TLS handshake", 1);
    EXPECT_EQ(console.count("[malformed text] 37 more reports in the last second were not shown"), 1u);
    EXPECT_EQ(console.count("[failed TLS handshake] 1 more report in the last second was not shown"), 1u);
    EXPECT_EQ(console.count("\n"), 2u);
}

TEST(ReportThrottle, ProcessWideThrottleWritesTheSummaryByItself) {
    // Real time: nothing else reports after the burst, and the summary still comes.
    zelto::testing::ConsoleRecorder console;
    auto& throttle = report_throttle::instance();
    std::size_t allowed = 0;
    for (int i = 0; i < 100; ++i) allowed += throttle.allow("test burst");
    EXPECT_EQ(allowed, report_throttle::default_per_second);
    EXPECT_TRUE(console.wait_for("[test burst] 95 more reports in the last second were not shown", 5s));
}

}  // namespace
