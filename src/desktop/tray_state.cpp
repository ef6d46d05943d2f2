#include "desktop/tray_state.h"

#include <algorithm>
#include <cmath>

namespace vorn {

namespace {

constexpr std::string_view kSeparator = " \u00b7 ";
constexpr int kDotSide = 16;

[[nodiscard]] double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

} // namespace

const TrayStatusInfo& status_info(TrayStatus status) {
  return kTrayStatuses[static_cast<std::size_t>(status) % kTrayStatuses.size()];
}

std::optional<TrayStatus> status_from_key(std::string_view key) {
  if (key == "offline") return TrayStatus::invisible;
  for (const auto& info : kTrayStatuses) {
    if (info.key == key) return info.status;
  }
  return std::nullopt;
}

std::optional<TrayStatus> status_from_menu_id(std::string_view id) {
  for (const auto& info : kTrayStatuses) {
    if (info.menu_id == id) return info.status;
  }
  return std::nullopt;
}

std::string_view mic_tooltip_text(TrayMicMode mode) {
  switch (mode) {
    case TrayMicMode::none: return "";
    case TrayMicMode::live: return "Microphone on";
    case TrayMicMode::muted: return "Microphone muted";
    case TrayMicMode::deafened: return "Deafened";
    case TrayMicMode::waiting: return "Microphone off (push-to-talk)";
    case TrayMicMode::connecting: return "Microphone waiting for connection";
  }
  return "";
}

TrayMicMode parse_tray_mic_state(const std::optional<std::string>& text, bool in_voice, bool muted, bool deafened) {
  if (text) {
    if (*text == "live") return TrayMicMode::live;
    if (*text == "muted") return TrayMicMode::muted;
    if (*text == "deafened") return TrayMicMode::deafened;
    if (*text == "waiting") return TrayMicMode::waiting;
    if (*text == "connecting") return TrayMicMode::connecting;
    if (*text == "off") return TrayMicMode::none;
  }
  if (!in_voice) return TrayMicMode::none;
  if (deafened) return TrayMicMode::deafened;
  if (muted) return TrayMicMode::muted;
  return TrayMicMode::none;
}

std::string tray_tooltip_text(const TraySnapshot& s) {
  std::string text = "Vorn (";
  text += status_info(s.status).label;
  text += ")";
  if (s.unread_count != 0) {
    text += kSeparator;
    text += std::to_string(s.unread_count);
    text += " unread ";
    text += s.unread_count == 1 ? "message" : "messages";
  }
  if (s.in_voice) {
    text += s.deafened ? " \u00b7 In voice, deafened" : s.muted ? " \u00b7 In voice, muted" : " \u00b7 In voice";
  }
  if (s.mic_state != TrayMicMode::none) {
    text += kSeparator;
    text += mic_tooltip_text(s.mic_state);
  }
  return text;
}

shell::RgbaImage status_dot_image(TrayStatus status, bool current) {
  const auto& colour = status_info(status).dot;
  shell::RgbaImage image;
  image.width = kDotSide;
  image.height = kDotSide;
  image.pixels.assign(kDotSide * kDotSide * 4, 0);
  for (int y = 0; y < kDotSide; ++y) {
    for (int x = 0; x < kDotSide; ++x) {
      const double d = std::hypot(x - 7.5, y - 7.5);
      const double c = current ? std::max(clamp01(4.5 - d), clamp01(7.5 - d) * (1 - clamp01(6.1 - d)))
                               : clamp01(5.5 - d);
      if (c <= 0) continue;
      std::uint8_t* px = image.pixels.data() + (static_cast<std::size_t>(y) * kDotSide + x) * 4;
      px[0] = colour[0];
      px[1] = colour[1];
      px[2] = colour[2];
      px[3] = static_cast<std::uint8_t>(std::clamp(std::round(c * 255), 0.0, 255.0));
    }
  }
  return image;
}

} // namespace vorn
