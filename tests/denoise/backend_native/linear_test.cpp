#include "vorn/denoise/backend_native/linear.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "vorn/denoise/backend_native/cpu_features.h"

namespace vorn::denoise {
namespace {

WeightTensor f32(const std::string& name, std::vector<std::int64_t> dims,
                 const std::vector<float>& values) {
  WeightTensor t;
  t.name = name;
  t.dtype = TensorDtype::F32;
  t.dims = std::move(dims);
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) t.data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return t;
}

WeightTensor u8(const std::string& name, std::vector<std::int64_t> dims,
                std::vector<std::uint8_t> bytes, std::optional<QuantParams> quant) {
  WeightTensor t;
  t.name = name;
  t.dtype = TensorDtype::U8;
  t.dims = std::move(dims);
  t.data = std::move(bytes);
  t.quant = quant;
  return t;
}

void put(TensorTable& table, WeightTensor t) {
  std::string name = t.name;
  table.insert_or_assign(name, std::move(t));
}

// A quantized layer of n rows by k inputs with random codes and scales.
struct QuantLayer {
  TensorTable table;
  std::vector<std::uint8_t> codes;
  std::vector<float> scales;
  std::vector<float> bias;
  std::size_t blocks = 0;
  std::size_t block_bytes = 0;
};

QuantLayer quant_layer(std::uint8_t bits, std::size_t block, std::size_t k, std::size_t n,
                       std::uint32_t seed = 4) {
  std::mt19937 rng(seed);
  QuantLayer layer;
  layer.blocks = (k + block - 1) / block;
  layer.block_bytes = bits == 4 ? block / 2 : block;
  layer.codes.resize(n * layer.blocks * layer.block_bytes);
  for (auto& c : layer.codes) c = static_cast<std::uint8_t>(rng() & 0xFF);
  std::uniform_real_distribution<float> dist(-0.02f, 0.02f);
  layer.scales.resize(n * layer.blocks);
  for (auto& s : layer.scales) s = dist(rng);
  layer.bias.resize(n);
  for (auto& b : layer.bias) b = dist(rng) * 10;
  const auto ni = static_cast<std::int64_t>(n);
  put(layer.table, u8("w_l_nbits",
                      {ni, static_cast<std::int64_t>(layer.blocks),
                       static_cast<std::int64_t>(layer.block_bytes)},
                      layer.codes, QuantParams{bits, block, k, n}));
  put(layer.table, f32("w_l_nbits_scales", {ni, static_cast<std::int64_t>(layer.blocks)}, layer.scales));
  put(layer.table, f32("b_l", {ni}, layer.bias));
  return layer;
}

// y = bias + sum over the real k inputs of x * (code - offset) * scale, in double.
std::vector<double> reference(const QuantLayer& layer, std::uint8_t bits, std::size_t block,
                              const std::vector<float>& x, std::size_t n) {
  std::vector<double> y(layer.bias.begin(), layer.bias.end());
  const int offset = bits == 4 ? 8 : 128;
  for (std::size_t o = 0; o < n; ++o) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const std::size_t j = i / block;
      const std::size_t local = i % block;
      const std::uint8_t* codes = layer.codes.data() + (o * layer.blocks + j) * layer.block_bytes;
      int code = 0;
      if (bits == 8) {
        code = codes[local];
      } else {
        const std::uint8_t byte = codes[local / 2];
        code = local % 2 == 0 ? byte & 0x0F : byte >> 4;
      }
      y[o] += static_cast<double>(x[i]) * (code - offset) * layer.scales[o * layer.blocks + j];
    }
  }
  return y;
}

std::vector<float> random_input(std::size_t k, std::uint32_t seed = 8) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(k);
  for (auto& v : x) v = normal(rng);
  return x;
}

