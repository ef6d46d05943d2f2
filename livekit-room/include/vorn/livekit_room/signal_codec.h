#pragma once

// The signal messages on the wire: one binary WebSocket message is one
// protobuf `SignalRequest` (client to server) or `SignalResponse` (server to
// client). Messages come from the network, so decoding bounds their size and
// refuses what does not parse; unknown fields are skipped.
//
// Thread-safety: free functions, any thread.

#include <cstddef>
#include <span>
#include <string>

#include "livekit_signal.pb.h"
#include "vorn/core/expected.h"

namespace vorn::livekit_room {

// The largest signal message either side accepts.
inline constexpr std::size_t kMaxSignalMessageBytes = 1024 * 1024;

[[nodiscard]] core::Expected<livekit::SignalRequest, std::string> decode_signal_request(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] core::Expected<livekit::SignalResponse, std::string> decode_signal_response(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] core::Expected<livekit::DataPacket, std::string> decode_data_packet(
    std::span<const std::uint8_t> bytes);

[[nodiscard]] std::string encode(const google::protobuf::MessageLite& message);

} // namespace vorn::livekit_room
