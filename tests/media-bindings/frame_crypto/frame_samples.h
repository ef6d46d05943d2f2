#pragma once

// Frames shaped like what the kit's encoders emit, and small byte, provider
// and cryptor helpers shared by the frame-crypto tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/media_bindings/frame_cryptor.h"
#include "vorn/media_bindings/key_provider.h"

namespace vorn::media_bindings::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string to_hex(const Bytes& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Payload bytes without start-code patterns, as an encoder's escaped output is.
inline Bytes payload(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(1 + random() % 255);
  return out;
}

inline Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct SampleFrame {
  std::string name;
  FrameCodec codec;
  Bytes data;
  std::size_t clear_bytes;
};

inline std::vector<SampleFrame> sample_frames() {
  const Bytes h264_key_prefix = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0x00, 0x03, 0x01,
                                 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                                 0, 0, 1, 0x65, 0x88, 0x84};
  const Bytes h264_delta_prefix = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
  return {
      {"opus", FrameCodec::opus, concat({0x78}, payload(120, 1)), 1},
      {"vp8_key", FrameCodec::vp8, concat({0x50, 0x2f, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0x68, 0x01},
                                          payload(2000, 2)), 10},
      {"vp8_delta", FrameCodec::vp8, concat({0x31, 0x0a, 0x00}, payload(600, 3)), 3},
      {"h264_key", FrameCodec::h264, concat(h264_key_prefix, payload(3000, 4)),
       26},
      {"h264_delta", FrameCodec::h264, concat(h264_delta_prefix, payload(900, 5)), 6},
  };
}

inline std::shared_ptr<KeyProvider> make_provider(KeyProviderOptions options) {
  auto provider = KeyProvider::create(std::move(options));
  EXPECT_TRUE(provider.has_value());
  return provider.has_value() ? std::move(provider).value() : nullptr;
}

inline std::unique_ptr<FrameCryptor> make_cryptor(std::shared_ptr<KeyProvider> provider,
                                                  CryptorDirection direction,
                                                  std::string identity = "alice",
                                                  std::uint8_t key_index = 0) {
  FrameCryptorConfig config;
  config.direction = direction;
  config.participant_identity = std::move(identity);
  config.key_index = key_index;
  auto cryptor = FrameCryptor::create(std::move(provider), std::move(config));
  EXPECT_TRUE(cryptor.has_value());
  return cryptor.has_value() ? std::move(cryptor).value() : nullptr;
}

} // namespace vorn::media_bindings::testing
