#pragma once

// The two forms of the frequency convolution behind `freq_conv_fast` (same
// arguments, same declines, same results bit for bit):
//
// - `freq_conv_simd`, the form `freq_conv_fast` runs: four output channels
//   and eight positions (eight and sixteen in the AVX-512 build, for
//   interiors of sixteen positions or more) are accumulated in registers
//   across all input channels instead of sweeping each tap through memory;
//   the edge positions are computed eight channels side by side. Every output value
//   still adds its terms in the order input channel, then tap 0, 1, 2,
//   skipping the taps that fall outside the input exactly where the sweeping
//   form skips them.
// - `freq_conv_sweep`, the sweeping form (each tap a multiply-add sweep over
//   the whole output row) that states the order of the arithmetic; the
//   register-blocked form is checked against it.
//
// Neither calls `freq_conv_fast`. Threading: none of its own; the caller's
// buffers, the caller's thread.

#include <span>

#include "vorn/denoise/backend_native/kernels.h"

namespace vorn::denoise {

[[nodiscard]] bool freq_conv_simd(const FreqConv& layer, std::span<const float> input,
                                  std::size_t bins, std::size_t out_bins, std::span<float> output,
                                  std::span<float> scratch,
                                  KernelBuild build = KernelBuild::automatic);

[[nodiscard]] bool freq_conv_sweep(const FreqConv& layer, std::span<const float> input,
                                   std::size_t bins, std::size_t out_bins,
                                   std::span<float> output, std::span<float> scratch,
                                   KernelBuild build = KernelBuild::automatic);

} // namespace vorn::denoise
