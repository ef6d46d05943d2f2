#pragma once

// Writes small denoise models for tests: a weight file and its sidecar with
// random float weights in the shapes the network build accepts (two ERB and
// two DF encoder convolutions, one frame GRU layer, no frequency path, an
// optional low band). Everything stays in memory; `write_test_model` also puts
// both files on disk for tools that want paths.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::denoise::test {

// One tensor of a weight file being assembled.
struct TensorSpec {
  std::string name;
  std::vector<std::int64_t> dims;
  std::vector<float> values;
  std::int64_t stride = 0;  // written when non-zero
};

// magic + header length + header + data for float tensors laid end to end.
[[nodiscard]] std::vector<std::uint8_t> encode_weight_file(const std::vector<TensorSpec>& tensors);

// magic + header length + the given header text + the given data bytes.
[[nodiscard]] std::vector<std::uint8_t> raw_weight_file(const std::string& header,
                                                        const std::vector<std::uint8_t>& data = {});

struct TestModelOptions {
  std::uint64_t df_bins = 8;
  std::uint64_t hidden = 8;
  std::uint64_t lookahead = 2;
  std::uint64_t low_bins = 0;
  std::uint64_t low_taps = 0;
  std::uint32_t seed = 1;
};

struct TestModel {
  std::string sidecar;
  std::vector<std::uint8_t> weights;
  std::vector<TensorSpec> tensors;
};

[[nodiscard]] TestModel make_test_model(const TestModelOptions& options = {});

// Writes `<stem>.json` and `<stem>.vexilor` into `directory`.
void write_test_model(const TestModel& model, const std::filesystem::path& directory,
                      const std::string& stem);

} // namespace vorn::denoise::test
