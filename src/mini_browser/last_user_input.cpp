#include "mini_browser/last_user_input.h"

namespace vorn {

namespace {

gboolean stamp_button_event(GtkWidget*, GdkEventButton* event, gpointer) {
  record_user_input(event->time);
  return FALSE;
}

gboolean stamp_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  record_user_input(event->time);
  return FALSE;
}

} // namespace

void LastUserInput::record(std::uint32_t event_time) {
  if (event_time == 0) return;
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  recorded_at_ = now;
  event_time_ = event_time;
}

std::optional<std::uint32_t> LastUserInput::recent() const {
  std::optional<core::Clock::time_point> recorded_at;
  std::uint32_t event_time = 0;
  {
    std::lock_guard lock(mutex_);
    recorded_at = recorded_at_;
    event_time = event_time_;
  }
  if (!recorded_at || event_time == 0) return std::nullopt;
  const auto elapsed = std::max(clock_.now() - *recorded_at, core::Clock::duration::zero());
  if (elapsed > kUserInputFreshness) return std::nullopt;
  return event_time;
}

LastUserInput& last_user_input() {
  static const core::SteadyClock clock;
  static LastUserInput record(clock);
  return record;
}

void record_user_input(std::uint32_t event_time) { last_user_input().record(event_time); }

std::uint32_t last_user_input_time() {
  if (auto recent = last_user_input().recent()) return *recent;
  return gtk_get_current_event_time();
}

void watch_user_input(GtkWidget* web_view) {
  g_signal_connect(web_view, "button-press-event", G_CALLBACK(stamp_button_event), nullptr);
  g_signal_connect(web_view, "button-release-event", G_CALLBACK(stamp_button_event), nullptr);
  g_signal_connect(web_view, "key-press-event", G_CALLBACK(stamp_key_press), nullptr);
}

} // namespace vorn
