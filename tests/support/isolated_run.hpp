#pragma once

#include <functional>

namespace zelto::testing {

// Runs `scenario` in a child process of its own (a fresh run of the test program with only the
// calling test), for state that is one per process and must not reach the other tests, such as the
// process's journal once it is initialised. The child reports the failures of the scenario on
// standard error; any failure, or a child that does not exit normally, fails the calling test.
void run_isolated(const std::function<void()>& scenario);

}  // namespace zelto::testing
