// The `media` argument a page sends with `native_video_watch`, read from JSON
// text, then used to decide the subscriptions of a small room.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/native_video/media_listening.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  auto media = vorn::native_video::read_media_listening(json);
  if (!media) return 0;
  using namespace vorn::native_video;
  VideoWatch watch;
  watch.media = media.value();
  for (const auto& [key, volume] : watch.media.volumes) {
    RemoteParticipant participant{key + ":media", key, {{"TR_" + key, false, RemoteSource::screen_share_audio}}};
    (void)publication_wanted(watch, participant, participant.publications[0], key);
    (void)publication_wanted(watch, participant, participant.publications[0], "someone");
  }
  return 0;
}
