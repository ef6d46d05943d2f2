#include "vorn/denoise/backend_native/linear.h"

#include <algorithm>
#include <cmath>

#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/matvec_nbits_f32_simd.h"
#include "matvec_int8.h"

// The float kernel's AVX2 build must not fuse a * b + c where the baseline
// rounds twice, or the two builds would give different results.
#pragma GCC optimize("fp-contract=off")

namespace vorn::denoise {
namespace {

constexpr std::size_t kLanes = 8;
constexpr std::uint64_t kBlockGranule = 16;

std::string missing(const std::string& name) {
  return "initializer " + name +
         " missing: not a MatMul-form export (export.py --precision nbits8 | nbits4)";
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

core::Expected<Linear, std::string> load_nbits(const TensorTable& tensors, const std::string& q,
                                               std::vector<float> bias) {
  const WeightTensor& codes_tensor = tensors.at(q);
  if (!codes_tensor.quant) return core::unexpected(q + ": no MatMulNBits node reads it");
  const QuantParams& quant = *codes_tensor.quant;
  if ((quant.bits != 4 && quant.bits != 8) || quant.block == 0 || quant.block % kBlockGranule != 0) {
    return core::unexpected(q + ": bits " + std::to_string(quant.bits) + " block " +
                            std::to_string(quant.block) + " unsupported");
  }
  const auto& dims = codes_tensor.dims;
  if (dims.size() != 3) return core::unexpected(q + ": expected 3 dims");
  const std::uint64_t blocks = quant.k / quant.block + (quant.k % quant.block != 0 ? 1 : 0);
  const std::uint64_t block_bytes = quant.bits == 4 ? quant.block / 2 : quant.block;
  auto matches = [](std::int64_t d, std::uint64_t want) {
    return d >= 0 && static_cast<std::uint64_t>(d) == want;
  };
  if (!matches(dims[0], quant.n) || !matches(dims[1], blocks) || !matches(dims[2], block_bytes) ||
      quant.n != bias.size()) {
    return core::unexpected(q + ": dims " + dims_text(dims) + " do not match K " +
                            std::to_string(quant.k) + " N " + std::to_string(quant.n) + " block " +
                            std::to_string(quant.block) + " bits " + std::to_string(quant.bits));
  }
  auto codes = codes_tensor.to_u8_vec();
  if (!codes) return core::unexpected(codes.error());
  const std::string scales_name = q + "_scales";
  const auto scales_it = tensors.find(scales_name);
  if (scales_it == tensors.end()) return core::unexpected(missing(scales_name));
  auto scales = scales_it->second.to_f32_vec();
  if (!scales) return core::unexpected(scales.error());
  // blocks * n cannot overflow: both bound the code tensor, checked above.
  const std::uint64_t scale_count = blocks * bias.size();
  if (scales->size() != scale_count) {
    return core::unexpected(q + ": " + std::to_string(scales->size()) + " scales for " +
                            std::to_string(scale_count) + " blocks");
  }
  NBitsWeights w;
  w.bits = quant.bits;
  w.block = quant.block;
  w.blocks_per_row = blocks;
  w.block_bytes = block_bytes;
  w.block_sums = nbits_block_sums(w.bits, w.block_bytes, *codes, *scales);
  w.code_sums = nbits_code_sums(w.bits, w.block_bytes, *codes);
  w.codes = std::move(*codes);
  w.scales = std::move(*scales);
  // Where the int8 product runs (AVX2 or AVX-512 VNNI), it streams its own layout.
  if (w.bits == 8 && w.block == kInt8Block && has_avx2_fma()) lay_out_int8_passes(w);
  Linear linear;
  linear.k = quant.k;
  linear.n = bias.size();
  linear.bias = std::move(bias);
  linear.weights = std::move(w);
  return linear;
}

core::Expected<Linear, std::string> load_float(const TensorTable& tensors, const std::string& w,
                                               std::vector<float> bias) {
  const auto it = tensors.find(w);
  if (it == tensors.end()) return core::unexpected(missing(w));
  const WeightTensor& tensor = it->second;
  if (tensor.dims.size() != 2 || tensor.dims[0] < 0 || tensor.dims[1] < 0) {
    return core::unexpected(tensor.name + ": expected 2 dims, got " + dims_text(tensor.dims));
  }
  if (static_cast<std::uint64_t>(tensor.dims[1]) != bias.size()) {
    return core::unexpected(w + ": bias " + std::to_string(bias.size()) + " for " +
                            std::to_string(tensor.dims[1]) + " outputs");
  }
  auto data = tensor.to_f32_vec();
  if (!data) return core::unexpected(data.error());
  Linear linear;
  linear.k = static_cast<std::size_t>(tensor.dims[0]);
  linear.n = bias.size();
  linear.bias = std::move(bias);
  linear.weights = FloatWeights{std::move(*data)};
  return linear;
}

// The float kernel's arithmetic, shared by the baseline and the AVX2 build so
// both give identical results (no contraction into fused multiply-adds).
[[gnu::always_inline]] inline bool nbits_f32_body(const NBitsWeights& w, std::span<const float> x,
                                                  std::span<float> y, KernelScratch& s) {
  const std::size_t padded = w.blocks_per_row * w.block;
  if (s.padded_input.size() < padded || s.block_values.size() < w.blocks_per_row) return false;
  const std::size_t copied = std::min(x.size(), padded);
  std::copy_n(x.begin(), copied, s.padded_input.begin());
  std::fill(s.padded_input.begin() + static_cast<std::ptrdiff_t>(copied),
            s.padded_input.begin() + static_cast<std::ptrdiff_t>(padded), 0.0f);
  for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < w.block; ++i) sum += s.padded_input[j * w.block + i];
    s.block_values[j] = sum;
  }
  const float offset = w.bits == 4 ? 8.0f : 128.0f;
  if (w.bits == 4) {
    if (s.even_inputs.size() < padded / 2 || s.odd_inputs.size() < padded / 2) return false;
    for (std::size_t m = 0; m < padded / 2; ++m) {
      s.even_inputs[m] = s.padded_input[2 * m];
      s.odd_inputs[m] = s.padded_input[2 * m + 1];
    }
  }
  const std::size_t row_bytes = w.blocks_per_row * w.block_bytes;
  if (row_bytes == 0 || w.blocks_per_row == 0) return true;
  const std::size_t rows =
      std::min({w.codes.size() / row_bytes, y.size(), w.scales.size() / w.blocks_per_row});
  for (std::size_t o = 0; o < rows; ++o) {
    float acc = y[o];
    for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
      const std::uint8_t* codes = w.codes.data() + (o * w.blocks_per_row + j) * w.block_bytes;
      float lanes[kLanes] = {};
      for (std::size_t g = 0; g < w.block_bytes; g += kLanes) {
        // A block whose byte count is not a multiple of the lanes ends in a
        // short group: its missing lanes add nothing (and nothing past the
        // block is read).
        for (std::size_t p = 0; p < kLanes && g + p < w.block_bytes; ++p) {
          const std::uint8_t c = codes[g + p];
          if (w.bits == 8) {
            lanes[p] += s.padded_input[j * w.block + g + p] * static_cast<float>(c);
          } else {
            const std::size_t m = j * w.block_bytes + g + p;
            const float pair = s.odd_inputs[m] * static_cast<float>(c >> 4) +
                               s.even_inputs[m] * static_cast<float>(c & 0x0F);
            lanes[p] += pair;
          }
        }
      }
      float dot = lanes[0];
      for (std::size_t p = 1; p < kLanes; ++p) dot += lanes[p];
      acc = acc + (dot - s.block_values[j] * offset) * w.scales[o * w.blocks_per_row + j];
    }
    y[o] = acc;
  }
  return true;
}

