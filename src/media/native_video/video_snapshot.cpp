/*
 * Condenses the room's publications and the share's state into one plain value, then writes that
 * value as JSON. build_video_snapshot works from the lists it is given and the live flags behind
 * the capture pointer, and asks desktop_audio_state for the one word that sums up the sound.
 * snapshot_json uses the finished value alone and needs no lock.
 */
#include "media/native_video/video_snapshot.h"

#include <algorithm>

#include <vorn/core/json_record.h>

namespace vorn::native_video {

// The order of the tests matters: the audio pump raises `stop` along with `failed`, so testing
// `stop` first would hide the failure.
std::string desktop_audio_state(linux_share_audio::DesktopAudioShared& shared,
                                const std::optional<linux_share_audio::AudioDiagnostics>& diagnostics) {
  if (shared.failed.load()) return "failed";
  if (shared.stop.load()) return "off";
  // With no streams, 0 apps and 2 unidentified give "blocked"; 1 app and no missing monitor leaves
  // the choice to `ready`.
  if (diagnostics && diagnostics->streams == 0 &&
      ((diagnostics->apps == 0 && diagnostics->unidentified > 0) || diagnostics->missing_monitors > 0)) {
    return "blocked";
  }
  return shared.ready.load() ? "active" : "starting";
}

NativeVideoSnapshot build_video_snapshot(const SnapshotSources& sources) {
  NativeVideoSnapshot out;
  for (const auto& participant : sources.remotes) {
    // Worked out once per participant, so a camera entry carries the same value as the screen
    // entry beside it.
    const bool sound = std::ranges::any_of(participant.publications, [](const RemotePublication& p) {
      return p.source == RemoteSource::screen_share_audio;
    });
    for (const auto& publication : participant.publications) {
      if (!publication.video) continue;
      out.tracks.push_back(VideoTrackEntry{publication.sid, participant.identity, participant.name,
                                           publication.source == RemoteSource::screen_share, publication.muted, sound});
    }
  }
  std::ranges::stable_sort(out.tracks, {}, &VideoTrackEntry::sid);
  out.sharing = std::ranges::find(sources.local_sources, RemoteSource::screen_share) != sources.local_sources.end();
  out.camera = std::ranges::find(sources.local_sources, RemoteSource::camera) != sources.local_sources.end();
  out.camera_failed = sources.camera_failed;
  if (sources.capture) {
    out.capture_failed = sources.capture->capture_failed.load();
    std::shared_ptr<linux_share_audio::DesktopAudioShared> shared;
    {
      // The lock covers only copying the pointer; the copy keeps the state alive for the reads
      // below.
      std::lock_guard lock(sources.capture->audio_lock);
      shared = sources.capture->audio_shared;
    }
    if (shared) {
      out.audio_diagnostics = shared->read_diagnostics();
      out.audio_state = desktop_audio_state(*shared, out.audio_diagnostics);
      out.audio_level = shared->level.load();
    }
  }
  return out;
}

nlohmann::ordered_json snapshot_json(const NativeVideoSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["tracks"] = core::json_encode(snapshot.tracks);
  out["sharing"] = snapshot.sharing;
  out["capture_failed"] = snapshot.capture_failed;
  out["audio_state"] = snapshot.audio_state;
  out["audio_level"] = core::json_encode(snapshot.audio_level);
  out["audio_diagnostics"] = snapshot.audio_diagnostics
                                 ? linux_share_audio::diagnostics_json(*snapshot.audio_diagnostics)
                                 : nlohmann::ordered_json(nullptr);
  out["camera"] = snapshot.camera;
  out["camera_failed"] = snapshot.camera_failed;
  return out;
}

} // namespace vorn::native_video
