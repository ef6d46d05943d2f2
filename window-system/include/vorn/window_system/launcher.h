#pragma once

// Launcher count and progress on the application's launcher icon. Main thread
// only; requests are ignored silently where the launcher cannot show them.
// Driving libunity is not wired yet: the operations accept their requests and
// change nothing.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::window_system {

enum class ProgressState : std::uint8_t { None, Normal, Indeterminate, Paused, Error };

struct ProgressBarState {
  // In percent; values above 100 show as full.
  std::optional<std::uint64_t> progress;
  std::optional<std::string> desktop_file_name;
  // None hides the indicator, every other state shows it; absent leaves it as it is.
  std::optional<ProgressState> state;
};

// Per-loop launcher state, owned by the main-thread request handling.
struct UnityLauncherState {
  std::optional<std::string> desktop_file_name;
};

void update_launcher_count(UnityLauncherState& state, std::optional<std::int64_t> count,
                           const std::optional<std::string>& desktop_file_name);
void update_launcher_progress(UnityLauncherState& state, const ProgressBarState& progress);

} // namespace vorn::window_system
