#pragma once

// The pure rules of a call's media: the structure check of an offer or
// answer (never rewriting it), H.264 first in codec preferences, the settings
// a screen or camera lane takes from a `ScreenSource`, the bitrates the share
// governor hands its senders, the route class of a statistics report, the
// digests and keys both devices derive from the call's tag and media key, and
// the size a received frame is scaled to.
//
// Thread-safety: pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/media_bindings/types.h>

#include "peerweave/calls/call_media/call_records.h"

namespace vorn::peerweave {

inline constexpr std::string_view kVoiceLaneLabel = "vorn-peerweave-voice-media-v1";
inline constexpr std::string_view kScreenLaneLabel = "vorn-peerweave-screen-media-v1";
inline constexpr std::string_view kCameraLaneLabel = "vorn-peerweave-camera-media-v1";
inline constexpr std::string_view kScreenSoundLaneLabel = "vorn-peerweave-screen-sound-v1";
inline constexpr std::string_view kPrivateLaneLabel = "vorn-peerweave-private-lane-v1";
inline constexpr std::string_view kHybridLaneLabel = "vorn-peerweave-hybrid-lane-v1";
inline constexpr std::string_view kIceRestartLabel = "vorn-peerweave-ice-restart-v1";

using CallTag = std::array<std::uint8_t, 16>;
using MediaKey = std::array<std::uint8_t, 32>;

// ---- SDP structure ----

// One audio section (voice) or one video section (share), optionally followed
// by a screen-sound audio section; each with exactly the expected direction.
// The result: whether the screen-sound section is there.
[[nodiscard]] CallResult<bool> check_call_sdp(std::string_view sdp, bool share, bool expect_recvonly,
                                              bool allow_screen_sound);

// ---- codecs ----

// The list with every H.264 codec first, each group in its order; none when
// the list holds no H.264 (the preferences are then left alone).
[[nodiscard]] std::optional<std::vector<media_bindings::CodecCapability>> prefer_h264_order(
    std::span<const media_bindings::CodecCapability> codecs);

// ---- lanes ----

struct CameraLaneSettings {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t bitrate = 0;
};

struct ScreenLaneSettings {
  std::string id;
  std::string kind;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t bitrate = 0;
  bool capture_cursor = true;
  // The share also sends the screen's sound, on a lane of its own.
  bool sound = false;
};

[[nodiscard]] CallResult<CameraLaneSettings> camera_lane_settings(const ScreenSource& source);
[[nodiscard]] CallResult<ScreenLaneSettings> screen_lane_settings(const ScreenSource& source);

// The send encoding's maximum: the lane bitrate, capped on a private route.
[[nodiscard]] std::uint32_t lane_max_bitrate(VideoKind kind, std::uint64_t bitrate, bool private_route);

// ---- the share quality governor ----

enum class ShareLevel : std::uint8_t { ungoverned = 0, full = 1, paused = 2 };

// The level a governed share takes for its route and available bitrate (0 = unknown).
[[nodiscard]] ShareLevel choose_share_level(VideoKind kind, bool route_not_private, std::uint32_t available_bps,
                                            ShareLevel current);

struct ShareBitrates {
  std::uint32_t video = 0;
  std::optional<std::uint32_t> screen_sound;
};

[[nodiscard]] ShareBitrates share_bitrates(ShareLevel level, VideoKind kind, std::uint32_t configured_max,
                                           bool screen_sound);

// What the lane's source is told: the screen capture's pacing, or the camera
// feed's frame-rate limit.
[[nodiscard]] int share_pacing(ShareLevel level, VideoKind kind);

// ---- statistics ----

[[nodiscard]] std::optional<RouteStats> route_class_from_stats(std::span<const media_bindings::StatsEntry> report,
                                                               bool private_route, bool hybrid);

// ---- digests and keys ----

// 64 lower-case hex digits. `parent_digest` is the voice session's, for a
// share. Without libsodium (opened on first use) there is no digest: the
// call fails ("call media unavailable") instead of binding a digest of zeros.
[[nodiscard]] CallResult<std::string> call_lane_digest(CallRoute route, std::optional<VideoKind> share,
                                                       std::string_view parent_digest, const CallTag& call_tag,
                                                       std::span<const std::uint8_t, 32> session_key);
[[nodiscard]] CallResult<std::string> ice_restart_digest(std::string_view lane_digest, std::uint32_t revision);
// HKDF-SHA-256 (salt: the call tag, input: the media key, info: the share's lane label).
[[nodiscard]] CallResult<MediaKey> share_key(const CallTag& call_tag, const MediaKey& media_key, VideoKind kind);

// ---- received frames ----

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The size a frame is delivered at for a request; none for an unusable frame.
[[nodiscard]] std::optional<FrameSize> frame_output_size(FrameSize frame, FrameSize requested);

} // namespace vorn::peerweave