TEST(LinearTest, FloatFormComputesBiasPlusInputTimesWeight) {
  TensorTable table;
  put(table, f32("w_x", {3, 2}, {1, 2, 3, 4, 5, 6}));
  put(table, f32("b_x", {2}, {0.5f, -1}));
  auto linear = Linear::load(table, "w_x", "b_x");
  ASSERT_TRUE(linear.has_value()) << linear.error();
  EXPECT_EQ(linear->k, 3u);
  EXPECT_EQ(linear->n, 2u);
  auto scratch = KernelScratch::make(64);
  std::vector<float> y(2);
  ASSERT_TRUE(linear->apply(std::vector<float>{1, 10, 100}, y, scratch));
  EXPECT_EQ(y, (std::vector<float>{0.5f + 1 + 30 + 500, -1 + 2 + 40 + 600}));
  std::vector<float> untouched = {7, 7};
  EXPECT_FALSE(linear->apply(std::vector<float>{1, 10}, untouched, scratch));
  EXPECT_EQ(untouched, (std::vector<float>{7, 7}));
  std::vector<float> long_y(3, 7.0f);
  EXPECT_FALSE(linear->apply(std::vector<float>{1, 10, 100}, long_y, scratch));
}

TEST(LinearTest, LoadFaultsCarryTheirMessages) {
  const QuantParams q8{8, 32, 40, 2};
  struct Case {
    const char* label;
    std::vector<WeightTensor> tensors;
    std::string error;
  };
  const std::vector<std::uint8_t> codes(2 * 2 * 32, 128);
  const Case cases[] = {
      {"missing bias", {f32("w_x", {1, 1}, {1})},
       "initializer b_x missing: not a MatMul-form export (export.py --precision nbits8 | nbits4)"},
      {"missing weight", {f32("b_x", {1}, {1})},
       "initializer w_x missing: not a MatMul-form export (export.py --precision nbits8 | nbits4)"},
      {"bad bias bytes", {f32("b_x", {2}, {1})}, "b_x: 4 bytes for 2 floats"},
      {"three dims", {f32("w_x", {1, 1, 1}, {1}), f32("b_x", {1}, {1})},
       "w_x: expected 2 dims, got [1, 1, 1]"},
      {"negative dim", {f32("w_x", {-1, 1}, {}), f32("b_x", {1}, {1})},
       "w_x: expected 2 dims, got [-1, 1]"},
      {"bias length", {f32("w_x", {1, 2}, {1, 2}), f32("b_x", {3}, {1, 2, 3})},
       "w_x: bias 3 for 2 outputs"},
      {"weight bytes", {f32("w_x", {2, 1}, {1}), f32("b_x", {1}, {1})}, "w_x: 4 bytes for 2 floats"},
      {"no quant params", {u8("w_x_nbits", {2, 2, 32}, codes, std::nullopt), f32("b_x", {2}, {1, 2})},
       "w_x_nbits: no MatMulNBits node reads it"},
      {"bits 2", {u8("w_x_nbits", {2, 2, 32}, codes, QuantParams{2, 32, 40, 2}), f32("b_x", {2}, {1, 2})},
       "w_x_nbits: bits 2 block 32 unsupported"},
      {"block 0", {u8("w_x_nbits", {2, 2, 32}, codes, QuantParams{8, 0, 40, 2}), f32("b_x", {2}, {1, 2})},
       "w_x_nbits: bits 8 block 0 unsupported"},
      {"block 24", {u8("w_x_nbits", {2, 2, 32}, codes, QuantParams{8, 24, 40, 2}), f32("b_x", {2}, {1, 2})},
       "w_x_nbits: bits 8 block 24 unsupported"},
      {"two dims", {u8("w_x_nbits", {2, 64}, codes, q8), f32("b_x", {2}, {1, 2})},
       "w_x_nbits: expected 3 dims"},
      {"dims mismatch", {u8("w_x_nbits", {2, 1, 32}, codes, q8), f32("b_x", {2}, {1, 2})},
       "w_x_nbits: dims [2, 1, 32] do not match K 40 N 2 block 32 bits 8"},
      {"bias mismatch", {u8("w_x_nbits", {2, 2, 32}, codes, q8), f32("b_x", {3}, {1, 2, 3})},
       "w_x_nbits: dims [2, 2, 32] do not match K 40 N 2 block 32 bits 8"},
      {"codes bytes", {u8("w_x_nbits", {2, 2, 32}, std::vector<std::uint8_t>(10), q8),
                       f32("b_x", {2}, {1, 2})},
       "w_x_nbits: 10 bytes for 128 elements"},
      {"missing scales", {u8("w_x_nbits", {2, 2, 32}, codes, q8), f32("b_x", {2}, {1, 2})},
       "initializer w_x_nbits_scales missing: not a MatMul-form export (export.py --precision nbits8 | nbits4)"},
      {"scale count", {u8("w_x_nbits", {2, 2, 32}, codes, q8), f32("w_x_nbits_scales", {3}, {1, 1, 1}),
                       f32("b_x", {2}, {1, 2})},
       "w_x_nbits: 3 scales for 4 blocks"},
      // A layer without outputs is refused rather than left to divide by zero.
      {"no outputs", {f32("w_x", {3, 0}, {}), f32("b_x", {0}, {})}, "w_x: a dense layer with no outputs"},
      {"no quantized outputs",
       {u8("w_x_nbits", {0, 2, 32}, {}, QuantParams{8, 32, 40, 0}), f32("b_x", {0}, {})},
       "w_x: a dense layer with no outputs"},
  };
  for (const auto& c : cases) {
    TensorTable table;
    for (const auto& t : c.tensors) put(table, t);
    auto linear = Linear::load(table, "w_x", "b_x");
    ASSERT_FALSE(linear.has_value()) << c.label;
    EXPECT_EQ(linear.error(), c.error) << c.label;
  }
}

