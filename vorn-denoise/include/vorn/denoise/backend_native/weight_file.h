#pragma once

// Reader of the denoise network's weight file: the magic "VEXILOR1", a
// little-endian u32 header length, a JSON header listing the tensors, then the
// raw tensor bytes. The whole file is read from memory; each tensor gets its
// own copy of its bytes, so nothing refers into the buffer afterwards.
//
// Everything here is a pure function of its arguments: any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::denoise {

enum class TensorDtype { F32, U8 };

// Quantization of a weight matrix of n rows by k columns, stored as codes of
// `bits` bits with one scale per `block` consecutive weights of a row.
struct QuantParams {
  std::uint8_t bits = 0;
  std::uint64_t block = 0;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
};

struct WeightTensor {
  std::string name;
  TensorDtype dtype = TensorDtype::F32;
  std::vector<std::int64_t> dims;
  std::vector<std::uint8_t> data;
  std::optional<QuantParams> quant;
  std::optional<std::int64_t> stride;

  // The values as floats: "{name}: not a float32 tensor", "{name}: {len}
  // bytes for {count} floats", or "{name}: element count overflows" when the
  // product of the dimensions does not fit 64 bits.
  [[nodiscard]] core::Expected<std::vector<float>, std::string> to_f32_vec() const;
  // A copy of the bytes: "{name}: not a uint8 tensor", "{name}: {len} bytes
  // for {count} elements", or "{name}: element count overflows".
  [[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> to_u8_vec() const;
};

using TensorTable = std::map<std::string, WeightTensor>;

// The tensors of a weight file in header order, or the first fault found.
[[nodiscard]] core::Expected<std::vector<WeightTensor>, std::string> read_weight_file(
    std::span<const std::uint8_t> file);

// Moves the tensors into a table by name; a repeated name keeps the later one.
[[nodiscard]] TensorTable build_tensor_table(std::vector<WeightTensor> tensors);

} // namespace vorn::denoise
