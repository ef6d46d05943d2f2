#include "vorn/denoise/backend_native/kernels.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "vorn/denoise/backend_native/cpu_features.h"

namespace vorn::denoise {
namespace {

std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(count);
  for (auto& x : v) x = dist(rng);
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double sigma(double x) { return 1.0 / (1.0 + std::exp(-x)); }

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::abs(want[i]))) << "at " << i;
  }
}

TEST(ExpApproxTest, EdgeValuesAndAccuracy) {
  EXPECT_EQ(exp_approx(0.0f), 1.0f);
  EXPECT_EQ(exp_approx(std::numeric_limits<float>::quiet_NaN()), exp_approx(-87.0f));
  EXPECT_EQ(exp_approx(1000.0f), exp_approx(88.0f));
  EXPECT_TRUE(std::isnormal(exp_approx(-1000.0f)));
  for (float v = -80.0f; v <= 80.0f; v += 0.37f) {
    const double want = std::exp(static_cast<double>(v));
    EXPECT_NEAR(exp_approx(v) / want, 1.0, 3e-7) << v;
  }
}

TEST(ActivationTest, EdgeValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> t = {0.0f, 50.0f, -50.0f, nan};
  tanh_in_place(t);
  EXPECT_EQ(t, (std::vector<float>{0.0f, 1.0f, -1.0f, -1.0f}));
  std::vector<float> s = {0.0f, 100.0f, -100.0f, nan};
  sigmoid_in_place(s);
  EXPECT_EQ(s[0], 0.5f);
  EXPECT_EQ(s[1], 1.0f);
  EXPECT_GT(s[2], 0.0f); // a subnormal outside the flush-to-zero mode of a hop
  EXPECT_NEAR(s[2], 6.05e-39f, 0.01e-39f);
  EXPECT_EQ(s[3], 1.0f);
}

TEST(ActivationTest, MatchDoublePrecision) {
  const auto x = random_values(257, 3, 8.0f);
  auto t = x;
  auto s = x;
  tanh_in_place(t);
  sigmoid_in_place(s);
  std::vector<double> want_t;
  std::vector<double> want_s;
  for (float v : x) {
    want_t.push_back(std::tanh(static_cast<double>(v)));
    want_s.push_back(sigma(v));
  }
  expect_close(t, want_t, 1e-6);
  expect_close(s, want_s, 1e-6);
}

TEST(GruGateUpdateTest, MatchesDoubleFormAndStopsAtShortest) {
  constexpr std::size_t n = 19;
  const auto xz = random_values(n, 1, 3.0f);
  const auto xr = random_values(n, 2, 3.0f);
  const auto xn = random_values(n, 3, 3.0f);
  const auto hz = random_values(n, 4, 3.0f);
  const auto hr = random_values(n, 5, 3.0f);
  const auto hn = random_values(n - 2, 6, 3.0f); // shortest: the last two stay
  const auto h0 = random_values(n, 7);
  auto h = h0;
  gru_gate_update(h, xz, xr, xn, hz, hr, hn);
  std::vector<double> want(h0.begin(), h0.end());
  for (std::size_t i = 0; i < n - 2; ++i) {
    const double z = sigma(double{xz[i]} + hz[i]);
    const double r = sigma(double{xr[i]} + hr[i]);
    const double c = std::tanh(double{xn[i]} + r * hn[i]);
    want[i] = z * h0[i] + (1 - z) * c;
  }
  expect_close(h, want, 1e-6);
  EXPECT_EQ(h[n - 1], h0[n - 1]);
}