bool nbits_f32_baseline(const NBitsWeights& w, std::span<const float> x, std::span<float> y,
                        KernelScratch& s) {
  return nbits_f32_body(w, x, y, s);
}

[[gnu::target("avx2,fma")]] bool nbits_f32_avx2(const NBitsWeights& w, std::span<const float> x,
                                                std::span<float> y, KernelScratch& s) {
  return nbits_f32_body(w, x, y, s);
}

float round_half_away(float v) { return std::trunc(v + std::copysign(0.49999997f, v)); }

} // namespace

KernelScratch KernelScratch::make(std::size_t capacity) {
  KernelScratch s;
  s.padded_input.assign(capacity, 0.0f);
  s.block_values.assign(capacity / 16, 0.0f);
  s.even_inputs.assign(capacity / 2, 0.0f);
  s.odd_inputs.assign(capacity / 2, 0.0f);
  s.activation_codes.assign(capacity, 0);
  s.activation_scales.assign(capacity / 16, 0.0f);
  s.activation_zero_points.assign(capacity / 16, 0);
  s.activation_offsets.assign(capacity / 4, 0);
  return s;
}

core::Expected<Linear, std::string> Linear::load(const TensorTable& tensors, const std::string& w,
                                                 const std::string& b) {
  const auto bias_it = tensors.find(b);
  if (bias_it == tensors.end()) return core::unexpected(missing(b));
  auto bias = bias_it->second.to_f32_vec();
  if (!bias) return core::unexpected(bias.error());
  // Outputs are counted by the bias; a layer without any would leave the
  // kernels a zero to divide by.
  if (bias->empty()) return core::unexpected(w + ": a dense layer with no outputs");
  const std::string q = w + "_nbits";
  if (tensors.contains(q)) return load_nbits(tensors, q, std::move(*bias));
  return load_float(tensors, w, std::move(*bias));
}

