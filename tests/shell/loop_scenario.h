#pragma once

// A whole application run on the real event loop, in a child process of the test binary
// (the loop never returns and ends its process). Exit code 0 means every check held; the
// child prints what it saw on standard output.

namespace vorn::shell::testing {

inline constexpr const char* kLoopScenarioSwitch = "--shell-child=loop";

[[noreturn]] void run_loop_scenario();

} // namespace vorn::shell::testing
