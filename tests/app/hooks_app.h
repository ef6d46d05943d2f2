#pragma once

// One shell application for the hook tests, with the real ShellHooks and the
// navigation and new-window rules installed: windows "main" and "other" on a
// page of the application's own origin, a ManualClock for the bounds-guard
// wait, recording services, and a recording `xdg-open` first on PATH.
//
// Built once per process (GTK and the shell are process-wide) on the test's
// main thread, which the tests pump by hand.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_hooks.h"
#include "temp_dir.h"
#include "vorn/core/clock.h"
#include "vorn/core/log.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"

namespace vorn::testing {

class HooksApp {
 public:
  static HooksApp& get();

  shell::App& app() { return *app_; }
  ShellHooks& hooks() { return *hooks_; }
  core::ManualClock& clock() { return *clock_; }
  std::atomic<bool>& close_quits() { return close_quits_; }
  std::atomic<bool>& hidden_at_login() { return hidden_at_login_; }
  std::atomic<bool>& tray_available() { return tray_available_; }
  core::CapturingLogSink& log() { return *log_; }

  // Service calls in order, as "name" or "name:label".
  std::vector<std::string> calls();
  void clear_calls();
  [[nodiscard]] int count(const std::string& call);

  // Host events seen, by name.
  [[nodiscard]] int events(const std::string& name) { return events_[name]; }
  void clear_events() { events_.clear(); }

  // Arguments the stand-in `xdg-open` received, one line per start.
  [[nodiscard]] std::vector<std::string> opened();
  void clear_opened();

  // Waits until the page of `label` reported it loaded.
  bool wait_loaded(const std::string& label);
  void reset_loaded(const std::string& label) { loaded_[label] = false; }
  // Runs `script` in the main world of `label`'s page, then pumps briefly.
  bool run_script(const std::string& label, const std::string& script);
  [[nodiscard]] const std::filesystem::path& data_home() const { return data_home_; }

 private:
  HooksApp();
  void record(std::string call);

  TempDir dir_;
  std::filesystem::path data_home_;
  std::filesystem::path opened_file_;
  std::unique_ptr<core::Runtime> runtime_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::atomic<bool> close_quits_{false};
  std::atomic<bool> hidden_at_login_{false};
  std::atomic<bool> tray_available_{true};
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  std::shared_ptr<ShellHooks> hooks_;
  std::optional<shell::App> app_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, int> events_;
  std::map<std::string, bool> loaded_;
};

} // namespace vorn::testing
