#pragma once

// Runs a named scenario in a fresh process of this test binary. The event loop
// never returns and exits the process, and GTK may be initialised only once per
// process, so every scenario that touches GTK runs in its own child: the child
// is this executable started again with `--ws-child=<name>`, it reports lines
// on a pipe and ends with an exit code.

#include <functional>
#include <string>
#include <vector>

namespace vorn::window_system::testing {

// The child's side: report lines to the parent.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void line(const std::string& text) const;

 private:
  int fd_;
};

using Scenario = std::function<void(const Reporter&)>;

struct ChildResult {
  bool exited = false;       // ended by exit (else by a signal)
  int exit_code = -1;
  int signal = 0;
  std::vector<std::string> lines;  // what the child reported
  std::string error_output;        // its stderr
};

// Registers a scenario under `name` (static initialisation).
bool register_scenario(const std::string& name, Scenario scenario);

// Runs the scenario in a child with the extra environment entries ("NAME=value").
ChildResult run_scenario(const std::string& name, const std::vector<std::string>& environment = {});

// Called first by main(): runs the requested scenario and never returns, or
// returns false when this process is not a child.
bool run_child_if_requested(int argc, char** argv);

} // namespace vorn::window_system::testing

#define WS_SCENARIO_CAT2(a, b) a##b
#define WS_SCENARIO_CAT(a, b) WS_SCENARIO_CAT2(a, b)
// WS_SCENARIO(name) { ... uses `report` ... }
#define WS_SCENARIO(name)                                                                   \
  static void WS_SCENARIO_CAT(scenario_, name)(const ::vorn::window_system::testing::Reporter&); \
  static const bool WS_SCENARIO_CAT(registered_, name) =                                    \
      ::vorn::window_system::testing::register_scenario(#name, &WS_SCENARIO_CAT(scenario_, name)); \
  static void WS_SCENARIO_CAT(scenario_, name)([[maybe_unused]] const ::vorn::window_system::testing::Reporter& report)
