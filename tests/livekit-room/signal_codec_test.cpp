#include "vorn/livekit_room/signal_codec.h"

#include <gtest/gtest.h>

namespace vorn::livekit_room {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SignalCodec, RoundTripsAndSkipsUnknownFields) {
  livekit::SignalRequest request;
  request.mutable_update_metadata()->set_metadata("hello");
  std::string wire = encode(request);
  // Field 99, varint: a field of a newer protocol we do not know.
  wire += std::string("\x98\x06\x01", 3);
  auto decoded = decode_signal_request(bytes_of(wire));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->update_metadata().metadata(), "hello");
}

TEST(SignalCodec, RefusesTruncatedMalformedAndOversizedMessages) {
  livekit::SignalResponse response;
  response.mutable_join()->mutable_participant()->set_identity("ada");
  const std::string wire = encode(response);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", wire.substr(0, wire.size() - 2)},
      {"bad tag", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
      {"length past end", std::string("\x0a\x7f\x01", 3)},
      {"oversized", std::string(kMaxSignalMessageBytes + 1, '\0')},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(decode_signal_response(bytes_of(bytes))) << what;
  }
}

} // namespace
} // namespace vorn::livekit_room
