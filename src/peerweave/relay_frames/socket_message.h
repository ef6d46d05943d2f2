#pragma once

// RelaySocketMessage: the compact JSON records of a relay socket's onEvent
// channel, `type` first:
//   {"type":"open"}  once the WebSocket to the relay is open
//   {"type":"message","message":"…"}  one text frame of the relay, unchanged
//   {"type":"close"}  once, the last record of every socket
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace vorn::peerweave {

[[nodiscard]] std::string relay_open_message();
[[nodiscard]] std::string relay_text_message(std::string_view text);
[[nodiscard]] std::string relay_close_message();

} // namespace vorn::peerweave
