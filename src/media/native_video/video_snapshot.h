#pragma once

// What the native side has right now, for the interface's video controls:
// every remote video publication (subscribed or not), whether the user is
// sharing a screen and whether that capture failed, the share's desktop
// sound, and whether the camera is published or failed. Built in one pass
// from local state; nothing is sent over the network.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/json_record.h>

#include "media/native_video/capture_state.h"
#include "media/native_video/remote_video.h"

namespace vorn::native_video {

struct VideoTrackEntry {
  std::string sid;
  std::string identity;
  std::string name;
  bool screen = false;
  bool muted = false;
  bool sound = false;  // the participant publishes a screen's sound
};
constexpr auto json_describe(const VideoTrackEntry*) {
  using core::json_field;
  return core::json_record<VideoTrackEntry>(
      "VideoTrackEntry", core::UnknownFields::skip, json_field("sid", &VideoTrackEntry::sid),
      json_field("identity", &VideoTrackEntry::identity), json_field("name", &VideoTrackEntry::name),
      json_field("screen", &VideoTrackEntry::screen), json_field("muted", &VideoTrackEntry::muted),
      json_field("sound", &VideoTrackEntry::sound));
}

struct NativeVideoSnapshot {
  std::vector<VideoTrackEntry> tracks;  // sorted by sid, byte by byte
  bool sharing = false;
  bool capture_failed = false;
  std::string audio_state = "off";  // off, starting, active, blocked, failed
  float audio_level = 0;
  std::optional<linux_share_audio::AudioDiagnostics> audio_diagnostics;
  bool camera = false;
  bool camera_failed = false;
};

// The keys in the order above; diagnostics with their own keys, or null.
[[nodiscard]] nlohmann::ordered_json snapshot_json(const NativeVideoSnapshot& snapshot);

// The share's desktop sound as the snapshot shows it.
[[nodiscard]] std::string desktop_audio_state(linux_share_audio::DesktopAudioShared& shared,
                                              const std::optional<linux_share_audio::AudioDiagnostics>& diagnostics);

struct SnapshotSources {
  std::vector<RemoteParticipant> remotes;
  std::vector<RemoteSource> local_sources;  // of the local participant's publications
  ScreenCaptureStatePtr capture;            // the share's capture state while one is held
  bool camera_failed = false;               // a running camera stopped sending pictures
};

[[nodiscard]] NativeVideoSnapshot build_video_snapshot(const SnapshotSources& sources);

} // namespace vorn::native_video
