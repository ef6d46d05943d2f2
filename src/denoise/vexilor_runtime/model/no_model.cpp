// A build without a model to seal carries none: every load answers "not a
// sealed Vexilor model" and the microphone pump stays on the WebRTC
// suppressor.

#include <cstdint>
#include <span>

#include "denoise/vexilor_runtime/runtime.h"

namespace vorn::vexilor {

std::span<const std::uint8_t> builtin_sealed_model() { return {}; }

} // namespace vorn::vexilor
