#pragma once

// What a screen share is asked to capture: the `options` record of
// `native_screen_start`, its normalisation into the supported ranges, and the
// sources a user may pick (screens, windows, the desktop portal's pick and
// OBS).
//
// Thread-safety: plain records and functions; `list_screen_sources` blocks on
// the display server and runs on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

#include "media/native_video/seams.h"

namespace vorn::native_video {

inline constexpr const char* kLogTarget = "vorn_desktop_lib::native_video";
inline constexpr const char* kMainOnly = "video is owned by the main window";

struct ShareOptions {
  std::string id;
  std::string kind;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t bitrate = 0;
  bool system_audio = false;
  std::optional<std::string> audio_target;
  bool capture_cursor = true;
  friend bool operator==(const ShareOptions&, const ShareOptions&) = default;
};

constexpr auto json_describe(const ShareOptions*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<ShareOptions>(
      "ShareOptions", core::UnknownFields::skip, json_field("id", &ShareOptions::id),
      json_field("kind", &ShareOptions::kind), json_field("width", &ShareOptions::width),
      json_field("height", &ShareOptions::height), json_field("fps", &ShareOptions::fps),
      json_field("bitrate", &ShareOptions::bitrate),
      json_field("system_audio", &ShareOptions::system_audio, Presence::defaulted),
      json_field("audio_target", &ShareOptions::audio_target, Presence::defaulted),
      json_field("capture_cursor", &ShareOptions::capture_cursor, Presence::defaulted));
}

struct ScreenSourceInfo {
  std::string id;
  std::string kind;
  std::string title;
  friend bool operator==(const ScreenSourceInfo&, const ScreenSourceInfo&) = default;
};

constexpr auto json_describe(const ScreenSourceInfo*) {
  using core::json_field;
  return core::json_record<ScreenSourceInfo>("ScreenSourceInfo", core::UnknownFields::skip,
                                             json_field("id", &ScreenSourceInfo::id),
                                             json_field("kind", &ScreenSourceInfo::kind),
                                             json_field("title", &ScreenSourceInfo::title));
}

// Checks the source and brings the numbers into range: width 16..3840,
// height 16..2160, fps 15/30/60, bitrate 500000..22000000. Errors: "invalid
// screen id" (not a u64 decimal for screen/window/portal), "invalid screen
// source" (another kind, or "obs" with another id).
[[nodiscard]] core::Expected<ShareOptions, std::string> parse_screen_source_id(ShareOptions options);

// WAYLAND_DISPLAY set and not empty, else XDG_SESSION_TYPE exactly "wayland".
[[nodiscard]] bool is_wayland_session();

// At most this many sources of each kind are listed.
inline constexpr std::size_t kMaxSourcesPerKind = 256;

// Screens, then windows, then OBS (X11); or the portal, then OBS (Wayland).
// Error: "screen sources are still loading" while another X11 listing runs.
[[nodiscard]] core::Expected<std::vector<ScreenSourceInfo>, std::string> list_screen_sources(
    const CapturerFactory& capturers);

// The picture size that fits `box` without enlarging, keeping the aspect
// ratio, each side made even (at least 2).
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};
[[nodiscard]] FrameSize fit_capture_size(std::uint32_t source_width, std::uint32_t source_height,
                                         std::uint32_t box_width, std::uint32_t box_height);

} // namespace vorn::native_video
