#pragma once

// SHA3-256 (FIPS 202) that can hash a prefix, hand out that state, and go on:
// a consensus's signed part and its whole text share one pass.
//
// Thread-safety: one thread at a time per object; copies are independent.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vorn::tor_directory {

using Sha3Digest = std::array<std::uint8_t, 32>;

class Sha3_256 {
 public:
  Sha3_256();
  Sha3_256(const Sha3_256& other);
  Sha3_256& operator=(const Sha3_256& other);
  Sha3_256(Sha3_256&&) noexcept = default;
  Sha3_256& operator=(Sha3_256&&) noexcept = default;
  ~Sha3_256();

  void update(std::string_view bytes);
  // The digest of everything so far; the object may keep being updated.
  [[nodiscard]] Sha3Digest digest() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

[[nodiscard]] Sha3Digest sha3_256(std::string_view bytes);

} // namespace vorn::tor_directory
