// The network kernels and one whole network against ONNX Runtime, an
// independent inference engine. The reference outputs were computed once by
// make_onnx_fixtures.py and committed; this test reads only those files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/kernels.h"
#include "vorn/denoise/backend_native/linear.h"
#include "vorn/denoise/backend_native/network.h"

namespace vorn::denoise {
namespace {

// Float results of a different summation order agree to a few ulps of the
// largest value; 1e-5 of it leaves room for that and nothing more.
constexpr float kRelative = 1e-5f;
// A convolution sums at most 3 x cin products per value and an activation is
// one short formula: their only difference from the reference is a few
// roundings.
constexpr float kSingleOp = 1e-6f;

struct FixtureTensor {
  std::vector<std::size_t> dims;
  std::vector<float> f32;
  std::vector<std::uint8_t> u8;
};

std::string fixture_path(const std::string& file) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/denoise/onnx/fixtures/" + file;
}

std::vector<std::uint8_t> read_bytes(const std::string& file) {
  std::ifstream in(fixture_path(file), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + fixture_path(file));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records of: u32 name length, name, u8 dtype (0 f32, 1 u8), u32 rank, dims, data.
std::map<std::string, FixtureTensor> read_tensors(const std::string& file) {
  const std::vector<std::uint8_t> bytes = read_bytes(file);
  std::size_t at = 0;
  const auto take = [&](void* into, std::size_t count) {
    if (bytes.size() - at < count) throw std::runtime_error("truncated fixture " + file);
    std::memcpy(into, bytes.data() + at, count);
    at += count;
  };
  const auto u32 = [&] {
    std::uint32_t v = 0;
    take(&v, sizeof v);
    return v;
  };
  std::map<std::string, FixtureTensor> tensors;
  while (at < bytes.size()) {
    std::string name(u32(), '\0');
    take(name.data(), name.size());
    std::uint8_t dtype = 0;
    take(&dtype, 1);
    FixtureTensor t;
    std::size_t count = 1;
    for (std::uint32_t rank = u32(); rank > 0; --rank) {
      t.dims.push_back(u32());
      count *= t.dims.back();
    }
    if (dtype == 0) {
      t.f32.resize(count);
      take(t.f32.data(), count * sizeof(float));
    } else {
      t.u8.resize(count);
      take(t.u8.data(), count);
    }
    tensors.emplace(std::move(name), std::move(t));
  }
  return tensors;
}

std::span<const float> row(const FixtureTensor& t, std::size_t r) {
  const std::size_t width = t.f32.size() / t.dims.at(0);
  return std::span<const float>(t.f32).subspan(r * width, width);
}

// |actual - expected| within `relative` of the largest expected magnitude.
::testing::AssertionResult close_to(std::span<const float> actual, std::span<const float> expected,
                                    float relative = kRelative) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "length " << actual.size() << " vs " << expected.size();
  }
  float largest = 0.0f;
  for (float e : expected) largest = std::max(largest, std::fabs(e));
  const float allowed = relative * std::max(largest, 1e-6f);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!(std::fabs(actual[i] - expected[i]) <= allowed)) {
      return ::testing::AssertionFailure() << "at " << i << ": " << actual[i] << " vs reference "
                                           << expected[i] << " (allowed " << allowed << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(OnnxReference, FloatMatMulMatchesReference) {
  const auto t = read_tensors("matmul.tensors");
  Linear layer;
  layer.k = t.at("w").dims[0];
  layer.n = t.at("w").dims[1];
  layer.bias = t.at("b").f32;
  layer.weights = FloatWeights{t.at("w").f32};
  KernelScratch scratch = KernelScratch::make(64);
  for (std::size_t r = 0; r < t.at("x").dims[0]; ++r) {
    std::vector<float> y(layer.n);
    ASSERT_TRUE(layer.apply(row(t.at("x"), r), y, scratch));
    EXPECT_TRUE(close_to(y, row(t.at("y"), r))) << "row " << r;
  }
}

struct NBitsCase {
  std::uint8_t bits;
  std::size_t block, k, n;
};

std::string nbits_file(const NBitsCase& c) {
  return "nbits_" + std::to_string(c.bits) + "_" + std::to_string(c.block) + "_" +
         std::to_string(c.k) + "_" + std::to_string(c.n) + ".tensors";
}

// The layer as the weight file would carry it, loaded the way the network does.
Linear load_nbits_layer(const NBitsCase& c, const std::map<std::string, FixtureTensor>& t) {
  WeightTensor codes{"w_nbits", TensorDtype::U8, {}, t.at("codes").u8,
                     QuantParams{c.bits, c.block, c.k, c.n}, {}};
  for (auto d : t.at("codes").dims) codes.dims.push_back(static_cast<std::int64_t>(d));
  const auto floats = [](const std::string& name, const std::vector<float>& values) {
    WeightTensor w{name, TensorDtype::F32, {static_cast<std::int64_t>(values.size())}, {}, {}, {}};
    w.data.resize(values.size() * sizeof(float));
    std::memcpy(w.data.data(), values.data(), w.data.size());
    return w;
  };
  TensorTable table = build_tensor_table(
      {codes, floats("w_nbits_scales", t.at("scales").f32), floats("b", t.at("b").f32)});
  auto layer = Linear::load(table, "w", "b");
  if (!layer) throw std::runtime_error(layer.error());
  return std::move(*layer);
}

// How far the 7-bit quantization of the inputs may move one output: half a
// quantization step of each block times the block's absolute weights.
float int8_bound(const NBitsWeights& w, std::span<const float> x, std::size_t row) {
  float bound = 0.0f;
  for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
    float lo = 0.0f;
    float hi = 0.0f;
    for (std::size_t i = j * kInt8Block; i < std::min(x.size(), (j + 1) * kInt8Block); ++i) {
      lo = std::min(lo, x[i]);
      hi = std::max(hi, x[i]);
    }
    const float step = (hi - lo) / 127.0f;
    const std::uint8_t* codes = w.codes.data() + (row * w.blocks_per_row + j) * w.block_bytes;
    float weights = 0.0f;
    for (std::size_t b = 0; b < w.block_bytes; ++b) {
      const float low = std::fabs((codes[b] & 0x0F) - 8.0f);
      const float high = std::fabs((codes[b] >> 4) - 8.0f);
      weights += w.bits == 8 ? std::fabs(codes[b] - 128.0f) : low + high;
    }
    bound += 0.5f * step * weights * w.scales[row * w.blocks_per_row + j];
  }
  return bound;
}

