#include "vorn/livekit_room/signal_codec.h"

namespace vorn::livekit_room {
namespace {

template <typename Message>
core::Expected<Message, std::string> decode_bounded(std::span<const std::uint8_t> bytes, const char* what) {
  if (bytes.size() > kMaxSignalMessageBytes) {
    return core::unexpected(std::string(what) + " of " + std::to_string(bytes.size()) + " bytes is over the limit");
  }
  Message message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return core::unexpected(std::string("malformed ") + what);
  }
  return message;
}

} // namespace

core::Expected<livekit::SignalRequest, std::string> decode_signal_request(std::span<const std::uint8_t> bytes) {
  return decode_bounded<livekit::SignalRequest>(bytes, "signal request");
}

core::Expected<livekit::SignalResponse, std::string> decode_signal_response(std::span<const std::uint8_t> bytes) {
  return decode_bounded<livekit::SignalResponse>(bytes, "signal response");
}

core::Expected<livekit::DataPacket, std::string> decode_data_packet(std::span<const std::uint8_t> bytes) {
  return decode_bounded<livekit::DataPacket>(bytes, "data packet");
}

std::string encode(const google::protobuf::MessageLite& message) { return message.SerializeAsString(); }

} // namespace vorn::livekit_room
