#pragma once

// The sealed model container: how the Vexilor network (its JSON description
// and its weight file) travels inside the program, enciphered under a key the
// program derives at run time.
//
//   offset 0   "VORNSEAL"
//   offset 8   version, 1
//   offset 9   12-byte nonce
//   offset 21  ChaCha20 (RFC 8439) of the payload, key-stream position 0 at
//              payload byte 0:
//                u32 LE d (1..65,536) | d bytes of description ("{...}", UTF-8)
//                u32 LE w (8 or more) | w bytes of weight file ("VEXILOR1"...)
//
// The size is exactly d + w + 29. There is no authentication tag: a container
// sealed with another key deciphers to noise, which the structural checks
// refuse as damaged.
//
// The key is built into the program (seed material and a mask), so sealing
// hides the model from a casual look at the binary; it does not protect it
// from anyone who reads this code or the program. The format is kept as it is
// for the containers already sealed.
//
// The sealing tool (tools/vorn-seal), the full opener and the description-only
// opener all derive the key through `derive_model_key` here, so the three can
// never disagree.
//
// Pure functions of their input: any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::vexilor {

inline constexpr std::string_view kNotSealedText = "not a sealed Vexilor model";
inline constexpr std::string_view kUnknownVersionText = "sealed Vexilor model has an unknown version";
inline constexpr std::string_view kDamagedText = "sealed Vexilor model is damaged or was sealed with another key";

inline constexpr std::string_view kSealMagic = "VORNSEAL";
inline constexpr std::uint8_t kSealVersion = 1;
inline constexpr std::size_t kSealHeaderSize = 21;     // magic, version, nonce
inline constexpr std::size_t kSealFixedSize = 29;      // header and the two length fields
inline constexpr std::uint32_t kMaxDescriptionLength = 65'536;
inline constexpr std::uint32_t kMinWeightsLength = 8;
inline constexpr std::string_view kWeightMagic = "VEXILOR1";
// The model name when the description names none that can be used.
inline constexpr std::string_view kDefaultModelName = "vorn-ns";

using SealNonce = std::array<std::uint8_t, 12>;

// A ChaCha20 key that wipes itself when it goes.
class CipherKey {
 public:
  explicit CipherKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  ~CipherKey();
  // A moved-from key is wiped.
  CipherKey(CipherKey&& other) noexcept;
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;
  CipherKey& operator=(CipherKey&&) = delete;

  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

// XORs `data` in place with the ChaCha20 key stream of `key` and `nonce`,
// starting at the block `counter` (RFC 8439: 20 rounds, 32-bit counter).
// False only when the cipher library fails.
[[nodiscard]] bool chacha20_xor(const CipherKey& key, std::uint32_t counter, const SealNonce& nonce,
                                std::span<std::uint8_t> data);

// The one key every sealed model of this program is sealed with.
[[nodiscard]] CipherKey derive_model_key();

// A container holding `description` and `weights`, sealed with `nonce`.
// Refuses what no opener would accept: an empty or oversized description, one
// that is not UTF-8 or does not start with "{", and a weight file shorter than
// 8 bytes or without the "VEXILOR1" magic.
[[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> seal_model(
    std::string_view description, std::span<const std::uint8_t> weights, const SealNonce& nonce);

// The result of the full opener: the caller's buffer, deciphered from offset
// 21 on. The views point into that buffer.
struct OpenedModel {
  std::span<std::uint8_t> buffer;
  std::size_t description_length = 0;

  // Bytes [25, 25 + d).
  [[nodiscard]] std::string_view description() const;
  // Bytes [29 + d, size).
  [[nodiscard]] std::span<const std::uint8_t> weights() const;
};

// Deciphers `buffer` in place and checks the payload. Fails with one of the
// three texts above; when the payload was deciphered and found malformed,
// every deciphered byte is overwritten with zeros first. On success the
// caller owns the deciphered bytes and must wipe them (`wipe_deciphered`).
[[nodiscard]] core::Expected<OpenedModel, std::string> open_sealed_model(std::span<std::uint8_t> buffer);

// Overwrites everything from offset 21 on with zeros (no-op on a shorter buffer).
void wipe_deciphered(std::span<std::uint8_t> buffer);

// Deciphers only the description into a new text; `container` is not changed.
// Checks the header, the description length and UTF-8, not the first byte,
// the weights or the total size.
[[nodiscard]] core::Expected<std::string, std::string> open_sealed_description(
    std::span<const std::uint8_t> container);

// The description's `name` member when it is a non-empty string of ASCII
// letters, digits, "-" and "_"; none otherwise (or when the description
// cannot be opened).
[[nodiscard]] std::optional<std::string> sealed_model_name(std::span<const std::uint8_t> container);

} // namespace vorn::vexilor
