#include "vorn/window_system/launcher.h"

#include <dlfcn.h>

#include <algorithm>

namespace vorn::window_system {

namespace {

template <class F>
bool resolve(void* handle, const char* name, F& target) {
  void* symbol = ::dlsym(handle, name);
  target = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

std::optional<UnityLibrary> open_unity(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  UnityLibrary library;
  library.handle = handle;
  const bool complete =
      resolve(handle, "unity_launcher_entry_get_for_desktop_id", library.entry_get_for_desktop_id) &&
      resolve(handle, "unity_inspector_get_default", library.inspector_get_default) &&
      resolve(handle, "unity_inspector_get_unity_running", library.inspector_get_unity_running) &&
      resolve(handle, "unity_launcher_entry_set_progress", library.entry_set_progress) &&
      resolve(handle, "unity_launcher_entry_set_progress_visible", library.entry_set_progress_visible) &&
      resolve(handle, "unity_launcher_entry_set_count", library.entry_set_count) &&
      resolve(handle, "unity_launcher_entry_set_count_visible", library.entry_set_count_visible);
  if (!complete) {
    ::dlclose(handle);
    return std::nullopt;
  }
  return library;
}

// The common prelude: true when the request may reach the launcher entry.
bool prepare(UnityLauncherState& state, const std::optional<std::string>& desktop_file_name) {
  if (desktop_file_name) state.desktop_file_name = desktop_file_name;
  load_unity_library(state);
  if (!state.unity_library || !state.inspector_present) return false;
  const auto& unity = *state.unity_library;
  if (unity.inspector_get_unity_running(state.inspector_handle) != 1) return false;
  if (state.desktop_file_name) {
    // A name with a NUL byte cannot be a C string: it becomes the empty one.
    const auto& name = *state.desktop_file_name;
    state.desktop_file_name_c = name.find('\0') == std::string::npos ? name : std::string();
  }
  if (!state.entry_present) {
    if (!state.desktop_file_name_c) return false;
    void* entry = unity.entry_get_for_desktop_id(state.desktop_file_name_c->c_str());
    if (entry == nullptr) return false;
    state.entry_present = true;
    state.entry_handle = entry;
  }
  return true;
}

} // namespace

void load_unity_library(UnityLauncherState& state) {
  if (state.load_attempted) return;
  state.load_attempted = true;
  for (const auto& name : state.library_names) {
    state.unity_library = open_unity(name);
    if (state.unity_library) break;
  }
  if (!state.unity_library) return;
  void* inspector = state.unity_library->inspector_get_default();
  if (inspector != nullptr) {
    state.inspector_present = true;
    state.inspector_handle = inspector;
  }
}

void update_launcher_count(UnityLauncherState& state, std::optional<std::int64_t> count,
                           const std::optional<std::string>& desktop_file_name) {
  if (!prepare(state, desktop_file_name)) return;
  const auto& unity = *state.unity_library;
  unity.entry_set_count(state.entry_handle, count.value_or(0));
  unity.entry_set_count_visible(state.entry_handle, count ? 1 : 0);
}

void update_launcher_progress(UnityLauncherState& state, const ProgressBarState& progress) {
  if (!prepare(state, progress.desktop_file_name)) return;
  const auto& unity = *state.unity_library;
  if (progress.progress) {
    unity.entry_set_progress(state.entry_handle,
                             static_cast<double>(std::min<std::uint64_t>(*progress.progress, 100)) / 100.0);
  }
  if (progress.state) {
    unity.entry_set_progress_visible(state.entry_handle, *progress.state == ProgressState::None ? 0 : 1);
  }
}

} // namespace vorn::window_system
