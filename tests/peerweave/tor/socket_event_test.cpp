// TorSocketEvent texts: compact, `type` first, and a hand-written packet
// array that reads back byte for byte.

#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/tor/socket_event.h"

namespace vorn::peerweave {
namespace {

TEST(TorSocketEvent, RecordsAreCompactWithTypeFirst) {
  DeviceKey key{};
  key[0] = 0xab;
  key[31] = 0x01;
  const std::string id(32, 'e');
  EXPECT_EQ(tor_ready_event(id, key), R"({"type":"ready","socketId":")" + id + R"(","remoteTlsDeviceKey":"ab)" +
                                          std::string(60, '0') + "01\"}");
  EXPECT_EQ(tor_close_event(id), R"({"type":"close","socketId":")" + id + "\"}");
  EXPECT_EQ(tor_packet_event(id, std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255}),
            R"({"type":"packet","socketId":")" + id + R"(","packet":[0,9,10,99,100,255]})");
  EXPECT_EQ(tor_private_call_ready_event("g\"1"), R"({"type":"privatecallready","generation":"g\"1"})");
}

TEST(TorSocketEvent, ALargestPacketReadsBackByteForByte) {
  std::vector<std::uint8_t> packet(262'220);
  std::mt19937 random(7);
  for (auto& byte : packet) byte = static_cast<std::uint8_t>(random());
  const auto text = tor_packet_event("s", packet);
  const auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed["packet"].size(), packet.size());
  EXPECT_EQ(parsed["packet"].get<std::vector<std::uint8_t>>(), packet);
  EXPECT_EQ(text.find(' '), std::string::npos);
}

} // namespace
} // namespace vorn::peerweave