TEST(OnnxReference, QuantizedMatMulMatchesReference) {
  const NBitsCase cases[] = {{4, 16, 70, 9}, {4, 32, 64, 12}, {4, 32, 70, 5}, {4, 64, 100, 5},
                             {8, 16, 40, 6}, {8, 32, 70, 9},  {8, 32, 96, 4}, {8, 64, 130, 7}};
  for (const NBitsCase& c : cases) {
    SCOPED_TRACE(nbits_file(c));
    const auto t = read_tensors(nbits_file(c));
    const Linear layer = load_nbits_layer(c, t);
    const auto& w = std::get<NBitsWeights>(layer.weights);
    KernelScratch scratch = KernelScratch::make(w.blocks_per_row * w.block);
    for (std::size_t r = 0; r < 3; ++r) {
      // The float kernel, both builds: the same bits, and the reference's values.
      std::vector<float> base(t.at("b").f32);
      std::vector<float> avx2(t.at("b").f32);
      ASSERT_TRUE(matvec_nbits_f32(w, row(t.at("x"), r), base, scratch, KernelBuild::baseline));
      ASSERT_TRUE(matvec_nbits_f32(w, row(t.at("x"), r), avx2, scratch, KernelBuild::avx2));
      EXPECT_TRUE(same_bits(base, avx2)) << "row " << r;
      EXPECT_TRUE(close_to(base, row(t.at("y"), r))) << "row " << r;

      // Through the layer (the int8 kernel where the processor runs it): on
      // inputs that the 7-bit quantizer represents exactly it is as close as
      // the float kernel.
      std::vector<float> y(c.n);
      ASSERT_TRUE(layer.apply(row(t.at("grid"), r), y, scratch));
      EXPECT_TRUE(close_to(y, row(t.at("y_grid"), r))) << "grid row " << r;

      // On arbitrary inputs the int8 kernel stays within its quantization error.
      if (c.block == kInt8Block) {
        std::vector<float> q(t.at("b").f32);
        ASSERT_TRUE(matvec_nbits_int8(w, row(t.at("x"), r), q, scratch));
        const auto ref = row(t.at("y"), r);
        for (std::size_t o = 0; o < c.n; ++o) {
          const float allowed = int8_bound(w, row(t.at("x"), r), o) + kRelative * std::fabs(ref[o]);
          EXPECT_LE(std::fabs(q[o] - ref[o]), allowed) << "row " << r << " output " << o;
        }
      }
    }
  }
}

