#pragma once

// What the interface says it wants to hear and see, and the one rule that
// turns it into a subscription decision for each remote publication: the
// visible video (not paused, not muted), every voice, a watched screen's
// sound when sound is on, and other users' shared media (participants
// "<identity>:media") by volume, never the user's own.
//
// Thread-safety: pure values and functions.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>

namespace vorn::native_video {

inline constexpr float kMaxMediaVolume = 3.0F;

// How loud other users' shared media is heard: per base identity (lower
// case), else the default. Volumes are 0..3.
struct MediaListening {
  float default_volume = 0;
  std::map<std::string, float> volumes;
  bool operator==(const MediaListening&) const = default;
};

// The page's `media` argument: absent or null gives no volumes and default
// 0; values are clamped to 0..3 and anything not finite as a 32-bit float
// counts as 0; keys are lower-cased in full Unicode. Error: the reader's
// text for a value that is not such an object.
[[nodiscard]] core::Expected<MediaListening, std::string> read_media_listening(const nlohmann::json& media);

struct VideoWatch {
  std::optional<std::string> visible_sid;  // always a member of ids
  std::set<std::string> ids;
  MediaListening media;
  std::uint64_t revision = 0;
  bool paused = false;
  bool audio_enabled = false;
};

struct WatchRequest {
  std::uint64_t revision = 0;
  std::vector<std::string> ids;
  bool paused = false;
  bool audio_enabled = false;
  std::optional<std::string> visible_sid;
  MediaListening media;
};

// LiveKit's numbering of track sources.
enum class RemoteSource { unknown = 0, camera = 1, microphone = 2, screen_share = 3, screen_share_audio = 4 };

struct RemotePublication {
  std::string sid;
  bool video = false;
  RemoteSource source = RemoteSource::unknown;
  bool muted = false;
  bool has_track = false;  // subscribed and its media is here
};

struct RemoteParticipant {
  std::string identity;
  std::string name;
  std::vector<RemotePublication> publications;
};

// Whether a publication is wanted under the watch (before the closed rule).
[[nodiscard]] bool publication_wanted(const VideoWatch& watch, const RemoteParticipant& participant,
                                      const RemotePublication& publication, const std::string& local_identity);

} // namespace vorn::native_video
