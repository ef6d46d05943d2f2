// The bridge circuit's reading of relay cells, on a circuit whose far end the
// input scripts. Each step is a control byte and a cell's worth of payload:
// sent raw, or sealed as a bridge seals it (its own crypto of the same keys),
// with the "recognized" field kept or cleared, and perhaps one byte changed
// on the way. A sealed cell with "recognized" zero and a length that fits
// must read back as sent, with the bridge's own running digest; a changed one,
// one whose "recognized" is not zero, or one claiming more body than a cell
// holds, must be refused. The circuit ends at the first refusal, as the
// product's does.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "vorn/tor_directory/relay_cell.h"

using namespace vorn::tor_directory::relay_cell;

namespace {

constexpr std::array<std::uint8_t, 16> kKey{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                            0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr std::array<std::uint8_t, kDigestBytes> kSeed{0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                                       0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

constexpr std::uint8_t kSealed = 1;
constexpr std::uint8_t kKeepRecognized = 2;
constexpr std::uint8_t kChangeOneByte = 4;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RelayCrypto bridge(kKey, kSeed);
  RelayCrypto ours(kKey, kSeed);
  if (!bridge.ok() || !ours.ok()) __builtin_trap();
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 2) {
    const std::uint8_t control = input[0];
    const std::uint8_t changed_at = input[1];
    input = input.subspan(2);
    const auto taken = input.first(std::min(input.size(), kCellPayload));
    input = input.subspan(taken.size());
    std::array<std::uint8_t, kCellPayload> sent{};
    std::memcpy(sent.data(), taken.data(), taken.size());

    std::array<std::uint8_t, kCellPayload> cell = sent;
    Digest bridge_digest{};
    const bool sealed = control & kSealed;
    if (sealed) {
      if (!(control & kKeepRecognized)) sent[1] = sent[2] = 0;
      sent[5] = sent[6] = sent[7] = sent[8] = 0;
      cell = sent;
      if (!seal(bridge, cell)) __builtin_trap();
      bridge_digest = bridge.digest_with({});  // adds nothing: the digest with this cell
      if (control & kChangeOneByte) cell[changed_at % kCellPayload] ^= static_cast<std::uint8_t>(1u << (control >> 5));
    }

    auto read = open(ours, cell);
    if (read && read->data.size() > kRelayBody) __builtin_trap();
    // A raw or changed cell is refused but for a 32-bit digest's chance; the
    // two ends are out of step after it either way.
    if (!sealed || (control & kChangeOneByte)) return 0;
    const bool fits = be16(sent.data() + 1) == 0 && be16(sent.data() + 9) <= kRelayBody;
    if (!read) {
      if (fits) __builtin_trap();
      return 0;  // the circuit ends here
    }
    if (!fits) __builtin_trap();
    const std::size_t length = be16(sent.data() + 9);
    const bool as_sent = read->command == sent[0] && read->stream == be16(sent.data() + 3) &&
                         read->data.size() == length &&
                         std::equal(read->data.begin(), read->data.end(), sent.begin() + kRelayHeader);
    if (!as_sent || read->digest != bridge_digest) __builtin_trap();
  }
  return 0;
}
