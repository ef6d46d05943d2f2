#include "vorn/window_system/launcher.h"

namespace vorn::window_system {

void update_launcher_count(UnityLauncherState& state, std::optional<std::int64_t> /*count*/,
                           const std::optional<std::string>& desktop_file_name) {
  if (desktop_file_name) state.desktop_file_name = desktop_file_name;
}

void update_launcher_progress(UnityLauncherState& state, const ProgressBarState& progress) {
  if (progress.desktop_file_name) state.desktop_file_name = progress.desktop_file_name;
}

} // namespace vorn::window_system