TEST(LinearTest, QuantizedFormWinsOverTheFloatWeight) {
  QuantLayer layer = quant_layer(8, 32, 40, 3);
  put(layer.table, f32("w_l", {2}, {1, 2}));  // malformed, and never looked at
  auto linear = Linear::load(layer.table, "w_l", "b_l");
  ASSERT_TRUE(linear.has_value()) << linear.error();
  const auto* nbits = std::get_if<NBitsWeights>(&linear->weights);
  ASSERT_NE(nbits, nullptr);
  EXPECT_EQ(nbits->blocks_per_row, 2u);
  EXPECT_EQ(nbits->block_sums, nbits_block_sums(8, 32, layer.codes, layer.scales));
}

struct KernelCase {
  std::uint8_t bits;
  std::size_t block;
  std::size_t k;
  std::size_t n;
};

TEST(LinearTest, FloatKernelMatchesTheReferenceAndIgnoresFillerCodes) {
  for (const KernelCase c : {KernelCase{8, 32, 70, 5}, KernelCase{4, 32, 70, 5},
                             KernelCase{4, 16, 33, 3}, KernelCase{8, 64, 100, 9}}) {
    QuantLayer layer = quant_layer(c.bits, c.block, c.k, c.n);
    auto linear = Linear::load(layer.table, "w_l", "b_l");
    ASSERT_TRUE(linear.has_value()) << linear.error();
    const auto& w = std::get<NBitsWeights>(linear.value().weights);
    auto scratch = KernelScratch::make(256);
    const auto x = random_input(c.k);
    std::vector<float> y = layer.bias;
    ASSERT_TRUE(matvec_nbits_f32(w, x, y, scratch));
    const auto want = reference(layer, c.bits, c.block, x, c.n);
    for (std::size_t o = 0; o < c.n; ++o) EXPECT_NEAR(y[o], want[o], 1e-4) << int(c.bits) << " row " << o;
    // All-zero input leaves exactly the bias.
    std::vector<float> zero_y = layer.bias;
    ASSERT_TRUE(matvec_nbits_f32(w, std::vector<float>(c.k, 0.0f), zero_y, scratch));
    EXPECT_EQ(zero_y, layer.bias);
  }
}

