#include "test_model.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace vorn::denoise::test {
namespace {

constexpr char kMagic[] = "VEXILOR1";
constexpr std::uint64_t kErbBands = 32;
constexpr std::uint64_t kAuxInputs = 34;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

class Builder {
 public:
  explicit Builder(std::uint32_t seed) : rng_(seed) {}

  void tensor(std::string name, std::vector<std::int64_t> dims, std::int64_t stride = 0) {
    std::size_t count = 1;
    for (auto d : dims) count *= static_cast<std::size_t>(d);
    std::vector<float> values(count);
    for (auto& v : values) v = dist_(rng_);
    tensors.push_back({std::move(name), std::move(dims), std::move(values), stride});
  }
  // A dense layer in MatMul form: weight [k, n], bias [n].
  void linear(const std::string& stem, std::uint64_t k, std::uint64_t n) {
    tensor("w_" + stem, {static_cast<std::int64_t>(k), static_cast<std::int64_t>(n)});
    tensor("b_" + stem, {static_cast<std::int64_t>(n)});
  }
  void conv(const std::string& stem, std::uint64_t cout, std::uint64_t cin, std::int64_t stride) {
    const auto c = static_cast<std::int64_t>(cout);
    tensor("w_" + stem, {c, static_cast<std::int64_t>(cin), 3}, stride);
    tensor("b_" + stem, {c});
    tensor("a_" + stem, {c});
  }

  std::vector<TensorSpec> tensors;

 private:
  std::mt19937 rng_;
  std::uniform_real_distribution<float> dist_{-0.5f, 0.5f};
};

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
    nlohmann::json entry = {{"name", t.name},       {"dtype", "f32"},
                            {"dims", t.dims},       {"offset", data.size()},
                            {"nbytes", 4 * t.values.size()}};
    if (t.stride != 0) entry["stride"] = t.stride;
    entries.push_back(entry);
    for (float v : t.values) put_u32(data, std::bit_cast<std::uint32_t>(v));
  }
  return raw_weight_file(nlohmann::json{{"tensors", entries}}.dump(), data);
}

TestModel make_test_model(const TestModelOptions& o) {
  constexpr std::uint64_t kChannels = 4;
  constexpr std::uint64_t kAux = 4;
  constexpr std::uint64_t kHead = 8;
  Builder b(o.seed);
  b.conv("erbc0", kChannels, 1, 1);
  b.conv("erbc1", kChannels, kChannels, 2);
  b.conv("dfc0", kChannels, 2, 1);
  b.conv("dfc1", kChannels, kChannels, 2);
  const std::uint64_t erb_positions = ceil_div(ceil_div(kErbBands, 1), 2);
  const std::uint64_t df_positions = ceil_div(ceil_div(o.df_bins, 1), 2);
  b.linear("aux", kAuxInputs, kAux);
  b.tensor("a_aux", {static_cast<std::int64_t>(kAux)});
  b.linear("fuse", erb_positions * kChannels + df_positions * kChannels + kAux, o.hidden);
  const auto h = static_cast<std::int64_t>(o.hidden);
  b.tensor("wih0", {h, 3 * h});
  b.tensor("bih0", {3 * h});
  b.tensor("whh0", {h, 3 * h});
  b.tensor("bhh0", {3 * h});
  b.linear("lsnr", o.hidden, 1);
  b.linear("erb0", o.hidden, kHead);
  b.tensor("a_erb1", {static_cast<std::int64_t>(kHead)});
  b.linear("erb2", kHead, kErbBands);
  b.linear("df0", o.hidden, kHead);
  b.tensor("a_df1", {static_cast<std::int64_t>(kHead)});
  b.linear("df2", kHead, 10 * o.df_bins);
  if (o.low_bins > 0 && o.low_taps > 0) b.linear("dfl", o.hidden, 2 * o.low_bins * o.low_taps);

  TestModel model;
  model.sidecar = nlohmann::json{{"format", 1},
                                 {"name", "test-model"},
                                 {"lookahead_frames", o.lookahead},
                                 {"state_size", o.hidden},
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

void write_test_model(const TestModel& model, const std::filesystem::path& directory,
                      const std::string& stem) {
  std::ofstream(directory / (stem + ".json"), std::ios::binary) << model.sidecar;
  std::ofstream weights(directory / (stem + ".vexilor"), std::ios::binary);
  weights.write(reinterpret_cast<const char*>(model.weights.data()),
                static_cast<std::streamsize>(model.weights.size()));
}

} // namespace vorn::denoise::test