bool Linear::apply(std::span<const float> x, std::span<float> y, KernelScratch& scratch) const {
  if (x.size() != k || y.size() != n) return false;
  std::copy(bias.begin(), bias.end(), y.begin());
  if (const auto* nbits = std::get_if<NBitsWeights>(&weights)) {
    return has_avx2_fma() ? matvec_nbits_int8(*nbits, x, y, scratch)
                          : matvec_nbits_f32(*nbits, x, y, scratch);
  }
  const auto& data = std::get<FloatWeights>(weights).data;
  if (n == 0) return true;  // nothing to compute for a layer without outputs
  const std::size_t rows = std::min(data.size() / n, k);
  for (std::size_t i = 0; i < rows; ++i) {
    const float xi = x[i];
    const float* row = data.data() + i * n;
    for (std::size_t o = 0; o < n; ++o) y[o] = y[o] + row[o] * xi;
  }
  return true;
}

bool matvec_nbits_f32(const NBitsWeights& w, std::span<const float> x, std::span<float> y,
                      KernelScratch& scratch, KernelBuild build) {
  return matvec_nbits_f32_simd(w, x, y, scratch, build);
}

bool matvec_nbits_f32_scalar(const NBitsWeights& w, std::span<const float> x, std::span<float> y,
                             KernelScratch& scratch, KernelBuild build) {
  const bool avx2 = build != KernelBuild::baseline && has_avx2_fma();
  return avx2 ? nbits_f32_avx2(w, x, y, scratch) : nbits_f32_baseline(w, x, y, scratch);
}

bool matvec_nbits_int8(const NBitsWeights& w, std::span<const float> x, std::span<float> y,
                       KernelScratch& scratch) {
  if (w.block != kInt8Block || !has_avx2_fma()) return matvec_nbits_f32(w, x, y, scratch);
  const bool vnni = has_avx512_vnni() && w.code_sums.size() == w.block_sums.size();
  return vnni ? matvec_nbits_int8_vnni(w, x, y, scratch) : matvec_nbits_int8_avx2(w, x, y, scratch);
}

void quantize_blocks_q7(std::span<const float> values, std::span<std::uint8_t> codes,
                        std::span<float> scales, std::span<std::int32_t> zero_points,
                        KernelBuild build) {
  if (build != KernelBuild::baseline && has_avx2_fma()) {
    quantize_blocks_q7_avx2(values, codes, scales, zero_points);
    return;
  }
  constexpr float kMaxCode = 127.0f;
  const std::size_t blocks = std::min({values.size() / kInt8Block, codes.size() / kInt8Block,
                                       scales.size(), zero_points.size()});
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* v = values.data() + b * kInt8Block;
    std::uint8_t* c = codes.data() + b * kInt8Block;
    float mx = -3.4028235e38f;
    float mn = 3.4028235e38f;
    for (std::size_t i = 0; i < kInt8Block; ++i) {
      if (v[i] > mx) mx = v[i];
      if (v[i] < mn) mn = v[i];
    }
    const float lo = std::min(mn, 0.0f);
    const float hi = std::max(mx, 0.0f);
    const float scale = (hi - lo) / kMaxCode;
    if (!(std::isfinite(scale) && scale > 0.0f)) {
      scales[b] = 1.0f;
      zero_points[b] = 0;
      std::fill_n(c, kInt8Block, std::uint8_t{0});
      continue;
    }
    const float zero = std::clamp(round_half_away(-lo / scale), 0.0f, kMaxCode);
    scales[b] = scale;
    zero_points[b] = static_cast<std::int32_t>(zero);
    for (std::size_t i = 0; i < kInt8Block; ++i) {
      const float code = round_half_away(v[i] / scale) + zero;
      c[i] = std::isnan(code) ? 0 : static_cast<std::uint8_t>(std::clamp(code, 0.0f, kMaxCode));
    }
  }
}

std::vector<std::int16_t> nbits_code_sums(std::uint8_t bits, std::size_t block_bytes,
                                          std::span<const std::uint8_t> codes) {
  if (block_bytes == 0 || block_bytes > kInt8Block) return {};
  std::vector<std::int16_t> sums(codes.size() / block_bytes);
  for (std::size_t e = 0; e < sums.size(); ++e) {
    int total = 0;
    for (std::size_t i = 0; i < block_bytes; ++i) {
      const int byte = codes[e * block_bytes + i];
      total += bits == 8 ? byte - 128 : (byte & 0x0F) - 8 + (byte >> 4) - 8;
    }
    sums[e] = static_cast<std::int16_t>(total);
  }
  return sums;
}

std::vector<float> nbits_block_sums(std::uint8_t bits, std::size_t block_bytes,
                                    std::span<const std::uint8_t> codes,
                                    std::span<const float> scales) {
  if (block_bytes == 0) return {};
  const std::size_t entries = std::min(scales.size(), codes.size() / block_bytes);
  std::vector<float> sums(entries);
  for (std::size_t e = 0; e < entries; ++e) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < block_bytes; ++i) {
      const int byte = codes[e * block_bytes + i];
      total += bits == 8 ? byte - 128 : (byte & 0x0F) - 8 + (byte >> 4) - 8;
    }
    sums[e] = static_cast<float>(total) * scales[e];
  }
  return sums;
}

} // namespace vorn::denoise