// The int8 product's AVX-512 VNNI build against its AVX2 build on the
// block-32 fixtures: integer sums are exact and the float steps keep their
// order, so every output must carry the same bits.
TEST(OnnxReference, Int8ProductGivesTheSameBitsOnVnniAsOnAvx2) {
  if (!has_avx512_vnni()) GTEST_SKIP() << "processor without AVX-512 VNNI: nothing to compare";
  const NBitsCase cases[] = {{4, 32, 64, 12}, {4, 32, 70, 5}, {8, 32, 70, 9}, {8, 32, 96, 4}};
  for (const NBitsCase& c : cases) {
    SCOPED_TRACE(nbits_file(c));
    const auto t = read_tensors(nbits_file(c));
    const Linear layer = load_nbits_layer(c, t);
    const auto& w = std::get<NBitsWeights>(layer.weights);
    KernelScratch scratch = KernelScratch::make(w.blocks_per_row * w.block);
    for (const char* input : {"x", "grid"}) {
      for (std::size_t r = 0; r < t.at(input).dims[0]; ++r) {
        std::vector<float> avx2(t.at("b").f32);
        std::vector<float> vnni(t.at("b").f32);
        {
          const ScopedCpuFeatureOverride cap(CpuLevel::avx2);
          ASSERT_TRUE(matvec_nbits_int8(w, row(t.at(input), r), avx2, scratch));
        }
        {
          const ScopedCpuFeatureOverride cap(CpuLevel::avx512_vnni);
          ASSERT_TRUE(matvec_nbits_int8(w, row(t.at(input), r), vnni, scratch));
        }
        EXPECT_TRUE(same_bits(avx2, vnni)) << input << " row " << r;
      }
    }
  }
}

TEST(OnnxReference, BidirectionalGruMatchesReference) {
  for (const char* file : {"gru_6_5_4.tensors", "gru_1_3_2.tensors", "gru_9_7_3.tensors"}) {
    SCOPED_TRACE(file);
    const auto t = read_tensors(file);
    const std::size_t steps = t.at("x").dims[0];
    const std::size_t c = t.at("x").dims[1];
    const std::size_t h = t.at("r").dims[2];
    const std::size_t g = 3 * h;
    BiGru gru;
    gru.input_size = c;
    gru.hidden_size = h;
    gru.w = t.at("w").f32;
    gru.r = t.at("r").f32;
    gru.b = t.at("b").f32;
    gru.w_t.resize(gru.w.size());
    gru.r_t.resize(gru.r.size());
    for (std::size_t d = 0; d < 2; ++d) {
      for (std::size_t u = 0; u < g; ++u) {
        for (std::size_t j = 0; j < c; ++j) {
          gru.w_t[(d * c + j) * g + u] = gru.w[(d * g + u) * c + j];
        }
        for (std::size_t j = 0; j < h; ++j) {
          gru.r_t[(d * h + j) * g + u] = gru.r[(d * g + u) * h + j];
        }
      }
    }
    std::vector<float> state(h), gx(g), gh(g);
    std::vector<float> base(2 * steps * h), avx2(2 * steps * h);
    ASSERT_TRUE(bigru_fast(gru, t.at("x").f32, steps, base, state, gx, gh, KernelBuild::baseline));
    ASSERT_TRUE(bigru_fast(gru, t.at("x").f32, steps, avx2, state, gx, gh, KernelBuild::avx2));
    EXPECT_TRUE(same_bits(base, avx2));
    EXPECT_TRUE(close_to(base, t.at("y").f32));
  }
}

