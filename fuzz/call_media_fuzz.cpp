// What a call's page and peer send: the text as an offer or answer SDP under
// every flag of the structure check, and, read as JSON, as begin's
// `iceServers`, `offer`, `screen` and `audioSettings` members and as the
// candidates' batch and the audio settings; and as a private-call marker
// line, whose rebuilt text must read back the same.

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/calls/call_media/call_arguments.h"
#include "peerweave/calls/call_media/call_checks.h"
#include "peerweave/calls/call_media/private_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::peerweave;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int flags = 0; flags < 8; ++flags) {
    (void)check_call_sdp(text, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0);
  }
  if (const auto marker = parse_private_marker(text)) {
    const auto again = parse_private_marker(private_marker_text(marker->priority, marker->port, marker->passive));
    if (!again || again->priority != marker->priority || again->port != marker->port ||
        again->passive != marker->passive) {
      std::abort();
    }
  }
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  (void)read_call_batch(value);
  (void)read_call_audio_settings(value);
  (void)read_call_description(kCallApply, "answer", value);
  if (!value.is_object()) return 0;
  auto member = [&](const char* key) -> std::optional<nlohmann::json> {
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    return *found;
  };
  auto read = read_call_begin_arguments(member("iceServers").value_or(nlohmann::json()), member("offer"),
                                        member("screen"), member("audioSettings"));
  if (read && read->screen && read->screen->source) {
    (void)camera_lane_settings(*read->screen->source);
    (void)screen_lane_settings(*read->screen->source);
  }
  return 0;
}
