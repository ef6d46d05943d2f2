/*
 * Reads the page's listening volumes and decides, one publication at a time, whether it should be
 * subscribed. Both halves lower-case identities with the same function, so a volume stored by
 * read_media_listening is found again by publication_wanted. Nothing is kept between calls: the
 * decision has to be asked for again whenever the watch, a mute or the participant list changes.
 */
#include <algorithm>
#include <cmath>

#include <vorn/core/text.h>

#include "general/text_rules.h"
#include "media/native_video/media_listening.h"

namespace vorn::native_video {

namespace {

constexpr std::string_view kMediaSuffix = ":media";

core::Expected<MediaListening, std::string> media_error(const std::string& what) {
  return core::unexpected("invalid type: " + what + ", expected struct MediaListening");
}

// 0..3; a value that is not finite as a 32-bit float is 0.
float clean_volume(double value) {
  const auto narrow = static_cast<float>(value);
  if (!std::isfinite(narrow)) return 0;
  return std::clamp(narrow, 0.0F, kMaxMediaVolume);
}

// Booleans and numeric strings such as "1" are not numbers here and give nullopt, which the
// callers turn into an error.
std::optional<float> volume_of(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  return clean_volume(value.get<double>());
}

bool is_media_publisher(const std::string& identity) {
  return identity.size() >= kMediaSuffix.size() && identity.ends_with(kMediaSuffix);
}

} // namespace

core::Expected<MediaListening, std::string> read_media_listening(const nlohmann::json& media) {
  MediaListening out;
  if (media.is_null()) return out;
  if (!media.is_object()) return media_error(media.type_name());
  if (auto it = media.find("default_volume"); it != media.end() && !it->is_null()) {
    auto volume = volume_of(*it);
    if (!volume) return core::unexpected(std::string("invalid type: ") + it->type_name() + ", expected f32 for `default_volume`");
    out.default_volume = *volume;
  }
  if (auto it = media.find("volumes"); it != media.end() && !it->is_null()) {
    if (!it->is_object()) return core::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a map for `volumes`");
    for (const auto& [key, value] : it->items()) {
      // One bad entry fails the whole read; the volumes gathered so far are discarded with `out`.
      auto volume = volume_of(value);
      if (!volume) return core::unexpected(std::string("invalid type: ") + value.type_name() + ", expected f32 for `volumes`");
      // Keys that lower to the same text keep one of their values.
      out.volumes[unicode::to_lower_unicode(key)] = *volume;
    }
  }
  return out;
}

bool publication_wanted(const VideoWatch& watch, const RemoteParticipant& participant,
                        const RemotePublication& publication, const std::string& local_identity) {
  // Video is settled first, so a video track of a ":media" participant follows visibility and not
  // volume.
  if (publication.video) {
    return watch.visible_sid && *watch.visible_sid == publication.sid && !watch.paused && !publication.muted;
  }
  // Comes before the source test below, so all sound of such a participant goes by volume, even if
  // it is marked as screen audio.
  if (is_media_publisher(participant.identity)) {
    const auto base = std::string_view(participant.identity).substr(0, participant.identity.size() - kMediaSuffix.size());
    // The user's own shared media is never played back to them.
    if (core::ascii_iequals(base, local_identity)) return false;
    // For "Anna:media" the base is "Anna" and the key "anna". An explicit 0 silences that user
    // even when the default is above 0.
    const auto found = watch.media.volumes.find(unicode::to_lower_unicode(base));
    const float volume = found != watch.media.volumes.end() ? found->second : watch.media.default_volume;
    return volume > 0;
  }
  if (publication.source == RemoteSource::screen_share_audio) {
    // Tests `ids`, not visible_sid: the sound goes on for a watched screen that is not the one on
    // show.
    const bool screen_watched = std::ranges::any_of(participant.publications, [&](const RemotePublication& p) {
      return p.source == RemoteSource::screen_share && watch.ids.contains(p.sid);
    });
    return screen_watched && watch.audio_enabled;
  }
  return true;
}

} // namespace vorn::native_video
