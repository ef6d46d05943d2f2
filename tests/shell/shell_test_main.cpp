// The shell tests run on a private display (tests/support/with-display.sh) with the XDG
// directories and the home folder pointed at a temporary folder, so nothing touches the
// user's files.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "loop_scenario.h"

int main(int argc, char** argv) {
  // A child run of the real event loop uses the parent's temporary directories.
  if (argc > 1 && std::string(argv[1]) == vorn::shell::testing::kLoopScenarioSwitch) {
    vorn::shell::testing::run_loop_scenario();
  }
  char pattern[] = "/tmp/vorn-shell-tests-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) return 2;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "HOME"}) {
    std::string dir = std::string(root) + "/" + name;
    std::filesystem::create_directories(dir);
    setenv(name, dir.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // WebKit's helper processes and GTK keep running objects; leave without their destructors.
  std::_Exit(result);
}