TEST(LinearTest, Int8KernelApproximatesTheProductAndFallsBackForOtherBlocks) {
  if (!has_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA";
  for (const KernelCase c : {KernelCase{8, 32, 70, 9}, KernelCase{4, 32, 300, 6},
                             KernelCase{8, 32, 32, 4}}) {
    QuantLayer layer = quant_layer(c.bits, c.block, c.k, c.n);
    auto linear = Linear::load(layer.table, "w_l", "b_l");
    ASSERT_TRUE(linear.has_value()) << linear.error();
    auto scratch = KernelScratch::make(512);
    const auto x = random_input(c.k);
    std::vector<float> y(c.n);
    ASSERT_TRUE(linear->apply(x, y, scratch));
    const auto want = reference(layer, c.bits, c.block, x, c.n);
    double magnitude = 0.0;
    for (double v : want) magnitude = std::max(magnitude, std::fabs(v));
    for (std::size_t o = 0; o < c.n; ++o) {
      // Activations carry 7-bit levels per block.
      EXPECT_NEAR(y[o], want[o], 0.02 * magnitude + 1e-3) << int(c.bits) << " row " << o;
    }
    std::vector<float> zero_y(c.n);
    ASSERT_TRUE(linear->apply(std::vector<float>(c.k, 0.0f), zero_y, scratch));
    EXPECT_EQ(zero_y, layer.bias);
  }
  // Block 64 goes to the float kernel, bit for bit.
  QuantLayer layer = quant_layer(8, 64, 100, 5);
  const auto linear = Linear::load(layer.table, "w_l", "b_l");  // the layer must outlive w
  ASSERT_TRUE(linear.has_value());
  const auto& w = std::get<NBitsWeights>(linear.value().weights);
  auto scratch = KernelScratch::make(256);
  const auto x = random_input(100);
  std::vector<float> a = layer.bias;
  std::vector<float> b = layer.bias;
  ASSERT_TRUE(matvec_nbits_int8(w, x, a, scratch));
  ASSERT_TRUE(matvec_nbits_f32(w, x, b, scratch));
  EXPECT_EQ(a, b);
}

// Rows taken four at a time must give each row exactly what the row alone
// gives (the one-row pass): 9 rows make two passes of four and one single,
// and 10 blocks leave two after the groups of eight in the correction.
TEST(LinearTest, Int8RowsInFoursMatchRowsAloneBitForBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA";
  for (const std::uint8_t bits : {8, 4}) {
    QuantLayer layer = quant_layer(bits, 32, 300, 9);
    const auto linear = Linear::load(layer.table, "w_l", "b_l");
    ASSERT_TRUE(linear.has_value()) << linear.error();
    const auto& w = std::get<NBitsWeights>(linear.value().weights);
    auto scratch = KernelScratch::make(512);
    const auto x = random_input(300);
    std::vector<float> all = layer.bias;
    ASSERT_TRUE(matvec_nbits_int8(w, x, all, scratch));
    for (std::size_t o = 0; o < 9; ++o) {
      NBitsWeights row = w;
      const std::size_t b = w.blocks_per_row;
      const auto bytes = static_cast<std::ptrdiff_t>(b * w.block_bytes);
      row.codes.assign(w.codes.begin() + static_cast<std::ptrdiff_t>(o) * bytes,
                       w.codes.begin() + static_cast<std::ptrdiff_t>(o + 1) * bytes);
      row.scales.assign(w.scales.begin() + static_cast<std::ptrdiff_t>(o * b),
                        w.scales.begin() + static_cast<std::ptrdiff_t>((o + 1) * b));
      row.block_sums.assign(w.block_sums.begin() + static_cast<std::ptrdiff_t>(o * b),
                            w.block_sums.begin() + static_cast<std::ptrdiff_t>((o + 1) * b));
      row.code_sums.assign(w.code_sums.begin() + static_cast<std::ptrdiff_t>(o * b),
                           w.code_sums.begin() + static_cast<std::ptrdiff_t>((o + 1) * b));
      std::vector<float> alone = {layer.bias[o]};
      ASSERT_TRUE(matvec_nbits_int8(row, x, alone, scratch));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(alone[0]), std::bit_cast<std::uint32_t>(all[o]))
          << int(bits) << " bits, row " << o;
    }
  }
}

