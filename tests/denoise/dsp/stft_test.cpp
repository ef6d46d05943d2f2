/*
 * Checks the streaming transform hop by hop: analyze takes 480 samples and leaves a 481-bin
 * spectrum, and synthesize turns a spectrum back into one hop. Analysis is compared with stored
 * spectra, synthesis with the analysed input. Both directions keep state between calls, the
 * earlier hop on one side and the overlap tail on the other, so the order of calls matters and
 * several cases run more than one hop on the same object.
 */
#include "vorn/denoise/dsp/stft.h"

#include <random>

#include <gtest/gtest.h>

#include "../fixture_files.h"

namespace vorn::denoise {
namespace {

std::vector<float> random_hop(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 0.3f);
  std::vector<float> hop(kHopLength);
  for (auto& v : hop) v = normal(rng);
  return hop;
}

TEST(StftTest, AnalysisMatchesNumpyOnWindowedFrames) {
  const auto hops = test::read_f64("stft_hops.f64");
  const auto spectra = test::read_c128("stft_spectra.f64");
  ASSERT_EQ(hops.size(), 3 * kHopLength);
  ASSERT_EQ(spectra.size(), 3 * kSpectrumBins);
  // One object serves all three hops because a frame spans two of them: the second spectrum
  // depends on the first hop as well.
  Stft stft;
  for (std::size_t h = 0; h < 3; ++h) {
    std::vector<float> hop(kHopLength);
    for (std::size_t n = 0; n < kHopLength; ++n) hop[n] = static_cast<float>(hops[h * kHopLength + n]);
    ASSERT_TRUE(stft.analyze(hop));
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
      const auto want = spectra[h * kSpectrumBins + k];
      ASSERT_NEAR(stft.spectrum()[k].real(), want.real(), 1e-12) << "hop " << h << " bin " << k;
      ASSERT_NEAR(stft.spectrum()[k].imag(), want.imag(), 1e-12) << "hop " << h << " bin " << k;
    }
  }
}

TEST(StftTest, WindowEndsAreExact) {
  Stft stft;
  EXPECT_EQ(stft.window()[0], 0.0);
  EXPECT_EQ(stft.window()[480], 1.0);
  for (std::size_t n = 0; n < kHopLength; ++n) {
    const double w0 = stft.window()[n];
    const double w1 = stft.window()[n + kHopLength];
    // The squares of the two halves add to one, so a window applied both before the forward and
    // after the inverse transform leaves no ripple when neighbouring frames are added.
    EXPECT_NEAR(w0 * w0 + w1 * w1, 1.0, 1e-15);
  }
}

// An unchanged spectrum comes back one hop late: zeros first, then the input.
void expect_reconstruction(Stft& stft, std::mt19937& rng) {
  std::vector<float> previous(kHopLength, 0.0f);
  std::vector<std::complex<double>> spectrum(kSpectrumBins);
  std::vector<float> out(kHopLength);
  for (int h = 0; h < 6; ++h) {
    const auto hop = random_hop(rng);
    ASSERT_TRUE(stft.analyze(hop));
    std::copy(stft.spectrum().begin(), stft.spectrum().end(), spectrum.begin());
    ASSERT_TRUE(stft.synthesize(spectrum, out));
    for (std::size_t n = 0; n < kHopLength; ++n) {
      // Equal up to double rounding and the final narrowing to float.
      ASSERT_NEAR(out[n], previous[n], 1e-6f) << "hop " << h << " sample " << n;
    }
    previous = hop;
  }
}

TEST(StftTest, ReconstructsInputOneHopLateAndAgainAfterReset) {
  std::mt19937 rng(7);
  Stft stft;
  expect_reconstruction(stft, rng);
  stft.reset();
  for (const auto& bin : stft.spectrum()) EXPECT_EQ(bin, std::complex<double>{});
  // The generator is not reseeded, so the second run has new noise; its first hop must be silent
  // again, which a tail left over from the first run would break.
  expect_reconstruction(stft, rng);
}

TEST(StftTest, ImaginaryDcAndNyquistAreIgnored) {
  Stft a;
  Stft b;
  std::vector<std::complex<double>> plain(kSpectrumBins);
  plain[0] = {3.0, 0.0};
  plain[480] = {-2.0, 0.0};
  plain[5] = {1.0, 1.0};
  auto dirty = plain;
  dirty[0].imag(11.0);
  dirty[480].imag(-4.0);
  std::vector<float> out_a(kHopLength);
  std::vector<float> out_b(kHopLength);
  // The second pass also contains the overlap of the first, so the stored tail is compared as well
  // as the direct output.
  for (int i = 0; i < 2; ++i) {
    auto p = plain;
    auto d = dirty;
    ASSERT_TRUE(a.synthesize(p, out_a));
    ASSERT_TRUE(b.synthesize(d, out_b));
    EXPECT_EQ(out_a, out_b);
  }
}

TEST(StftTest, ShortOutputGetsItsLengthWhileTheTailIsKeptInFull) {
  std::mt19937 rng(3);
  Stft full;
  Stft partial;
  std::vector<std::complex<double>> spectrum(kSpectrumBins);
  std::vector<float> out_full(kHopLength);
  std::vector<float> out_short(100, -5.0f);
  const auto hop = random_hop(rng);
  ASSERT_TRUE(full.analyze(hop));
  ASSERT_TRUE(partial.analyze(hop));
  std::copy(full.spectrum().begin(), full.spectrum().end(), spectrum.begin());
  auto spectrum2 = spectrum;
  ASSERT_TRUE(full.synthesize(spectrum, out_full));
  ASSERT_TRUE(partial.synthesize(spectrum2, std::span(out_short).first(100)));
  // Next hop: both synthesise silence, so the output is the stored tail alone.
  std::vector<std::complex<double>> zero(kSpectrumBins);
  auto zero2 = zero;
  ASSERT_TRUE(full.synthesize(zero, out_full));
  std::vector<float> out_partial(kHopLength);
  ASSERT_TRUE(partial.synthesize(zero2, out_partial));
  EXPECT_EQ(out_full, out_partial);
  // Guards against a pass on two silent buffers: the tail must hold signal here.
  EXPECT_NE(out_partial[240], 0.0f);
}

TEST(StftTest, RefusesShortHopAndWrongSpectrumLength) {
  Stft stft;
  std::vector<float> hop(479, 1.0f);
  EXPECT_FALSE(stft.analyze(hop));
  // One bin short of the 481 needed; the refused call must leave the output at 9.
  std::vector<std::complex<double>> spectrum(480);
  std::vector<float> out(kHopLength, 9.0f);
  EXPECT_FALSE(stft.synthesize(spectrum, out));
  EXPECT_EQ(out[0], 9.0f);
}

} // namespace
} // namespace vorn::denoise
