// The launcher count and progress through the real libunity, with dbusmock
// owning "com.canonical.Unity" so the shell counts as running, read from the
// bus with dbus-monitor.

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_bus.h"
#include "child_process.h"
#include "temp_dir.h"
#include "vorn/window_system/launcher.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using window_system::ProgressBarState;
using window_system::ProgressState;

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

TEST(UnityLauncher, CountAndProgressReachTheBus) {
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libunity.so.9")) GTEST_SKIP() << "no libunity9";
  testing::TempDir temp;
  const auto monitor_out = (temp / "monitor.txt").string();
  pid_t unity = testing::spawn_process(
      {"/usr/bin/python3", "-m", "dbusmock", "com.canonical.Unity", "/com/canonical/Unity", "com.canonical.Unity"});
  pid_t monitor = testing::spawn_process(
      {"dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
      {.stdout_file = monitor_out});
  (void)testing::eventually(
      [] { return desktop_testing::run_shell("gdbus introspect --session -d com.canonical.Unity -o /").status == 0; },
      30s);

  window_system::UnityLauncherState state;
  // The inspector learns that Unity runs from the bus, in the main context.
  for (int i = 0; i < 100 && !state.entry_present; ++i) {
    window_system::update_launcher_count(state, -3, "chat.vorn.desktop.desktop");
    pump_for(100ms);
  }
  ASSERT_TRUE(state.entry_present);
  pump_for(500ms);
  window_system::update_launcher_count(state, std::nullopt, std::nullopt);
  pump_for(500ms);
  window_system::update_launcher_progress(state, ProgressBarState{250, std::nullopt, ProgressState::Normal});
  pump_for(500ms);
  window_system::update_launcher_progress(state, ProgressBarState{37, std::nullopt, std::nullopt});
  pump_for(1s);
  testing::stop_process(monitor);
  testing::stop_process(unity);

  const std::string seen = testing::read_all(monitor_out);
  EXPECT_THAT(seen, HasSubstr("application://chat.vorn.desktop.desktop")) << seen;
  EXPECT_THAT(seen, HasSubstr("int64 -3")) << seen;
  EXPECT_THAT(seen, HasSubstr("int64 0")) << seen;
  EXPECT_THAT(seen, HasSubstr("boolean false")) << seen;
  EXPECT_THAT(seen, HasSubstr("double 1")) << seen;
  EXPECT_THAT(seen, HasSubstr("double 0.37")) << seen;
}

} // namespace
} // namespace vorn