TEST(OnnxReference, ConvolutionWithPreluMatchesReference) {
  struct Case {
    std::size_t cin, cout, stride, bins;
  };
  // Odd bin counts at stride 2 and a single bin reach the zero-padded edges.
  const Case cases[] = {{1, 4, 1, 32}, {2, 3, 1, 9}, {4, 5, 2, 16},
                        {3, 2, 2, 9},  {2, 3, 2, 1}, {1, 2, 1, 1}};
  for (const Case& c : cases) {
    const std::string file = "conv_" + std::to_string(c.cin) + "_" + std::to_string(c.cout) + "_" +
                             std::to_string(c.stride) + "_" + std::to_string(c.bins) + ".tensors";
    SCOPED_TRACE(file);
    const auto t = read_tensors(file);
    FreqConv conv;
    conv.cout = c.cout;
    conv.cin = c.cin;
    conv.stride = c.stride;
    conv.weights = t.at("w").f32;
    conv.bias = t.at("b").f32;
    conv.slope = t.at("a").f32;
    const std::size_t bins = c.bins;
    const std::size_t out_bins = (c.bins + c.stride - 1) / c.stride;
    std::vector<float> scratch(2 * out_bins * conv.cin);
    std::vector<float> base(conv.cout * out_bins), avx2(conv.cout * out_bins);
    const auto& x = t.at("x").f32;
    ASSERT_TRUE(freq_conv_fast(conv, x, bins, out_bins, base, scratch, KernelBuild::baseline));
    ASSERT_TRUE(freq_conv_fast(conv, x, bins, out_bins, avx2, scratch, KernelBuild::avx2));
    EXPECT_TRUE(same_bits(base, avx2));
    EXPECT_TRUE(close_to(base, t.at("y").f32, kSingleOp));
  }
}

TEST(OnnxReference, TanhAndSigmoidMatchReference) {
  const auto t = read_tensors("activations.tensors");
  for (KernelBuild build : {KernelBuild::baseline, KernelBuild::avx2}) {
    std::vector<float> tanh_values = t.at("x").f32;
    std::vector<float> sigmoid_values = t.at("x").f32;
    tanh_in_place(tanh_values, build);
    sigmoid_in_place(sigmoid_values, build);
    EXPECT_TRUE(close_to(tanh_values, t.at("tanh").f32, kSingleOp));
    EXPECT_TRUE(close_to(sigmoid_values, t.at("sigmoid").f32, kSingleOp));
  }
}

// A few frames of a network built from a weight file through the loader,
// against the same file's graph in ONNX Runtime (frames as a sequence for
// the frame GRUs, from a zero state).
void expect_network_matches(const std::string& stem) {
  const std::vector<std::uint8_t> weights = read_bytes(stem + ".vexilor");
  const std::vector<std::uint8_t> sidecar = read_bytes(stem + ".json");
  auto network = load_denoise_model(weights, std::string(sidecar.begin(), sidecar.end()));
  ASSERT_TRUE(network) << network.error();
  const auto t = read_tensors(stem + ".tensors");
  const std::size_t d = network->df_bins();
  const auto [low_bins, low_taps] = network->df_low();
  FrameFeatures features = FrameFeatures::make(d);
  FrameOutputs outputs = FrameOutputs::make(d, low_bins, low_taps);
  for (std::size_t f = 0; f < t.at("re").dims[0]; ++f) {
    SCOPED_TRACE(stem + " frame " + std::to_string(f));
    std::ranges::copy(row(t.at("re"), f), features.re.begin());
    std::ranges::copy(row(t.at("im"), f), features.im.begin());
    std::ranges::copy(row(t.at("erb"), f), features.erb.begin());
    const auto aux = row(t.at("aux"), f);
    features.external_hint = aux[0];
    features.keyboard_hint = aux[1];
    std::copy_n(aux.begin() + 2, kErbBands, features.far_end.begin());
    std::copy_n(aux.begin() + 2 + kErbBands, kErbBands, features.echo_out.begin());
    ASSERT_TRUE(network->process_frame(features, outputs));

    const auto df = row(t.at("df"), f);
    EXPECT_TRUE(close_to(outputs.df_re, df.first(5 * d)));
    EXPECT_TRUE(close_to(outputs.df_im, df.subspan(5 * d)));
    EXPECT_TRUE(close_to(outputs.gains, row(t.at("gains"), f)));
    EXPECT_TRUE(close_to(std::span<const float>(&outputs.lsnr, 1), row(t.at("lsnr"), f)));
    if (low_bins != 0) {
      const auto low = row(t.at("low"), f);
      EXPECT_TRUE(close_to(outputs.low_re, low.first(low_bins * low_taps)));
      EXPECT_TRUE(close_to(outputs.low_im, low.subspan(low_bins * low_taps)));
    }
  }
}

TEST(OnnxReference, NetworkWithLowBandMatchesReference) { expect_network_matches("network_plain"); }

TEST(OnnxReference, NetworkWithFrequencyPathAndQuantizedLayersMatchesReference) {
  expect_network_matches("network_freq");
}

} // namespace
} // namespace vorn::denoise
