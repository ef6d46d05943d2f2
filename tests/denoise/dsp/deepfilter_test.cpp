/*
 * Runs DeepFilter over short frame sequences whose output can be worked out by hand. apply
 * rewrites the spectrum in place and also feeds the filter's history, so the order and number of
 * calls decide what later taps see. FrameOutputs::make supplies coefficients that pass the input
 * through, and tests overwrite single entries to select one earlier frame.
 */
#include "vorn/denoise/dsp/deepfilter.h"

#include <gtest/gtest.h>

namespace vorn::denoise {
namespace {

using C = std::complex<double>;

std::vector<C> frame(double base, std::size_t bins) {
  std::vector<C> x(bins);
  for (std::size_t i = 0; i < bins; ++i) x[i] = {base + static_cast<double>(i), -base};
  return x;
}

TEST(DeepFilterTest, IdentityCoefficientsLeaveTheSpectrum) {
  DeepFilter filter(4, 0, 0);
  const FrameOutputs identity = FrameOutputs::make(4, 0, 0);
  for (int h = 0; h < 7; ++h) {
    auto x = frame(h + 1.0, 8);
    const auto before = x;
    // The limit of 1e9 lies far above the input, so limiting cannot affect the comparison.
    filter.apply(x, std::vector<double>(4, 1e9), identity);
    EXPECT_EQ(x, before);
  }
}

TEST(DeepFilterTest, TapsReachBackAndResultsAreLimitedToTheUngainedMagnitude) {
  DeepFilter filter(2, 0, 0);
  FrameOutputs c = FrameOutputs::make(2, 0, 0);
  std::fill(c.df_re.begin(), c.df_re.end(), 0.0f);
  // Coefficients are stored tap by tap with one entry per bin, so tap 1 of bin 0 sits at 1 * 2 + 0
  // = 2.
  c.df_re[1 * 2 + 0] = 1.0f;  // bin 0: the previous frame
  c.df_im[0 * 2 + 1] = 2.0f;  // bin 1: 2i times the current frame
  std::vector<C> first = {{3.0, 0.0}, {1.0, 1.0}};
  filter.apply(first, std::vector<double>{100.0, 100.0}, c);
  std::vector<C> second = {{5.0, 0.0}, {0.0, 1.0}};
  filter.apply(second, std::vector<double>{100.0, 1.0}, c);
  // The history keeps frames as they were before filtering: this is the input 3 of the first call,
  // not that call's output.
  EXPECT_EQ(second[0], C(3.0, 0.0));
  // 2i * i = -2, limited to magnitude 1.
  EXPECT_NEAR(second[1].real(), -1.0, 1e-15);
  EXPECT_NEAR(second[1].imag(), 0.0, 1e-15);
  // A missing magnitude does not limit.
  std::vector<C> third = {{1.0, 0.0}, {0.0, 1.0}};
  filter.apply(third, std::vector<double>{}, c);
  EXPECT_EQ(third[1], C(-2.0, 0.0));
}

TEST(DeepFilterTest, LowBandTapsUseOlderFramesForTheLowestBins) {
  // D = 3, B = 1, T = 2: bin 0 also sees frames 5 and 6 hops back.
  DeepFilter filter(3, 1, 2);
  FrameOutputs c = FrameOutputs::make(3, 1, 2);
  std::fill(c.df_re.begin(), c.df_re.end(), 0.0f);
  c.low_re[1] = 1.0f;  // tap 1 of bin 0: slot 6, the frame of 6 hops ago
  std::vector<C> result;
  for (int h = 0; h < 7; ++h) {
    auto x = frame(10.0 * h, 3);
    filter.apply(x, std::vector<double>(3, 1e9), c);
    result = x;
  }
  EXPECT_EQ(result[0], frame(0.0, 3)[0]);
  EXPECT_EQ(result[1], C(0.0, 0.0));
  // Without the reset, the next frame would find the hop h = 1 six hops back and give (10, -10).
  filter.reset();
  auto x = frame(1.0, 3);
  filter.apply(x, std::vector<double>(3, 1e9), c);
  EXPECT_EQ(x[0], C(0.0, 0.0));
}

TEST(DeepFilterTest, ShortSpectrumOnlyMovesTheIndex) {
  DeepFilter filter(4, 0, 0);
  const FrameOutputs identity = FrameOutputs::make(4, 0, 0);
  std::vector<C> short_spectrum = {{1.0, 1.0}, {2.0, 2.0}};
  const auto before = short_spectrum;
  filter.apply(short_spectrum, {}, identity);
  EXPECT_EQ(short_spectrum, before);
}

} // namespace
} // namespace vorn::denoise
