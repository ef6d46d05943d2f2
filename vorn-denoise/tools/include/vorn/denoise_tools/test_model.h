#pragma once

// Writes denoise models with random weights for tests, tools and benchmarks:
// a weight file and its sidecar in the shapes the network build accepts (two
// ERB and two DF encoder convolutions, a stack of frame GRU layers, no
// frequency path, an optional low band). Dense layers are written in float
// form or block-quantized to 4 or 8 bits. Everything stays in memory;
// `write_test_model` also puts both files on disk for tools that want paths.
//
// Two sizes matter: the tiny default (a few thousand float weights, fast
// enough for every unit test) and `builtin_size_options()`, the size of the
// model the application ships (about 7 M 8-bit weights), for benchmarks.
// Nothing here downloads anything.
//
// Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::denoise::test {

// The quantization group of an N-bit weight tensor.
struct TensorQuant {
  std::uint32_t bits = 8;
  std::uint64_t block = 32;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
};

// One tensor of a weight file being assembled: float values, or raw bytes
// (dtype "u8") when `bytes` is set.
struct TensorSpec {
  std::string name;
  std::vector<std::int64_t> dims;
  std::vector<float> values;
  std::int64_t stride = 0;  // written when non-zero
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<TensorQuant> quant;
};

// magic + header length + header + data for the tensors laid end to end.
[[nodiscard]] std::vector<std::uint8_t> encode_weight_file(const std::vector<TensorSpec>& tensors);

// magic + header length + the given header text + the given data bytes.
[[nodiscard]] std::vector<std::uint8_t> raw_weight_file(const std::string& header,
                                                        const std::vector<std::uint8_t>& data = {});

enum class WeightPrecision : std::uint8_t { f32, nbits8, nbits4 };

struct TestModelOptions {
  std::uint64_t df_bins = 8;
  std::uint64_t hidden = 8;
  std::uint64_t lookahead = 2;
  std::uint64_t low_bins = 0;
  std::uint64_t low_taps = 0;
  std::uint32_t seed = 1;
  std::uint64_t channels = 4;    // output channels of every encoder convolution
  std::uint64_t aux = 4;         // outputs of the aux projection
  std::uint64_t head = 8;        // width of the first layer of the gain and filter heads
  std::uint64_t gru_layers = 1;
  WeightPrecision precision = WeightPrecision::f32;
  std::uint64_t block = 32;      // inputs per scale of the N-bit form
  // Scale each dense weight by sqrt(3 / k) so that activations keep their
  // size through wide layers; off, weights are uniform in -0.5..0.5.
  bool fan_in_scaled = false;
};

// The size of the shipped model: D = 96, 64 encoder channels, H = 512 with
// three GRU layers, heads of 256, look-ahead 2, 8-bit blocks of 32.
[[nodiscard]] TestModelOptions builtin_size_options(std::uint32_t seed = 1);

struct TestModel {
  std::string sidecar;
  std::vector<std::uint8_t> weights;
  std::vector<TensorSpec> tensors;
};

[[nodiscard]] TestModel make_test_model(const TestModelOptions& options = {});

// Number of weights of the dense layers (the matrices, not biases or slopes).
[[nodiscard]] std::uint64_t dense_weight_count(const TestModelOptions& options);

// Writes `<stem>.json` and `<stem>.vexilor` into `directory`; false when a
// file cannot be written completely.
bool write_test_model(const TestModel& model, const std::filesystem::path& directory,
                      const std::string& stem);

} // namespace vorn::denoise::test
