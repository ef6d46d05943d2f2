#pragma once

// The tray's state: the presence status, the voice state and the unread count
// the web interface reports, kept as one small snapshot under one mutex
// (TrayUi), and the texts and menu images made from it.
//
// Every reader copies the whole snapshot under the lock and releases it before
// it calls the tray or a window. A lock left by a holder that failed is used
// as it is (a std::mutex has no poisoned state).
//
// Thread-safety: TrayUi is safe from any thread; the rest are pure functions.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/tray_mic.h"
#include "vorn/shell/image.h"

namespace vorn {

enum class TrayStatus : std::uint8_t { online = 0, idle = 1, focused = 2, dnd = 3, invisible = 4 };

struct TrayStatusInfo {
  TrayStatus status;
  std::string_view key;      // what the web interface sends and is told back
  std::string_view label;    // shown in the menu and the tooltip
  std::string_view menu_id;
  std::uint8_t dot[3];
};

inline constexpr std::array<TrayStatusInfo, 5> kTrayStatuses = {{
    {TrayStatus::online, "online", "Online", "status_online", {16, 185, 129}},
    {TrayStatus::idle, "idle", "Away", "status_idle", {251, 191, 36}},
    {TrayStatus::focused, "focused", "Focused", "status_focused", {14, 165, 233}},
    {TrayStatus::dnd, "dnd", "Do Not Disturb", "status_dnd", {239, 68, 68}},
    {TrayStatus::invisible, "invisible", "Invisible", "status_invisible", {113, 113, 122}},
}};

[[nodiscard]] const TrayStatusInfo& status_info(TrayStatus status);
// The web interface's status texts; "offline" counts as invisible. None for any other text.
[[nodiscard]] std::optional<TrayStatus> status_from_key(std::string_view key);
// The status of a status menu item id. None for any other id.
[[nodiscard]] std::optional<TrayStatus> status_from_menu_id(std::string_view id);

inline constexpr std::uint32_t kDefaultBadgeScalePercent = 115;
inline constexpr std::uint32_t kMinBadgeScalePercent = 75;
inline constexpr std::uint32_t kMaxBadgeScalePercent = 150;

struct TraySnapshot {
  std::uint32_t unread_count = 0;
  std::uint32_t badge_scale_percent = kDefaultBadgeScalePercent;
  TrayMicMode mic_state = TrayMicMode::none;
  TrayStatus status = TrayStatus::online;
  bool in_voice = false;
  bool muted = false;
  bool deafened = false;
  bool channel_activity = false;

  bool operator==(const TraySnapshot&) const = default;
};

// The tray's managed state; registered once a tray is built.
class TrayUi {
 public:
  [[nodiscard]] TraySnapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  // Runs `change` on the snapshot under the lock; the lock is released on return.
  template <class F>
  auto update(F&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(change)(snapshot_);
  }

 private:
  mutable std::mutex mutex_;
  TraySnapshot snapshot_;  // guarded by mutex_
};

// "" for none, else the tooltip text of the microphone state.
[[nodiscard]] std::string_view mic_tooltip_text(TrayMicMode mode);

// The new microphone state from the web interface's micState text and flags:
// a known text wins; otherwise, in voice, deafened or muted follow the flags.
[[nodiscard]] TrayMicMode parse_tray_mic_state(const std::optional<std::string>& text, bool in_voice, bool muted,
                                               bool deafened);

// "Vorn (Away) · 3 unread messages · In voice, muted · Microphone muted".
[[nodiscard]] std::string tray_tooltip_text(const TraySnapshot& snapshot);

// The 16×16 dot of a status menu item: a ringed dot for the current status, a
// plain dot for the others.
[[nodiscard]] shell::RgbaImage status_dot_image(TrayStatus status, bool current);

} // namespace vorn
