#pragma once

// The time of the user's latest click or key press in the main window's web
// view, which the external link opener gives the desktop as the launch time
// stamp so the browser window it starts may take the focus. A stamp is used
// while it is at most 5 s old; otherwise GTK's current event time is the
// answer. The hooks only look: every event still reaches the web view.
//
// Thread-safety: `record` and `recent` on any thread; `watch_user_input` and
// `last_user_input_time` on the GTK main thread.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "vorn/core/clock.h"

namespace vorn {

inline constexpr std::chrono::seconds kUserInputFreshness{5};

class LastUserInput {
 public:
  explicit LastUserInput(const core::Clock& clock) : clock_(clock) {}

  // Notes an event's time stamp (windowing-system milliseconds); 0 is ignored.
  void record(std::uint32_t event_time);
  // The recorded stamp while it is at most 5 s old.
  [[nodiscard]] std::optional<std::uint32_t> recent() const;

 private:
  const core::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<core::Clock::time_point> recorded_at_;
  std::uint32_t event_time_ = 0;
};

// The process-wide record, on the steady clock.
[[nodiscard]] LastUserInput& last_user_input();

void record_user_input(std::uint32_t event_time);
// The recent stamp, else gtk_get_current_event_time(). GTK main thread.
[[nodiscard]] std::uint32_t last_user_input_time();

// Hooks button presses and releases and key presses of `web_view` (not key
// releases) into the process-wide record. GTK main thread.
void watch_user_input(GtkWidget* web_view);

} // namespace vorn
