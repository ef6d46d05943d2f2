#pragma once

// Hashing shared by the asset packer (which lays out the maps at build time)
// and the run-time lookup: the two sides must agree bit for bit, so both use
// these inline functions and nothing else.
//
// A map of N slots is described by a 64-bit hash key and ceil(N / 5)
// displacement pairs. A key hashes with SipHash-1-3 (128-bit output, keyed
// with (0, hash key)) into three 32-bit values; the pair chosen by the first
// gives the slot from the other two. The slot's stored key must then be
// compared with the key sought: the map cannot tell absent keys by itself.
//
// Thread-safety: pure functions, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::perfect_hash {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// Both halves of a 128-bit SipHash result: `low` is the first eight output
// bytes read little-endian, `high` the next eight.
struct Hash128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

struct KeyHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

// Number of entries that share one displacement pair on average.
inline constexpr std::size_t kEntriesPerDisplacement = 5;

[[nodiscard]] constexpr std::size_t displacement_count(std::size_t slots) {
  return (slots + kEntriesPerDisplacement - 1) / kEntriesPerDisplacement;
}

namespace detail {

[[nodiscard]] constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

} // namespace detail

namespace detail {

// The key's state (with 0xee in v1 for the 128-bit output) after C-round
// compression of every word of `data` and the closing length word.
template <int C>
[[nodiscard]] constexpr SipState sip_absorb(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data,
                                            bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;

  const std::size_t len = data.size();
  const std::size_t whole = len - (len % 8);
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  };
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
    compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = whole; i < len; ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  }
  compress(last);
  return s;
}

} // namespace detail

// SipHash with C compression and D finalisation rounds and 128-bit output.
// Instantiated as 1-3 for the maps; 2-4 exists so that the published test
// vectors can check the core.
template <int C, int D>
[[nodiscard]] constexpr Hash128 siphash_128(std::uint64_t k0, std::uint64_t k1,
                                            std::span<const std::uint8_t> data) {
  auto s = detail::sip_absorb<C>(k0, k1, data, true);
  Hash128 out;
  s.v2 ^= 0xee;
  for (int i = 0; i < D; ++i) s.round();
  out.low = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < D; ++i) s.round();
  out.high = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

// The same with 64-bit output, for hash tables keyed with a secret.
template <int C, int D>
[[nodiscard]] constexpr std::uint64_t siphash_64(std::uint64_t k0, std::uint64_t k1,
                                                 std::span<const std::uint8_t> data) {
  auto s = detail::sip_absorb<C>(k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

[[nodiscard]] inline KeyHashes hash_key(std::uint64_t map_key, std::string_view key) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const Hash128 h = siphash_128<1, 3>(0, map_key, {bytes, key.size()});
  return KeyHashes{static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                   static_cast<std::uint32_t>(h.high)};
}

// The slot a key lands in for one displacement pair; the sums and the product
// wrap at 32 bits on purpose.
[[nodiscard]] constexpr std::uint32_t displaced_slot(const KeyHashes& h, Displacement d,
                                                     std::size_t slots) {
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;
  return static_cast<std::uint32_t>(mixed % slots);
}

// The only slot that can hold `key`, or slots (out of range) when the map is
// empty.
[[nodiscard]] inline std::size_t slot_of(std::uint64_t map_key,
                                         std::span<const Displacement> displacements,
                                         std::size_t slots, std::string_view key) {
  if (slots == 0 || displacements.empty()) return slots;
  const KeyHashes h = hash_key(map_key, key);
  return displaced_slot(h, displacements[h.g % displacements.size()], slots);
}

} // namespace vorn::perfect_hash
