#pragma once

// Dense layers of the denoise network: y = bias + x * W for an input of k
// values and n outputs, with the weight either as floats ([k, n], MatMul
// form) or as block-quantized 4- or 8-bit codes with one scale per row and
// block (MatMulNBits form). The quantized product runs on an int8 kernel
// (AVX-512 VNNI or AVX2/FMA, the same bits) when the processor has AVX2 and
// FMA, else on a float kernel.
//
// A Linear and its KernelScratch are used by one thread at a time (the
// engine's). Applying a layer never allocates: the kernels check the scratch
// lengths and answer false instead of growing them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/denoise/backend_native/kernels.h"
#include "vorn/denoise/backend_native/weight_file.h"

namespace vorn::denoise {

inline constexpr std::size_t kInt8Block = 32;

struct NBitsWeights {
  std::uint8_t bits = 0;           // 4 or 8
  std::size_t block = 0;           // inputs per block, a multiple of 16
  std::size_t blocks_per_row = 0;  // ceil(k / block)
  std::size_t block_bytes = 0;     // block / 2 for 4 bits, block for 8 bits
  std::vector<std::uint8_t> codes;  // row o, block j at (o * blocks_per_row + j) * block_bytes
  std::vector<float> scales;        // row o, block j at o * blocks_per_row + j
  std::vector<float> block_sums;    // scale times the sum of (code - offset) of the block
  // The sum of (code - offset) of each block itself, from which the AVX-512
  // VNNI product forms block_sums as it goes (the same single rounding) and
  // so reads 2 bytes per block where block_sums takes 4. A weight without it
  // runs the AVX2 product.
  std::vector<std::int16_t> code_sums;
  // The int8 product's own copy (AVX2 and AVX-512 VNNI builds) of 8-bit
  // weights in blocks of 32, laid out once at load so that each pass of four
  // rows reads one stream: per group of eight blocks the four rows' scales,
  // their code sums, then the eight blocks of the four rows side by side, codes as signed bytes; then
  // the blocks after the last group. Only full passes of four rows are in
  // it. It counts only while `pass_layout_of` is `codes.data()`, so a copy
  // of the weights reads the rows as they are; whoever changes the codes in
  // place lays them out again (lay_out_int8_passes). It costs about as much
  // memory as the codes, scales and code sums together.
  std::vector<std::uint8_t> pass_layout;
  const std::uint8_t* pass_layout_of = nullptr;
};

struct FloatWeights {
  std::vector<float> data;  // input i to output o at i * n + o
};

using LinearWeights = std::variant<FloatWeights, NBitsWeights>;

// Work buffers of the quantized kernels, sized once by the network build.
struct KernelScratch {
  std::vector<float> padded_input;
  std::vector<float> block_values;
  std::vector<float> even_inputs;
  std::vector<float> odd_inputs;
  std::vector<std::uint8_t> activation_codes;
  std::vector<float> activation_scales;
  std::vector<std::int32_t> activation_zero_points;
  std::vector<std::int32_t> activation_offsets;  // AVX-512 VNNI: 8 lanes per block

  // Zero-filled buffers for layers with up to `capacity` padded inputs.
  [[nodiscard]] static KernelScratch make(std::size_t capacity);
};

struct Linear {
  LinearWeights weights;
  std::vector<float> bias;
  std::size_t k = 0;
  std::size_t n = 0;

  // Builds the layer from weight `w` (or its quantized companions `w`_nbits
  // and `w`_nbits_scales, which win when present) and bias `b`.
  [[nodiscard]] static core::Expected<Linear, std::string> load(const TensorTable& tensors,
                                                                const std::string& w,
                                                                const std::string& b);

  // y = bias + x * W. False when x is not k long or y not n long (y then
  // untouched), or when a scratch buffer is too short (y then holds the bias).
  [[nodiscard]] bool apply(std::span<const float> x, std::span<float> y,
                           KernelScratch& scratch) const;
};

// Adds x * W of a quantized weight to y (which holds the bias), in float. Its
// baseline and AVX2 builds give identical results; `build` picks one.
[[nodiscard]] bool matvec_nbits_f32(const NBitsWeights& w, std::span<const float> x,
                                    std::span<float> y, KernelScratch& scratch,
                                    KernelBuild build = KernelBuild::automatic);

// The same with the inputs quantized per block of 32 to 7-bit codes and exact
// integer products; only for block 32 on a processor with AVX2 and FMA
// (other blocks go to matvec_nbits_f32). Runs its AVX-512 VNNI build where
// the processor has it, else its AVX2 build; the two give identical results.
[[nodiscard]] bool matvec_nbits_int8(const NBitsWeights& w, std::span<const float> x,
                                     std::span<float> y, KernelScratch& scratch);

// Quantizes each whole block of 32 values to codes 0..127 with a scale and a
// zero point: value ~ (code - zero point) * scale. The baseline and AVX2
// builds give identical results; `build` picks one.
void quantize_blocks_q7(std::span<const float> values, std::span<std::uint8_t> codes,
                        std::span<float> scales, std::span<std::int32_t> zero_points,
                        KernelBuild build = KernelBuild::automatic);

// sum(code - 2^(bits - 1)) per block (at most 4096 in magnitude for blocks of
// up to 32 bytes; wider blocks, which the int8 product never takes, give an
// empty vector).
// Fills w.pass_layout (see NBitsWeights) from w's codes, scales and code
// sums and ties it to w's codes; for 8-bit weights in blocks of 32 only,
// otherwise the layout is left empty. Linear::load does it where the int8
// product runs.
void lay_out_int8_passes(NBitsWeights& w);

[[nodiscard]] std::vector<std::int16_t> nbits_code_sums(std::uint8_t bits, std::size_t block_bytes,
                                                        std::span<const std::uint8_t> codes);

// scale * sum(code - 2^(bits - 1)) per block.
[[nodiscard]] std::vector<float> nbits_block_sums(std::uint8_t bits, std::size_t block_bytes,
                                                  std::span<const std::uint8_t> codes,
                                                  std::span<const float> scales);

} // namespace vorn::denoise
