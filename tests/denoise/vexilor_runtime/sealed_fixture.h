#pragma once

// Containers for the tests: built by hand from a plain payload (so that
// malformed ones can be made too) or sealed from a generated model.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/vexilor_runtime/seal/sealed_model.h"
#include "vorn/denoise_tools/test_model.h"

namespace vorn::vexilor::testing {

inline constexpr SealNonce kTestNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// d | description | w | weights, with the lengths as given.
inline std::vector<std::uint8_t> plain_payload(std::string_view description, std::string_view weights,
                                               std::uint32_t d, std::uint32_t w) {
  std::vector<std::uint8_t> out;
  put_u32(out, d);
  out.insert(out.end(), description.begin(), description.end());
  put_u32(out, w);
  out.insert(out.end(), weights.begin(), weights.end());
  return out;
}

inline std::vector<std::uint8_t> plain_payload(std::string_view description, std::string_view weights) {
  return plain_payload(description, weights, static_cast<std::uint32_t>(description.size()),
                       static_cast<std::uint32_t>(weights.size()));
}

// The header, then the payload enciphered with the program's key.
inline std::vector<std::uint8_t> enciphered(const std::vector<std::uint8_t>& payload, std::uint8_t version = 1) {
  std::vector<std::uint8_t> out(kSealMagic.begin(), kSealMagic.end());
  out.push_back(version);
  out.insert(out.end(), kTestNonce.begin(), kTestNonce.end());
  std::vector<std::uint8_t> body = payload;
  EXPECT_TRUE(chacha20_xor(derive_model_key(), 0, kTestNonce, body));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<std::uint8_t> sealed_test_model(const denoise::test::TestModelOptions& options = {}) {
  const auto model = denoise::test::make_test_model(options);
  auto sealed = seal_model(model.sidecar, model.weights, kTestNonce);
  EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error());
  return sealed ? std::move(sealed).value() : std::vector<std::uint8_t>{};
}

} // namespace vorn::vexilor::testing