// Where the int8 product runs, 8-bit weights carry their pass layout from
// the load; a copy of the weights reads the rows as they are. Both give the
// same bits, also for a layer as wide as the fuse layer (many groups of
// eight blocks and one block after them) with rows left after the passes.
// On a processor with VNNI the AVX2 product is chosen by capping the level.
TEST(LinearTest, Int8PassLayoutGivesTheBitsOfTheRows) {
  if (!has_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA";
  const ScopedCpuFeatureOverride avx2_product(CpuLevel::avx2);
  for (const KernelCase c : {KernelCase{8, 32, 4128, 11}, KernelCase{8, 32, 512, 8}, KernelCase{8, 32, 70, 5}}) {
    QuantLayer layer = quant_layer(c.bits, c.block, c.k, c.n, 21);
    const auto linear = Linear::load(layer.table, "w_l", "b_l");
    ASSERT_TRUE(linear.has_value()) << linear.error();
    const auto& w = std::get<NBitsWeights>(linear.value().weights);
    ASSERT_EQ(w.pass_layout_of, w.codes.data());
    ASSERT_FALSE(w.pass_layout.empty());
    const NBitsWeights copy = w;
    ASSERT_NE(copy.pass_layout_of, copy.codes.data());
    auto scratch = KernelScratch::make(w.blocks_per_row * 32);
    for (const std::uint32_t seed : {2u, 9u}) {
      const auto x = random_input(c.k, seed);
      std::vector<float> laid_out = layer.bias;
      std::vector<float> rows = layer.bias;
      ASSERT_TRUE(matvec_nbits_int8(w, x, laid_out, scratch));
      ASSERT_TRUE(matvec_nbits_int8(copy, x, rows, scratch));
      EXPECT_EQ(std::memcmp(laid_out.data(), rows.data(), c.n * sizeof(float)), 0) << "k " << c.k << " n " << c.n;
    }
  }
}

// The int8 product written out one lane at a time: per block the exact
// integer of each group of four inputs, scaled by activation scale times
// weight scale and fused into its lane; the zero-point correction fused per
// lane over whole groups of eight blocks and summed unfused over the rest.
std::vector<float> int8_lanes_by_hand(const NBitsWeights& w, const std::vector<float>& x,
                                      std::vector<float> y) {
  const std::size_t blocks = w.blocks_per_row;
  std::vector<float> padded(blocks * 32, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin());
  std::vector<std::uint8_t> codes(blocks * 32);
  std::vector<float> scales(blocks);
  std::vector<std::int32_t> zero_points(blocks);
  quantize_blocks_q7(padded, codes, scales, zero_points, KernelBuild::baseline);
  auto reduce = [](const float (&l)[8]) {
    float four[4];
    for (int i = 0; i < 4; ++i) four[i] = l[i] + l[i + 4];
    const float two[2] = {four[0] + four[2], four[1] + four[3]};
    return two[0] + two[1];
  };
  for (std::size_t o = 0; o < y.size(); ++o) {
    float main[8] = {};
    float correction[8] = {};
    float tail = 0.0f;
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t e = o * blocks + j;
      const std::uint8_t* c = w.codes.data() + e * w.block_bytes;
      const float m = scales[j] * w.scales[e];
      for (int lane = 0; lane < 8; ++lane) {
        std::int32_t dot = 0;
        for (int i = 4 * lane; i < 4 * lane + 4; ++i) {
          const int weight = w.bits == 8 ? c[i] - 128 : ((i % 2 == 0 ? c[i / 2] & 0x0F : c[i / 2] >> 4) - 8);
          dot += codes[j * 32 + static_cast<std::size_t>(i)] * weight;
        }
        main[lane] = std::fma(static_cast<float>(dot), m, main[lane]);
      }
      const float value = static_cast<float>(zero_points[j]) * scales[j];
      if (j < blocks / 8 * 8) {
        correction[j % 8] = std::fma(w.block_sums[e], value, correction[j % 8]);
      } else {
        const float product = w.block_sums[e] * value;
        tail = tail + product;
      }
    }
    y[o] = (reduce(main) - (reduce(correction) + tail)) + y[o];
  }
  return y;
}

