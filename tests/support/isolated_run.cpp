#include "tests/support/isolated_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace zelto::testing {

namespace {

// In the child: its failures on standard error (the parent shows them), then exit 0 or 1, without
// the destructors of objects that other threads may still use.
[[noreturn]] void exit_with_result() {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const auto& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

void run_isolated(const std::function<void()>& scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            scenario();
            exit_with_result();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace zelto::testing
