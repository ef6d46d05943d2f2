// The frames a page asks a relay socket to send: arbitrary text through the
// three frame checks and the warning summary. The first input byte chooses
// the socket url's form (with or without a trailing slash), the rest is the
// frame. Nothing may crash, and an accepted frame must be a JSON array within
// the size bound whose verb is one of the four client verbs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/relay_frames/frame_checks.h"
#include "peerweave/relay_frames/socket_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view url = (data[0] & 1) ? "wss://relay.example.org/" : "wss://relay.example.org";
  const std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool any = vorn::peerweave::mailbox_frame_allowed(frame, url) |
                   vorn::peerweave::card_frame_allowed(frame, url) |
                   vorn::peerweave::room_frame_allowed(frame, url);
  const std::string summary = vorn::peerweave::summarize_relay_frame(frame);
  if (summary.empty()) std::abort();
  if (any) {
    if (frame.size() > vorn::peerweave::kMaxRelayFrameBytes) std::abort();
    const auto value = nlohmann::json::parse(frame, nullptr, false);
    if (!value.is_array() || value.empty() || !value[0].is_string()) std::abort();
    const auto& verb = value[0].get_ref<const std::string&>();
    if (verb != "REQ" && verb != "EVENT" && verb != "AUTH" && verb != "CLOSE") std::abort();
  }
  (void)vorn::peerweave::relay_text_message(frame);
  return 0;
}
