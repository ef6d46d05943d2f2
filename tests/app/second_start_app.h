#pragma once

// One shell application per test process for the second-start, deep-link and
// global-shortcut tests: the real single-instance (under a test identifier, so
// a real host on the same bus stays independent), deep-link and
// global-shortcut plugins, the application's deep-link listener as the setup
// sequence registers it, a hidden `main` window whose page reports every
// "deep-link" and "barrier" event it hears, and a capture of the process log.
// XDG directories point into a temporary folder for the whole process.
//
// Lives on the test's main thread, which pumps the GLib main context.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "vorn/core/log.h"
#include "vorn/shell/app.h"

namespace vorn::testing {

inline constexpr const char* kTestIdentifier = "chat.vorn.desktop.test";
// Guards against a second start or a page that never answers; not measures.
inline constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(20);

class SecondStartApp {
 public:
  static SecondStartApp& get();

  shell::App& app() { return *app_; }
  const TempDir& root() const { return root_; }

  // Pumps the main context until `done`; false after the guard.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds guard = kGuard);

  // Events the page of `main` heard, in order: {event, payload}.
  std::vector<nlohmann::json>& page_events() { return page_events_; }
  // Host listeners' view: "deep-link://new-url" payloads and "vorn-window-shown" count.
  std::vector<nlohmann::json>& new_url_events() { return new_url_events_; }
  int& shown_count() { return shown_; }
  core::CapturingLogSink& log() { return *log_; }

  // Sends "barrier" to `main` and waits for its page to report it: every event sent
  // to the page before has been heard by then.
  bool settle();
  // Clears the recorded events and log records.
  void reset();

 private:
  SecondStartApp();

  TempDir root_;
  std::optional<shell::App> app_;
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  std::vector<nlohmann::json> page_events_;
  std::vector<nlohmann::json> new_url_events_;
  int shown_ = 0;
  int barriers_ = 0;
  bool page_ready_ = false;
};

// Log records whose message is exactly `message`.
[[nodiscard]] std::vector<core::LogRecord> records_with(const core::CapturingLogSink& log, std::string_view message);

} // namespace vorn::testing