TEST(LinearTest, Int8KernelMatchesItsArithmeticWrittenOutBitForBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA";
  // 10 and 17 blocks leave tails after the groups of eight; 9 and 6 rows
  // leave rows after the passes of four.
  for (const KernelCase c : {KernelCase{8, 32, 300, 9}, KernelCase{4, 32, 300, 9},
                             KernelCase{8, 32, 540, 6}, KernelCase{4, 32, 540, 6},
                             KernelCase{8, 32, 512, 8}}) {
    for (const std::uint32_t seed : {4u, 11u}) {
      QuantLayer layer = quant_layer(c.bits, c.block, c.k, c.n, seed);
      const auto linear = Linear::load(layer.table, "w_l", "b_l");
      ASSERT_TRUE(linear.has_value()) << linear.error();
      const auto& w = std::get<NBitsWeights>(linear.value().weights);
      auto scratch = KernelScratch::make(1024);
      const auto x = random_input(c.k, seed);
      std::vector<float> y = layer.bias;
      ASSERT_TRUE(matvec_nbits_int8(w, x, y, scratch));
      const std::vector<float> want = int8_lanes_by_hand(w, x, layer.bias);
      EXPECT_EQ(std::memcmp(y.data(), want.data(), c.n * sizeof(float)), 0)
          << int(c.bits) << " bits, k " << c.k << ", seed " << seed;
    }
  }
}

// The AVX-512 VNNI build of the int8 product, on the pass layout and on the
// rows, against its AVX2 build on the rows: the same bits for 8- and 4-bit
// weights, whole groups of eight blocks and tails, passes of four rows and
// rows left over, a layer as wide as the fuse layer
// of the shipped model, and inputs that are zero, one-signed or tiny.
TEST(LinearTest, Int8ProductGivesTheSameBitsOnVnniAsOnAvx2) {
  if (!has_avx512_vnni()) GTEST_SKIP() << "processor without AVX-512 VNNI: nothing to compare";
  const auto shift = [](std::vector<float> x, float by, float scale) {
    for (auto& v : x) v = v * scale + by;
    return x;
  };
  for (const KernelCase c : {KernelCase{8, 32, 32, 1}, KernelCase{8, 32, 256, 4},
                             KernelCase{4, 32, 256, 5}, KernelCase{8, 32, 540, 7},
                             KernelCase{4, 32, 300, 9}, KernelCase{8, 32, 4128, 6}}) {
    QuantLayer layer = quant_layer(c.bits, c.block, c.k, c.n);
    const auto linear = Linear::load(layer.table, "w_l", "b_l");
    ASSERT_TRUE(linear.has_value()) << linear.error();
    const auto& w = std::get<NBitsWeights>(linear.value().weights);
    // A copy's pass layout is not its own: it reads the rows.
    const NBitsWeights rows = w;
    auto scratch = KernelScratch::make(w.blocks_per_row * 32);
    const std::vector<float> x = random_input(c.k, 5);
    for (const auto& input : {x, std::vector<float>(c.k, 0.0f), shift(x, 5.0f, 1.0f),
                              shift(x, -5.0f, 1.0f), shift(x, 0.0f, 1e-30f)}) {
      std::vector<float> avx2 = layer.bias;
      std::vector<float> vnni = layer.bias;
      std::vector<float> vnni_rows = layer.bias;
      {
        const ScopedCpuFeatureOverride cap(CpuLevel::avx2);
        ASSERT_TRUE(matvec_nbits_int8(rows, input, avx2, scratch));
      }
      ASSERT_TRUE(matvec_nbits_int8(w, input, vnni, scratch));
      ASSERT_TRUE(matvec_nbits_int8(rows, input, vnni_rows, scratch));
      EXPECT_EQ(std::memcmp(avx2.data(), vnni.data(), c.n * sizeof(float)), 0)
          << int(c.bits) << " bits, k " << c.k << ", n " << c.n << ", pass layout";
      EXPECT_EQ(std::memcmp(avx2.data(), vnni_rows.data(), c.n * sizeof(float)), 0)
          << int(c.bits) << " bits, k " << c.k << ", n " << c.n << ", rows";
    }
  }
}

