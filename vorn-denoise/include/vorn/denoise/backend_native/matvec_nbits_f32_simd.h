#pragma once

// The two forms of the quantized float kernel behind `matvec_nbits_f32`
// (same arguments, same checks, same results bit for bit):
//
// - `matvec_nbits_f32_simd`, the form `matvec_nbits_f32` runs: the eight
//   byte-position lanes of each block are one 256-bit register in the AVX2
//   build and two 128-bit registers in the baseline SSE2 build, each lane
//   adding its products in the same order as the plain loop, without fused
//   multiply-adds. Blocks whose byte count is not a multiple of eight (never
//   produced by `Linear::load`) go to the plain loop.
// - `matvec_nbits_f32_scalar`, the plain loop that states the order of the
//   arithmetic; the vectorised form is checked against it.
//
// Neither calls `matvec_nbits_f32`. Threading: one thread per scratch.

#include <span>

#include "vorn/denoise/backend_native/linear.h"

namespace vorn::denoise {

[[nodiscard]] bool matvec_nbits_f32_simd(const NBitsWeights& w, std::span<const float> x,
                                         std::span<float> y, KernelScratch& scratch,
                                         KernelBuild build = KernelBuild::automatic);

[[nodiscard]] bool matvec_nbits_f32_scalar(const NBitsWeights& w, std::span<const float> x,
                                           std::span<float> y, KernelScratch& scratch,
                                           KernelBuild build = KernelBuild::automatic);

} // namespace vorn::denoise