// Both directions of a GRU in double precision, each from a zero state.
std::vector<double> bigru_reference(const BiGru& g, const std::vector<float>& input,
                                    std::size_t steps) {
  const std::size_t c = g.input_size;
  const std::size_t h = g.hidden_size;
  std::vector<double> out(2 * steps * h);
  for (std::size_t d = 0; d < 2; ++d) {
    std::vector<double> s(h, 0.0);
    for (std::size_t i = 0; i < steps; ++i) {
      const std::size_t t = d == 0 ? i : steps - 1 - i;
      std::vector<double> gx(3 * h);
      std::vector<double> gh(3 * h);
      for (std::size_t u = 0; u < 3 * h; ++u) {
        gx[u] = g.b[d * 6 * h + u];
        gh[u] = g.b[d * 6 * h + 3 * h + u];
        for (std::size_t j = 0; j < c; ++j)
          gx[u] += g.w[(d * 3 * h + u) * c + j] * input[t * c + j];
        for (std::size_t j = 0; j < h; ++j) gh[u] += g.r[(d * 3 * h + u) * h + j] * s[j];
      }
      for (std::size_t u = 0; u < h; ++u) {
        const double z = sigma(gx[u] + gh[u]);
        const double r = sigma(gx[h + u] + gh[h + u]);
        const double n = std::tanh(gx[2 * h + u] + r * gh[2 * h + u]);
        s[u] = z * s[u] + (1 - z) * n;
      }
      for (std::size_t u = 0; u < h; ++u) out[(2 * t + d) * h + u] = s[u];
    }
  }
  return out;
}

BiGru random_bigru(std::size_t c, std::size_t h, std::uint32_t seed) {
  BiGru g;
  g.input_size = c;
  g.hidden_size = h;
  g.w = random_values(6 * h * c, seed, 0.5f);
  g.r = random_values(6 * h * h, seed + 1, 0.5f);
  g.b = random_values(12 * h, seed + 2, 0.5f);
  g.w_t.resize(g.w.size());
  g.r_t.resize(g.r.size());
  for (std::size_t d = 0; d < 2; ++d) {
    for (std::size_t u = 0; u < 3 * h; ++u) {
      for (std::size_t j = 0; j < c; ++j)
        g.w_t[(d * c + j) * 3 * h + u] = g.w[(d * 3 * h + u) * c + j];
      for (std::size_t j = 0; j < h; ++j)
        g.r_t[(d * h + j) * 3 * h + u] = g.r[(d * 3 * h + u) * h + j];
    }
  }
  return g;
}

TEST(BiGruTest, MatchesDoubleReferenceForSeveralLengths) {
  for (std::size_t steps : {1u, 2u, 7u}) {
    const BiGru g = random_bigru(5, 6, 11);
    const auto input = random_values(steps * 5, 12, 2.0f);
    std::vector<float> out(2 * steps * 6, -9.0f);
    std::vector<float> state(6);
    std::vector<float> gx(18);
    std::vector<float> gh(18);
    ASSERT_TRUE(bigru_fast(g, input, steps, out, state, gx, gh)) << steps;
    expect_close(out, bigru_reference(g, input, steps), 1e-5);
    // The state ends as the backward direction's state at step 0.
    EXPECT_TRUE(std::equal(state.begin(), state.end(), out.begin() + 6));
  }
}

TEST(BiGruTest, RefusesShortBuffersAndHalfLayers) {
  const BiGru g = random_bigru(3, 4, 5);
  const auto input = random_values(6, 6);
  std::vector<float> out(16);
  std::vector<float> state(4);
  std::vector<float> gates(12);
  std::vector<float> short_gates(11);
  EXPECT_FALSE(bigru_fast(g, input, 2, out, state, short_gates, gates));
  EXPECT_FALSE(bigru_fast(g, input, 3, out, state, gates, gates)); // input short
  EXPECT_FALSE(bigru_fast(g, input, 2, std::span<float>(out).first(15), state, gates, gates));
  state.assign(4, 7.0f);
  EXPECT_TRUE(bigru_fast(g, input, 0, out, state, gates, gates));
  EXPECT_EQ(state, std::vector<float>(4, 0.0f));

  BiGru half = g;
  half.b.resize(24); // forward direction only
  std::vector<float> out_half(16, -9.0f);
  std::vector<float> gx(12);
  std::vector<float> gh(12);
  EXPECT_FALSE(bigru_fast(half, input, 2, out_half, state, gx, gh));
  const auto full = bigru_reference(g, input, 2);
  EXPECT_NEAR(out_half[0], full[0], 1e-5); // forward outputs already written
  EXPECT_EQ(out_half[4], -9.0f);           // backward ones not
}