TEST(LinearTest, FloatKernelBuildsAgreeBitForBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA";
  for (const KernelCase c : {KernelCase{8, 32, 70, 9}, KernelCase{4, 32, 300, 6},
                             KernelCase{4, 16, 33, 3}, KernelCase{8, 64, 100, 9}}) {
    QuantLayer layer = quant_layer(c.bits, c.block, c.k, c.n, 8);
    const auto linear = Linear::load(layer.table, "w_l", "b_l");
    ASSERT_TRUE(linear.has_value());
    const auto& w = std::get<NBitsWeights>(linear.value().weights);
    auto scratch = KernelScratch::make(512);
    const auto x = random_input(c.k);
    std::vector<float> baseline = layer.bias;
    std::vector<float> avx2 = layer.bias;
    ASSERT_TRUE(matvec_nbits_f32(w, x, baseline, scratch, KernelBuild::baseline));
    ASSERT_TRUE(matvec_nbits_f32(w, x, avx2, scratch, KernelBuild::avx2));
    EXPECT_EQ(std::memcmp(baseline.data(), avx2.data(), c.n * sizeof(float)), 0)
        << int(c.bits) << " block " << c.block;
  }
}

TEST(LinearTest, ShortScratchIsRefusedWithTheBiasInPlace) {
  QuantLayer layer = quant_layer(4, 32, 70, 3);
  auto linear = Linear::load(layer.table, "w_l", "b_l");
  ASSERT_TRUE(linear.has_value());
  auto scratch = KernelScratch::make(64);  // 96 padded inputs needed
  std::vector<float> y(3, 9.0f);
  EXPECT_FALSE(linear->apply(random_input(70), y, scratch));
  EXPECT_EQ(y, layer.bias);
  const auto& w = std::get<NBitsWeights>(linear.value().weights);
  EXPECT_FALSE(matvec_nbits_f32(w, random_input(70), y, scratch));
  EXPECT_FALSE(matvec_nbits_int8(w, random_input(70), y, scratch));
}

TEST(QuantizeBlocksTest, ScalesZeroPointsAndDegenerateBlocks) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values(4 * 32);
  for (std::size_t i = 0; i < 32; ++i) {
    values[i] = static_cast<float>(i) / 31.0f;          // all >= 0
    values[32 + i] = -static_cast<float>(i) / 31.0f;    // all <= 0
    values[64 + i] = i == 5 ? inf : 1.0f;               // infinite
    values[96 + i] = i == 7 ? nan : static_cast<float>(i) - 15.0f;
  }
  std::vector<std::uint8_t> codes(4 * 32, 99);
  std::vector<float> scales(4);
  std::vector<std::int32_t> zero_points(4, -1);
  quantize_blocks_q7(values, codes, scales, zero_points);
  EXPECT_EQ(zero_points[0], 0);
  EXPECT_FLOAT_EQ(scales[0], 1.0f / 127.0f);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[31], 127);
  EXPECT_EQ(zero_points[1], 127);
  EXPECT_EQ(codes[32], 127);
  EXPECT_EQ(codes[63], 0);
  EXPECT_EQ(scales[2], 1.0f);
  EXPECT_EQ(zero_points[2], 0);
  for (std::size_t i = 64; i < 96; ++i) EXPECT_EQ(codes[i], 0);
  EXPECT_EQ(codes[96 + 7], 0);  // NaN
  // (code - zero point) * scale recovers the value within half a step.
  for (std::size_t i = 96; i < 128; ++i) {
    if (i == 96 + 7) continue;
    const float back = static_cast<float>(codes[i] - zero_points[3]) * scales[3];
    EXPECT_NEAR(back, values[i], scales[3] * 0.5f + 1e-6f) << i;
  }
}

