#include "frame_layout.h"

#include <gtest/gtest.h>

#include "frame_samples.h"

namespace vorn::media_bindings::testing {
namespace {

// Escaping keeps start codes out of sealed bytes and undoes exactly.
TEST(FrameLayout, StartCodeEscapingRoundTripsAndLeavesNoStartCode) {
  std::vector<Bytes> inputs = {
      {}, {0}, {0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 3}, {0, 0, 0, 0, 0, 0},
      {0, 0, 2, 0, 0, 3, 0, 0}, {7, 0, 0, 4, 0, 0, 0, 1, 0, 0, 3, 3},
  };
  std::mt19937 random(5);
  for (int i = 0; i < 200; ++i) {
    Bytes data(1 + random() % 64);
    for (auto& b : data) b = static_cast<std::uint8_t>(random() % 4);  // dense in zeros
    inputs.push_back(std::move(data));
  }
  for (const auto& input : inputs) {
    Bytes escaped;
    detail::escape_start_codes(input, escaped);
    for (std::size_t i = 0; i + 2 < escaped.size(); ++i) {
      const bool start_code = escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2;
      ASSERT_FALSE(start_code) << to_hex(input) << " -> " << to_hex(escaped);
    }
    Bytes restored;
    detail::unescape_start_codes(escaped, restored);
    EXPECT_EQ(restored, input) << to_hex(input) << " -> " << to_hex(escaped);
  }
}

TEST(FrameLayout, ClearHeaderLengths) {
  struct Case {
    std::string name;
    FrameCodec codec;
    Bytes frame;
    std::optional<std::size_t> length;
  };
  const std::vector<Case> cases = {
      {"opus", FrameCodec::opus, {0x78, 1, 2}, 1},
      {"vp8 key frame", FrameCodec::vp8, Bytes(12, 0x10), 10},
      {"vp8 delta frame", FrameCodec::vp8, Bytes(12, 0x11), 3},
      {"vp8 key frame cut short", FrameCodec::vp8, Bytes(9, 0x10), std::nullopt},
      {"h264 idr after sps and pps", FrameCodec::h264,
       {0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x68, 9, 0, 0, 1, 0x65, 0x88, 5, 5}, 16},
      {"h264 non-idr", FrameCodec::h264, {0, 0, 1, 0x41, 0x9a, 5}, 5},
      {"h264 leading bytes", FrameCodec::h264, {9, 9, 0, 0, 1, 0x41, 0x9a, 5}, 7},
      {"h264 parameter sets only", FrameCodec::h264, {0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x68, 9},
       std::nullopt},
      {"h264 no start code", FrameCodec::h264, {0x41, 0x9a, 5}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::clear_header_length(c.codec, c.frame), c.length) << c.name;
  }
}

} // namespace
} // namespace vorn::media_bindings::testing
