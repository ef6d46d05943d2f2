#pragma once

// The DevTools gate: the web engine's developer tools (developer extras and
// the inspector) stay off for every webview unless the web interface has
// allowed them for a staff user (`set_devtools_access`) or a marker file
// `enable-devtools` (a regular file, or a link to one) sits in the application
// data directory at start-up. Either switch opens them: the effective state.
//
// The gate decides; the webviews are reached through DevtoolsWebview, whose
// implementation posts each change to the main thread and drops what cannot be
// delivered. The window-shell plugin "vorn-devtools-gate" calls
// on_webview_created for every new webview.
//
// Thread-safety: the flags are atomics; every method may be called from any
// thread (command threads, the plugin hook, the setup sequence).

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

namespace vorn {

inline constexpr const char* kDevtoolsMarkerFileName = "enable-devtools";
inline constexpr const char* kDevtoolsGatePluginName = "vorn-devtools-gate";

// One webview as the gate drives it.
class DevtoolsWebview {
 public:
  virtual ~DevtoolsWebview() = default;
  // Turns the engine's developer extras on or off (the inspect entry and the
  // inspector's availability).
  virtual void set_developer_extras(bool enabled) = 0;
  virtual void show_inspector() = 0;
};

// Applies a state to every webview that exists now (set_developer_extras on each).
using ApplyToAllWebviews = std::function<void(bool enabled)>;

// True when `enable-devtools` in `app_data_dir` is a regular file, links followed.
[[nodiscard]] bool devtools_marker_present(const std::filesystem::path& app_data_dir);

class DevtoolsGate {
 public:
  // Start-up step: reads the marker once. An unresolved directory (absent)
  // leaves the marker off. Logs "DevTools unlocked by the enable-devtools file"
  // only when the marker unlocks.
  void init(const std::optional<std::filesystem::path>& app_data_dir);

  // Access flag or marker flag.
  [[nodiscard]] bool effective() const { return access_.load() || marker_.load(); }

  // Plugin hook: a new webview gets the developer extras when the gate is open;
  // otherwise it keeps the engine's default (off).
  void on_webview_created(DevtoolsWebview& webview) const;

  // Command body `open_devtools`: false and nothing else when the gate is shut;
  // otherwise turns on the caller's extras, shows its inspector, answers true.
  [[nodiscard]] bool open_devtools(DevtoolsWebview& caller) const;

  // Command body `set_devtools_access`: sets the access flag to `staff`; when the
  // effective state changes, applies it to every webview and logs "DevTools
  // access changed" (allowed=<state>). Answers the effective state after.
  [[nodiscard]] bool set_devtools_access(bool staff, const ApplyToAllWebviews& apply_to_all);

 private:
  std::atomic<bool> access_{false};
  std::atomic<bool> marker_{false};
};

// The process-wide gate.
[[nodiscard]] DevtoolsGate& process_devtools_gate();

} // namespace vorn