TEST(QuantizeBlocksTest, BuildsAgreeBitForBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA";
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(21);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  constexpr std::size_t kBlocks = 12;
  std::vector<float> values(kBlocks * 32);
  for (auto& v : values) v = normal(rng);
  for (std::size_t i = 0; i < 32; ++i) {
    values[i] = static_cast<float>(i) * 0.5f - 7.75f;  // halves of a step: ties
    values[32 + i] = i % 2 == 0 ? 0.0f : -0.0f;         // only zeros
    values[64 + i] = i % 3 == 0 ? -0.0f : static_cast<float>(i);
  }
  values[96 + 3] = nan;
  values[128 + 9] = -inf;
  for (std::size_t i = 160; i < 192; ++i) values[i] = nan;  // no number at all
  values[192 + 1] = 3.4028235e38f;
  values[192 + 2] = -3.4028235e38f;  // a range too wide for a finite scale
  values[224 + 30] = 1e-42f;         // subnormal
  auto run = [&](KernelBuild build) {
    std::vector<std::uint8_t> codes(kBlocks * 32, 77);
    std::vector<float> scales(kBlocks, -1.0f);
    std::vector<std::int32_t> zero_points(kBlocks, -1);
    quantize_blocks_q7(values, codes, scales, zero_points, build);
    return std::tuple(codes, scales, zero_points);
  };
  const auto [codes_b, scales_b, zero_b] = run(KernelBuild::baseline);
  const auto [codes_a, scales_a, zero_b2] = run(KernelBuild::avx2);
  EXPECT_EQ(codes_a, codes_b);
  EXPECT_EQ(std::memcmp(scales_a.data(), scales_b.data(), kBlocks * sizeof(float)), 0);
  EXPECT_EQ(zero_b2, zero_b);
}

TEST(NbitsBlockSumsTest, SumsCodesAroundTheOffsetTimesScale) {
  const std::vector<std::uint8_t> codes = {130, 120, 0x9F, 0x12};
  EXPECT_EQ(nbits_block_sums(8, 2, codes, std::vector<float>{2.0f, 0.5f}),
            (std::vector<float>{(2 - 8) * 2.0f, ((0x9F - 128) + (0x12 - 128)) * 0.5f}));
  // 4 bits: both nibbles of every byte.
  EXPECT_EQ(nbits_block_sums(4, 2, codes, std::vector<float>{1.0f, 1.0f, 1.0f}),
            (std::vector<float>{(2 - 8) + (8 - 8) + (8 - 8) + (7 - 8),
                                (15 - 8) + (9 - 8) + (2 - 8) + (1 - 8)}));
  // The integers behind them, the extremes of a block of 32 included.
  EXPECT_EQ(nbits_code_sums(8, 2, codes),
            (std::vector<std::int16_t>{2 - 8, (0x9F - 128) + (0x12 - 128)}));
  EXPECT_EQ(nbits_code_sums(4, 2, codes),
            (std::vector<std::int16_t>{-7, 7 + 1 - 6 - 7}));
  EXPECT_EQ(nbits_code_sums(8, 32, std::vector<std::uint8_t>(32, 0)),
            (std::vector<std::int16_t>{-4096}));
  EXPECT_EQ(nbits_code_sums(8, 32, std::vector<std::uint8_t>(32, 255)),
            (std::vector<std::int16_t>{4064}));
  EXPECT_TRUE(nbits_code_sums(8, 64, std::vector<std::uint8_t>(64, 1)).empty());
}

} // namespace
} // namespace vorn::denoise