FreqConv random_conv(std::size_t cin, std::size_t cout, std::size_t stride, std::uint32_t seed) {
  FreqConv c;
  c.cin = cin;
  c.cout = cout;
  c.stride = stride;
  c.weights = random_values(cout * cin * 3, seed);
  c.bias = random_values(cout, seed + 1);
  c.slope = random_values(cout, seed + 2);
  return c;
}

std::vector<double> conv_reference(const FreqConv& c, const std::vector<float>& x,
                                   std::size_t bins) {
  const std::size_t out_bins = (bins + c.stride - 1) / c.stride;
  std::vector<double> y(c.cout * out_bins);
  for (std::size_t k = 0; k < c.cout; ++k) {
    for (std::size_t m = 0; m < out_bins; ++m) {
      const auto centre = static_cast<std::ptrdiff_t>(m * c.stride);
      double v = c.bias[k];
      for (std::size_t j = 0; j < c.cin; ++j) {
        for (std::ptrdiff_t t = 0; t < 3; ++t) {
          const std::ptrdiff_t b = centre + t - 1;
          if (b < 0 || b >= static_cast<std::ptrdiff_t>(bins)) continue;
          v += double{c.weights[(k * c.cin + j) * 3 + t]} * x[j * bins + b];
        }
      }
      y[k * out_bins + m] = v > 0 ? v : v * c.slope[k];
    }
  }
  return y;
}

TEST(FreqConvTest, MatchesDoubleReferenceAtStrideOneAndTwo) {
  struct Case {
    std::size_t cin, cout, stride, bins;
  };
  for (const Case c : {Case{1, 4, 1, 32}, Case{4, 3, 2, 32}, Case{2, 5, 2, 5}, Case{3, 2, 1, 1},
                       Case{2, 4, 2, 1}, Case{4, 4, 2, 17}}) {
    const FreqConv conv = random_conv(c.cin, c.cout, c.stride, 21);
    const auto x = random_values(c.cin * c.bins, 22, 2.0f);
    const std::size_t out_bins = (c.bins + c.stride - 1) / c.stride;
    std::vector<float> y(c.cout * out_bins, -9.0f);
    std::vector<float> scratch(2 * out_bins * c.cin);
    ASSERT_TRUE(freq_conv_fast(conv, x, c.bins, out_bins, y, scratch))
        << c.cin << " " << c.stride << " " << c.bins;
    expect_close(y, conv_reference(conv, x, c.bins), 1e-6);
  }
}

TEST(FreqConvTest, DeclinesWhatItDoesNotServe) {
  const auto x = random_values(10, 1);
  std::vector<float> y(10);
  std::vector<float> scratch(20);
  EXPECT_FALSE(freq_conv_fast(random_conv(1, 2, 3, 1), x, 10, 4, y, scratch));
  EXPECT_FALSE(freq_conv_fast(random_conv(1, 2, 1, 1), x, 0, 1, y, scratch));
  EXPECT_FALSE(freq_conv_fast(random_conv(1, 2, 1, 1), x, 10, 0, y, scratch));
  EXPECT_FALSE(freq_conv_fast(random_conv(2, 2, 1, 1), x, 10, 10, y, scratch)); // input short
  EXPECT_FALSE(
      freq_conv_fast(random_conv(2, 1, 2, 1), x, 5, 3, y, std::span<float>(scratch).first(11)));
}

