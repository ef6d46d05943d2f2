#pragma once

// A vectorised form of `matvec_nbits_f32` (same arguments, same checks, same
// results bit for bit): the eight byte-position lanes of each block are one
// 256-bit register in the AVX2 build and two 128-bit registers in the
// baseline SSE2 build, each lane adding its products in the same order as
// the scalar loop, without fused multiply-adds. Kept apart so the dispatch in
// `matvec_nbits_f32` can switch to it once it is reviewed.
//
// Threading: as `matvec_nbits_f32`, one thread per scratch.

#include <span>

#include "vorn/denoise/backend_native/linear.h"

namespace vorn::denoise {

[[nodiscard]] bool matvec_nbits_f32_simd(const NBitsWeights& w, std::span<const float> x,
                                         std::span<float> y, KernelScratch& scratch,
                                         KernelBuild build = KernelBuild::automatic);

} // namespace vorn::denoise
