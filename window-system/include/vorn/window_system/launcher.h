#pragma once

// Launcher count and progress on the application's launcher icon through
// libunity's launcher entry. libunity is not linked: it is opened on the first
// request (".so.4", then ".6", then ".9"; a library counts only when all seven
// entry points resolve), once per run. Main thread only; requests are ignored
// silently where libunity is missing or the Unity shell does not run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::window_system {

enum class ProgressState : std::uint8_t { None, Normal, Indeterminate, Paused, Error };

struct ProgressBarState {
  // In percent; values above 100 show as full.
  std::optional<std::uint64_t> progress;
  std::optional<std::string> desktop_file_name;
  // None hides the indicator, every other state shows it; absent leaves it as it is.
  std::optional<ProgressState> state;
};

// libunity's seven entry points, resolved together.
struct UnityLibrary {
  void* handle = nullptr;
  void* (*entry_get_for_desktop_id)(const char*) = nullptr;
  void* (*inspector_get_default)() = nullptr;
  std::int32_t (*inspector_get_unity_running)(void*) = nullptr;
  void (*entry_set_progress)(void*, double) = nullptr;
  void (*entry_set_progress_visible)(void*, std::int32_t) = nullptr;
  void (*entry_set_count)(void*, std::int64_t) = nullptr;
  void (*entry_set_count_visible)(void*, std::int32_t) = nullptr;
};

inline const std::vector<std::string>& default_unity_library_names() {
  static const std::vector<std::string> names{"libunity.so.4", "libunity.so.6", "libunity.so.9"};
  return names;
}

// Per-loop launcher state, owned by the main-thread request handling. The
// inspector, the entry and the library are kept for the rest of the run.
struct UnityLauncherState {
  bool inspector_present = false;
  void* inspector_handle = nullptr;
  bool entry_present = false;
  void* entry_handle = nullptr;
  std::optional<std::string> desktop_file_name;
  std::optional<std::string> desktop_file_name_c;
  std::optional<UnityLibrary> unity_library;
  bool load_attempted = false;
  // The names tried in order; tests point them at libraries of their own.
  std::vector<std::string> library_names = default_unity_library_names();
};

// Opens libunity on the first call only.
void load_unity_library(UnityLauncherState& state);

void update_launcher_count(UnityLauncherState& state, std::optional<std::int64_t> count,
                           const std::optional<std::string>& desktop_file_name);
void update_launcher_progress(UnityLauncherState& state, const ProgressBarState& progress);

} // namespace vorn::window_system
