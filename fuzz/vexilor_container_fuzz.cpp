// The sealed Vexilor model container. The input's first byte chooses whether
// the rest is a container as it is, or a plain payload that is first sealed
// with the program's key under a fixed header, so that the payload checks
// behind the cipher are reached too.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "denoise/vexilor_runtime/seal/sealed_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vx = vorn::vexilor;
  if (size == 0) return 0;
  std::vector<std::uint8_t> container;
  if (data[0] % 2 == 0) {
    container.assign(data + 1, data + size);
  } else {
    const vx::SealNonce nonce{};
    container.assign(vx::kSealMagic.begin(), vx::kSealMagic.end());
    container.push_back(vx::kSealVersion);
    container.insert(container.end(), nonce.begin(), nonce.end());
    std::vector<std::uint8_t> payload(data + 1, data + size);
    if (!vx::chacha20_xor(vx::derive_model_key(), 0, nonce, payload)) return 0;
    container.insert(container.end(), payload.begin(), payload.end());
  }
  (void)vx::open_sealed_description(container);
  (void)vx::sealed_model_name(container);
  const std::vector<std::uint8_t> original = container;
  auto opened = vx::open_sealed_model(container);
  if (opened) {
    // The views stay inside the buffer and cover it to its end.
    if (opened->description().size() + opened->weights().size() + vx::kSealFixedSize != container.size()) {
      __builtin_trap();
    }
    vx::wipe_deciphered(container);
  }
  // A refused container that was deciphered is all zeros past the header.
  if (!opened && container != original) {
    for (std::size_t i = vx::kSealHeaderSize; i < container.size(); ++i) {
      if (container[i] != 0) __builtin_trap();
    }
  }
  return 0;
}
