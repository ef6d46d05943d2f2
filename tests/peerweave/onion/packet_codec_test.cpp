// The hand-written packet codec: round trips, the exact text of the encoder,
// and what the decoders refuse.

#include "peerweave/tor/packet_codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/tor/packet_frame.h"

namespace vorn::peerweave {
namespace {

TEST(PacketCodec, EncodesCompactlyAndDecodesItsOwnOutput) {
  std::string out = "x";
  core::append_byte_array_json(out, std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
  EXPECT_EQ(out, "x[0,9,10,99,100,255]");
  std::vector<std::uint8_t> all(kOnionSocketMaxPacket);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  std::string text;
  core::append_byte_array_json(text, all);
  EXPECT_EQ(nlohmann::json::parse(text).get<std::vector<std::uint8_t>>(), all);
  EXPECT_EQ(decode_packet_array(text, kOnionSocketMaxPacket), all);
  EXPECT_EQ(packet_from_argument(nlohmann::json::parse(text), kOnionSocketMaxPacket), all);
  std::string empty;
  core::append_byte_array_json(empty, {});
  EXPECT_EQ(empty, "[]");
}

TEST(PacketCodec, TextDecoderAcceptsBlanksAndRefusesEverythingElse) {
  EXPECT_EQ(decode_packet_array(" [ 1 ,2,\n3 ] ", 8), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(decode_packet_array("[]", 8), std::vector<std::uint8_t>{});
  for (const char* bad : {"", "[", "]", "[1,]", "[,1]", "[256]", "[-1]", "[1.0]", "[1e2]", "[01]", "[0x1]",
                          "[\"1\"]", "[null]", "[1 2]", "[1]x", "{}", "[1000]", "[1,2,3,4,5,6,7,8,9]"}) {
    EXPECT_FALSE(decode_packet_array(bad, 8).has_value()) << bad;
  }
}

TEST(PacketCodec, ArgumentDecoderRefusesWhatIsNotABytePacket) {
  EXPECT_EQ(packet_from_argument(nlohmann::json::array({0, 255}), 2), (std::vector<std::uint8_t>{0, 255}));
  for (const auto& bad : {nlohmann::json::array({256}), nlohmann::json::array({-1}), nlohmann::json::array({1.5}),
                          nlohmann::json::array({"1"}), nlohmann::json::array({1, 2, 3}), nlohmann::json::object(),
                          nlohmann::json(7)}) {
    EXPECT_FALSE(packet_from_argument(bad, 2).has_value()) << bad.dump();
  }
}

} // namespace
} // namespace vorn::peerweave
