/*
 * Checks RealFft against NumPy results from fixture files, against a direct DFT computed here, and
 * between its baseline and AVX2 builds. The caller supplies the output and scratch buffers, sized
 * from the plan's bins() and scratch_length(), and forward and inverse return false when a size
 * does not fit. The inverse is unnormalised, so a forward and inverse pass scales the samples by
 * the length.
 */
#include "vorn/denoise/dsp/fft.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "../fixture_files.h"
#include "vorn/denoise/backend_native/cpu_features.h"

namespace vorn::denoise {
namespace {

using test::read_c128;
using test::read_f64;

constexpr double kTolerance = 1e-12;

TEST(RealFftTest, ForwardMatchesNumpyRfft) {
  const auto input = read_f64("rfft_input.f64");
  const auto expected = read_c128("rfft_output.f64");
  ASSERT_EQ(input.size(), 960u);
  // A real input of 960 samples has 960 / 2 + 1 = 481 distinct bins; the others would be their
  // complex conjugates.
  ASSERT_EQ(expected.size(), 481u);
  const auto fft = RealFft<double>::plan(960);
  ASSERT_NE(fft, nullptr);
  std::vector<std::complex<double>> out(fft->bins());
  std::vector<std::complex<double>> scratch(fft->scratch_length());
  ASSERT_TRUE(fft->forward(input, out, scratch));
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_NEAR(out[k].real(), expected[k].real(), kTolerance) << "bin " << k;
    EXPECT_NEAR(out[k].imag(), expected[k].imag(), kTolerance) << "bin " << k;
  }
}

TEST(RealFftTest, InverseMatchesNumpyIrfftAndIgnoresDcAndNyquistImaginary) {
  const auto input = read_c128("irfft_input.f64");
  const auto expected = read_f64("irfft_output.f64");
  // Both imaginary parts must be non-zero in the fixture, or the test would pass without showing
  // that the inverse ignores them. Bin 480 is the Nyquist bin of length 960.
  ASSERT_NE(input[0].imag(), 0.0);
  ASSERT_NE(input[480].imag(), 0.0);
  const auto fft = RealFft<double>::plan(960);
  std::vector<double> out(960);
  std::vector<std::complex<double>> scratch(fft->scratch_length());
  ASSERT_TRUE(fft->inverse(input, out, scratch));
  // Nothing is divided by 960 here, so the fixture has to hold samples at the same unnormalised
  // scale.
  for (std::size_t n = 0; n < out.size(); ++n) EXPECT_NEAR(out[n], expected[n], kTolerance) << n;
}

// Other lengths with factors 2, 3 and 5 against a direct DFT, both precisions.
template <typename T>
void check_against_direct_dft(std::size_t length, double tolerance) {
  const auto fft = RealFft<T>::plan(length);
  ASSERT_NE(fft, nullptr) << length;
  std::mt19937 rng(static_cast<unsigned>(length));
  std::normal_distribution<double> normal;
  std::vector<T> x(length);
  for (auto& v : x) v = static_cast<T>(normal(rng));
  std::vector<std::complex<T>> out(fft->bins());
  std::vector<std::complex<T>> scratch(fft->scratch_length());
  ASSERT_TRUE(fft->forward(x, out, scratch));
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::complex<double> sum;
    for (std::size_t n = 0; n < length; ++n) {
      // Reducing k * n modulo the length in integers keeps the angle within one turn, which avoids
      // the rounding error of large angles. For length 960, k = 480 and n = 959 give 460320, which
      // reduces to 480, half a turn.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * n % length) /
                           static_cast<double>(length);
      sum += static_cast<double>(x[n]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    ASSERT_NEAR(out[k].real(), sum.real(), tolerance) << length << " bin " << k;
    ASSERT_NEAR(out[k].imag(), sum.imag(), tolerance) << length << " bin " << k;
  }
  // Round trip: the unnormalised inverse gives length * x.
  std::vector<T> back(length);
  ASSERT_TRUE(fft->inverse(out, back, scratch));
  for (std::size_t n = 0; n < length; ++n) {
    ASSERT_NEAR(back[n] / static_cast<T>(length), x[n], tolerance) << length << " sample " << n;
  }
}

// The AVX2 build only widens the vectors: on a processor that has it, both
// builds give the same bits in both precisions and directions.
template <typename T>
void expect_builds_agree() {
  const auto fft = RealFft<T>::plan(960);
  ASSERT_NE(fft, nullptr);
  std::mt19937 rng(21);
  std::normal_distribution<double> normal;
  std::vector<T> x(960);
  for (auto& v : x) v = static_cast<T>(normal(rng));
  std::vector<std::complex<T>> scratch(fft->scratch_length());
  std::vector<std::complex<T>> base_spectrum(fft->bins());
  std::vector<std::complex<T>> wide_spectrum(fft->bins());
  ASSERT_TRUE(fft->forward(x, base_spectrum, scratch, FftBuild::baseline));
  ASSERT_TRUE(fft->forward(x, wide_spectrum, scratch, FftBuild::avx2));
  // memcmp is stricter than ==, which treats 0.0 and -0.0 as equal.
  EXPECT_EQ(0, std::memcmp(base_spectrum.data(), wide_spectrum.data(),
                           sizeof(std::complex<T>) * base_spectrum.size()));
  std::vector<T> base_out(960);
  std::vector<T> wide_out(960);
  ASSERT_TRUE(fft->inverse(base_spectrum, base_out, scratch, FftBuild::baseline));
  // Both inverses start from base_spectrum, so a difference here can only come from the inverse
  // itself.
  ASSERT_TRUE(fft->inverse(base_spectrum, wide_out, scratch, FftBuild::avx2));
  EXPECT_EQ(0, std::memcmp(base_out.data(), wide_out.data(), sizeof(T) * base_out.size()));
}

TEST(RealFftTest, BaselineAndAvx2BuildsGiveTheSameBits) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the processor has no AVX2";
  expect_builds_agree<double>();
  expect_builds_agree<float>();
}

TEST(RealFftTest, MixedRadixLengthsMatchDirectDft) {
  // Each length is even and its half has no prime factors other than 2, 3 and 5: 250 / 2 = 125 = 5
  // * 5 * 5. Length 2 is the smallest case, with a half of 1.
  for (std::size_t length : {2u, 4u, 6u, 10u, 16u, 30u, 60u, 96u, 120u, 250u, 960u}) {
    check_against_direct_dft<double>(length, 1e-10);
    check_against_direct_dft<float>(length, 2e-3);
  }
}

TEST(RealFftTest, RefusesUnplannableLengthsAndMismatchedBuffers) {
  EXPECT_EQ(RealFft<double>::plan(0), nullptr);
  EXPECT_EQ(RealFft<double>::plan(959), nullptr);
  EXPECT_EQ(RealFft<double>::plan(14), nullptr);  // half length 7
  const auto fft = RealFft<float>::plan(960);
  std::vector<float> x(960, 1.0f);
  // The value 7 marks bins that have not been written, so the check of out[0] below shows that the
  // refused forward calls left it alone.
  std::vector<std::complex<float>> out(481, {7.0f, 7.0f});
  std::vector<std::complex<float>> scratch(fft->scratch_length());
  std::vector<std::complex<float>> short_scratch(fft->scratch_length() - 1);
  EXPECT_FALSE(fft->forward(std::span<const float>(x).first(959), out, scratch));
  EXPECT_FALSE(fft->forward(x, std::span(out).first(480), scratch));
  EXPECT_FALSE(fft->forward(x, out, short_scratch));
  EXPECT_EQ(out[0], std::complex<float>(7.0f, 7.0f));
  // A buffer that is one sample too long is refused as well: the length must match exactly.
  std::vector<float> y(961);
  EXPECT_FALSE(fft->inverse(out, y, scratch));
}

} // namespace
} // namespace vorn::denoise
