#pragma once

// Processor features the network kernels choose by. Detected once per process
// and cached; any thread may ask.

namespace vorn::denoise {

// True when the processor has AVX2 and FMA and the operating system saves the
// AVX register state.
[[nodiscard]] bool has_avx2_fma();

} // namespace vorn::denoise
