// What a local caller sends the Stream Deck bridge: the first byte says
// whether the peer has closed; the rest is the bytes received so far. A
// complete request's body never exceeds what arrived, and every answer body
// can be written.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "local_services/streamdeck_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 1) return 0;
  const bool closed = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const StreamDeckRead read = read_streamdeck_request(bytes, closed);
  if (read.step == StreamDeckReadStep::complete) {
    if (!read.request || read.request->body.size() > bytes.size()) __builtin_trap();
    const auto token = presented_streamdeck_token(*read.request);
    if (token) (void)streamdeck_tokens_equal(*token, "00000000-0000-4000-8000-000000000000");
    const nlohmann::json body = streamdeck_body_json(read.request->body);
    (void)streamdeck_json_text(body);
    (void)streamdeck_json_text(streamdeck_state_body(body));
    (void)streamdeck_json_text(streamdeck_health_body(body, kStreamDeckBridgePort));
  }
  (void)streamdeck_content_length(bytes);
  return 0;
}
