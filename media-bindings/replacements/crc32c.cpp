// Hardware CRC32C (the SSE 4.2 `crc32` instruction) for the kit's SCTP
// packets, chosen once per process by what the processor has.
//
// One `crc32` has a latency of three cycles but starts every cycle, so a
// single chain of them runs at a third of the unit's speed. Long inputs are
// taken in chunks of three equal streams checksummed side by side; the first
// two are then moved past the bytes after them by one carry-less multiply
// (PCLMULQDQ) each and folded in, which is what CRC's linearity allows.

#include "replacements/crc32c.h"

#include <cstring>

#include <nmmintrin.h>
#include <wmmintrin.h>

namespace {

// CRC32C's polynomial, bit-reflected.
constexpr uint32_t kPolynomial = 0x82F63B78;
// Bytes of each of the three streams in a chunk: a packet of the kit's
// 1,191-byte MTU is three chunks and a tail.
constexpr size_t kStream = 128;

// x^n mod P in the reflected form the instruction uses (bit 0 is x^31).
constexpr uint32_t x_power_mod(unsigned n) {
  uint32_t value = 0x80000000u;  // x^0
  for (unsigned i = 0; i < n; ++i) value = (value >> 1) ^ ((value & 1) ? kPolynomial : 0);
  return value;
}

// Moving a state past kStream bytes multiplies it by x^(8 * kStream). The
// carry-less product of two reflected words is one degree short of the
// polynomials' product, and `crc32` of a word multiplies by x^32 as it
// reduces, so the constant is x^(8 * kStream - 33).
constexpr uint32_t kShiftStream = x_power_mod(8 * kStream - 33);

__attribute__((target("sse4.2"))) uint64_t words(uint64_t state, const uint8_t* data, size_t count) {
  for (; count >= 8; count -= 8, data += 8) {
    uint64_t word;
    std::memcpy(&word, data, sizeof word);
    state = _mm_crc32_u64(state, word);
  }
  for (; count > 0; --count) state = _mm_crc32_u8(static_cast<uint32_t>(state), *data++);
  return state;
}

__attribute__((target("sse4.2,pclmul"))) uint64_t shift_stream(uint64_t state) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(state)),
                                               _mm_cvtsi32_si128(static_cast<int>(kShiftStream)), 0);
  return _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(product)));
}

__attribute__((target("sse4.2,pclmul"))) uint32_t extend_sse42(uint32_t crc, const uint8_t* data, size_t count) {
  uint64_t state = ~crc;
  for (; count >= 3 * kStream; count -= 3 * kStream, data += 3 * kStream) {
    uint64_t a = state, b = 0, c = 0;
    for (size_t at = 0; at < kStream; at += 8) {
      uint64_t wa, wb, wc;
      std::memcpy(&wa, data + at, 8);
      std::memcpy(&wb, data + kStream + at, 8);
      std::memcpy(&wc, data + 2 * kStream + at, 8);
      a = _mm_crc32_u64(a, wa);
      b = _mm_crc32_u64(b, wb);
      c = _mm_crc32_u64(c, wc);
    }
    state = shift_stream(shift_stream(a) ^ b) ^ c;
  }
  return ~static_cast<uint32_t>(words(state, data, count));
}

using ExtendFunction = uint32_t (*)(uint32_t, const uint8_t*, size_t);

ExtendFunction chosen_extend() {
  __builtin_cpu_init();
  const bool hardware = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  return hardware ? extend_sse42 : crc32c::ExtendPortable;
}

} // namespace

namespace crc32c {

uint32_t Extend(uint32_t crc, const uint8_t* data, size_t count) {
  static const ExtendFunction extend = chosen_extend();
  return extend(crc, data, count);
}

} // namespace crc32c

extern "C" uint32_t crc32c_extend(uint32_t crc, const uint8_t* data, size_t count) {
  return crc32c::Extend(crc, data, count);
}

extern "C" uint32_t crc32c_value(const uint8_t* data, size_t count) {
  return crc32c::Extend(0, data, count);
}
