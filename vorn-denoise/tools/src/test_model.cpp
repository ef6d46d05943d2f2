#include "vorn/denoise_tools/test_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace vorn::denoise::test {
namespace {

constexpr char kMagic[] = "VEXILOR1";
constexpr std::uint64_t kErbBands = 32;
constexpr std::uint64_t kAuxInputs = 34;
constexpr std::uint64_t kDeepFilterValues = 10;  // 5 taps, real and imaginary

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

std::int64_t dim(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Block-quantizes a [k, n] float matrix into the N-bit pair: codes
// [n, blocks, block_bytes] and scales [n, blocks], one scale per output row
// and block of inputs, codes offset by 2^(bits-1); filler inputs code zero.
void quantize(const std::string& name, std::uint64_t k, std::uint64_t n,
              const std::vector<float>& weights, std::uint32_t bits, std::uint64_t block,
              std::vector<TensorSpec>& out) {
  const std::uint64_t blocks = ceil_div(k, block);
  const std::uint64_t block_bytes = bits == 4 ? block / 2 : block;
  const int offset = 1 << (bits - 1);
  const int largest = offset - 1;
  std::vector<std::uint8_t> codes(n * blocks * block_bytes, 0);
  std::vector<float> scales(n * blocks, 0.0f);
  std::vector<int> row(block);
  for (std::uint64_t o = 0; o < n; ++o) {
    for (std::uint64_t j = 0; j < blocks; ++j) {
      const std::uint64_t first = j * block;
      const std::uint64_t count = std::min(block, k - first);
      float amax = 0.0f;
      for (std::uint64_t i = 0; i < count; ++i) amax = std::max(amax, std::fabs(weights[(first + i) * n + o]));
      const float scale = amax > 0.0f ? amax / static_cast<float>(largest) : 1.0f;
      scales[o * blocks + j] = scale;
      for (std::uint64_t i = 0; i < block; ++i) {
        int q = 0;
        if (i < count) {
          q = static_cast<int>(std::lround(weights[(first + i) * n + o] / scale));
          q = std::clamp(q, -offset, largest);
        }
        row[i] = q + offset;
      }
      std::uint8_t* dst = codes.data() + (o * blocks + j) * block_bytes;
      for (std::uint64_t b = 0; b < block_bytes; ++b) {
        dst[b] = bits == 4 ? static_cast<std::uint8_t>(row[2 * b] | (row[2 * b + 1] << 4))
                           : static_cast<std::uint8_t>(row[b]);
      }
    }
  }
  const std::string q = name + "_nbits";
  out.push_back({q, {dim(n), dim(blocks), dim(block_bytes)}, {}, 0, std::move(codes),
                 TensorQuant{bits, block, k, n}});
  out.push_back({q + "_scales", {dim(n), dim(blocks)}, std::move(scales)});
}

class Builder {
 public:
  explicit Builder(const TestModelOptions& options) : options_(options), rng_(options.seed) {}

  std::vector<float> draw(std::size_t count, float scale = 1.0f) {
    std::vector<float> values(count);
    for (auto& v : values) v = dist_(rng_) * scale;
    return values;
  }
  void tensor(std::string name, std::vector<std::int64_t> dims, std::int64_t stride = 0) {
    std::size_t count = 1;
    for (auto d : dims) count *= static_cast<std::size_t>(d);
    tensors.push_back({std::move(name), std::move(dims), draw(count), stride});
  }
  // A dense layer in MatMul form: weight [k, n] (or its N-bit pair), bias [n].
  void dense(const std::string& weight, const std::string& bias, std::uint64_t k, std::uint64_t n) {
    // sqrt(3 / k) * U(-0.5, 0.5) * 2 has the variance 1 / k.
    const float scale = options_.fan_in_scaled ? 2.0f * std::sqrt(3.0f / static_cast<float>(k)) : 1.0f;
    std::vector<float> values = draw(k * n, scale);
    if (options_.precision == WeightPrecision::f32) {
      tensors.push_back({weight, {dim(k), dim(n)}, std::move(values)});
    } else {
      const std::uint32_t bits = options_.precision == WeightPrecision::nbits4 ? 4 : 8;
      quantize(weight, k, n, values, bits, options_.block, tensors);
    }
    tensors.push_back({bias, {dim(n)}, draw(n, options_.fan_in_scaled ? 0.1f : 1.0f)});
  }
  void linear(const std::string& stem, std::uint64_t k, std::uint64_t n) {
    dense("w_" + stem, "b_" + stem, k, n);
  }
  void conv(const std::string& stem, std::uint64_t cout, std::uint64_t cin, std::int64_t stride) {
    const auto c = dim(cout);
    tensor("w_" + stem, {c, dim(cin), 3}, stride);
    tensor("b_" + stem, {c});
    tensor("a_" + stem, {c});
  }

  std::vector<TensorSpec> tensors;

 private:
  const TestModelOptions& options_;
  std::mt19937 rng_;
  std::uniform_real_distribution<float> dist_{-0.5f, 0.5f};
};

std::uint64_t erb_positions() { return ceil_div(ceil_div(kErbBands, 1), 2); }
std::uint64_t df_positions(std::uint64_t df_bins) { return ceil_div(ceil_div(df_bins, 1), 2); }

std::uint64_t fuse_inputs(const TestModelOptions& o) {
  return erb_positions() * o.channels + df_positions(o.df_bins) * o.channels + o.aux;
}

} // namespace

std::vector<std::uint8_t> raw_weight_file(const std::string& header,
                                          const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 8);
  put_u32(out, static_cast<std::uint32_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> encode_weight_file(const std::vector<TensorSpec>& tensors) {
  nlohmann::json entries = nlohmann::json::array();
  std::vector<std::uint8_t> data;
  for (const auto& t : tensors) {
    const std::size_t nbytes = t.bytes ? t.bytes->size() : 4 * t.values.size();
    nlohmann::json entry = {{"name", t.name},       {"dtype", t.bytes ? "u8" : "f32"},
                            {"dims", t.dims},       {"offset", data.size()},
                            {"nbytes", nbytes}};
    if (t.stride != 0) entry["stride"] = t.stride;
    if (t.quant) {
      entry["bits"] = t.quant->bits;
      entry["block"] = t.quant->block;
      entry["k"] = t.quant->k;
      entry["n"] = t.quant->n;
    }
    entries.push_back(entry);
    if (t.bytes) {
      data.insert(data.end(), t.bytes->begin(), t.bytes->end());
    } else {
      for (float v : t.values) put_u32(data, std::bit_cast<std::uint32_t>(v));
    }
  }
  return raw_weight_file(nlohmann::json{{"tensors", entries}}.dump(), data);
}

TestModelOptions builtin_size_options(std::uint32_t seed) {
  return {.df_bins = 96,
          .hidden = 512,
          .lookahead = 2,
          .seed = seed,
          .channels = 64,
          .aux = 32,
          .head = 256,
          .gru_layers = 3,
          .precision = WeightPrecision::nbits8,
          .block = 32,
          .fan_in_scaled = true};
}

std::uint64_t dense_weight_count(const TestModelOptions& o) {
  std::uint64_t count = kAuxInputs * o.aux + fuse_inputs(o) * o.hidden;
  count += o.gru_layers * 2 * o.hidden * 3 * o.hidden;
  count += o.hidden + o.hidden * o.head + o.head * kErbBands;
  count += o.hidden * o.head + o.head * kDeepFilterValues * o.df_bins;
  if (o.low_bins > 0 && o.low_taps > 0) count += o.hidden * 2 * o.low_bins * o.low_taps;
  return count;
}

TestModel make_test_model(const TestModelOptions& o) {
  Builder b(o);
  b.conv("erbc0", o.channels, 1, 1);
  b.conv("erbc1", o.channels, o.channels, 2);
  b.conv("dfc0", o.channels, 2, 1);
  b.conv("dfc1", o.channels, o.channels, 2);
  b.linear("aux", kAuxInputs, o.aux);
  b.tensor("a_aux", {dim(o.aux)});
  b.linear("fuse", fuse_inputs(o), o.hidden);
  for (std::uint64_t i = 0; i < o.gru_layers; ++i) {
    const std::string index = std::to_string(i);
    b.dense("wih" + index, "bih" + index, o.hidden, 3 * o.hidden);
    b.dense("whh" + index, "bhh" + index, o.hidden, 3 * o.hidden);
  }
  b.linear("lsnr", o.hidden, 1);
  b.linear("erb0", o.hidden, o.head);
  b.tensor("a_erb1", {dim(o.head)});
  b.linear("erb2", o.head, kErbBands);
  b.linear("df0", o.hidden, o.head);
  b.tensor("a_df1", {dim(o.head)});
  b.linear("df2", o.head, kDeepFilterValues * o.df_bins);
  if (o.low_bins > 0 && o.low_taps > 0) b.linear("dfl", o.hidden, 2 * o.low_bins * o.low_taps);

  TestModel model;
  model.sidecar = nlohmann::json{{"format", 1},
                                 {"name", "test-model"},
                                 {"lookahead_frames", o.lookahead},
                                 {"state_size", o.hidden * o.gru_layers},
                                 {"df_bins", o.df_bins},
                                 {"freq_path", false},
                                 {"aux_est", false},
                                 {"df_low_bins", o.low_bins},
                                 {"df_low_taps", o.low_taps}}
                      .dump();
  model.weights = encode_weight_file(b.tensors);
  model.tensors = std::move(b.tensors);
  return model;
}

bool write_test_model(const TestModel& model, const std::filesystem::path& directory,
                      const std::string& stem) {
  std::ofstream sidecar(directory / (stem + ".json"), std::ios::binary);
  sidecar << model.sidecar;
  std::ofstream weights(directory / (stem + ".vexilor"), std::ios::binary);
  weights.write(reinterpret_cast<const char*>(model.weights.data()),
                static_cast<std::streamsize>(model.weights.size()));
  sidecar.close();
  weights.close();
  return sidecar.good() && weights.good();
}

} // namespace vorn::denoise::test