TEST(FreqConvTest, PreluScalesZeroAndNanAndLeavesExtraRows) {
  FreqConv conv;
  conv.cin = 1;
  conv.cout = 2;
  conv.weights = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  conv.bias = {0.0f, 0.0f};
  conv.slope = {-0.5f, 2.0f};
  const std::vector<float> x = {-1.0f, 3.0f, 0.0f};
  std::vector<float> y(9, 42.0f); // room for a third row the layer does not have
  std::vector<float> scratch;
  ASSERT_TRUE(freq_conv_fast(conv, x, 3, 3, y, scratch));
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_TRUE(std::signbit(y[0])); // 0 times a negative slope is -0
  EXPECT_EQ(y[3], -2.0f);
  EXPECT_EQ(y[4], 3.0f);
  EXPECT_EQ(y[5], 0.0f);
  conv.bias[0] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(freq_conv_fast(conv, x, 3, 3, y, scratch));
  EXPECT_TRUE(std::isnan(y[0])); // NaN is not greater than zero: scaled, still NaN
  EXPECT_EQ(y[6], 42.0f);
}

// Both builds run the same operations in the same order; their results agree
// bit for bit. Only meaningful on a processor with AVX2 and FMA.
TEST(KernelBuildsTest, BaselineAndAvx2AgreeBitForBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2+FMA on this processor";
  auto x = random_values(301, 31, 20.0f);
  // The clamps of the exponential, in the vector lanes as well as the tail.
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 100.0f, -100.0f,
                            44.0f, -43.5f, 88.0f, -87.0f, 0.0f, -0.0f, 1e-30f};
  for (std::size_t i = 0; i < std::size(specials); ++i) {
    x[3 * i] = specials[i];
    x[x.size() - 1 - i] = specials[i];
  }
  auto t0 = x, t1 = x, s0 = x, s1 = x;
  tanh_in_place(t0, KernelBuild::baseline);
  tanh_in_place(t1, KernelBuild::avx2);
  sigmoid_in_place(s0, KernelBuild::baseline);
  sigmoid_in_place(s1, KernelBuild::avx2);
  EXPECT_TRUE(same_bits(t0, t1));
  EXPECT_TRUE(same_bits(s0, s1));

  const auto a = random_values(37, 32, 4.0f);
  auto h0 = random_values(37, 33);
  auto h1 = h0;
  gru_gate_update(h0, a, x, a, x, a, x, KernelBuild::baseline);
  gru_gate_update(h1, a, x, a, x, a, x, KernelBuild::avx2);
  EXPECT_TRUE(same_bits(h0, h1));

  const BiGru g = random_bigru(13, 11, 34);
  const auto in = random_values(9 * 13, 35, 3.0f);
  std::vector<float> o0(2 * 9 * 11), o1(2 * 9 * 11), st(11), gx(33), gh(33);
  ASSERT_TRUE(bigru_fast(g, in, 9, o0, st, gx, gh, KernelBuild::baseline));
  ASSERT_TRUE(bigru_fast(g, in, 9, o1, st, gx, gh, KernelBuild::avx2));
  EXPECT_TRUE(same_bits(o0, o1));

  for (std::size_t stride : {1u, 2u}) {
    const FreqConv conv = random_conv(6, 7, stride, 36);
    const auto cx = random_values(6 * 45, 37, 3.0f);
    const std::size_t out_bins = (45 + stride - 1) / stride;
    std::vector<float> y0(7 * out_bins), y1(7 * out_bins), scratch(2 * out_bins * 6);
    ASSERT_TRUE(freq_conv_fast(conv, cx, 45, out_bins, y0, scratch, KernelBuild::baseline));
    ASSERT_TRUE(freq_conv_fast(conv, cx, 45, out_bins, y1, scratch, KernelBuild::avx2));
    EXPECT_TRUE(same_bits(y0, y1)) << stride;
  }
}

} // namespace
} // namespace vorn::denoise
