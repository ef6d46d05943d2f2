#include "vorn/denoise/backend.h"

#include <algorithm>

namespace vorn::denoise {
namespace {

// The network's lsnr when it reports nothing: a clean frame.
constexpr float kIdentityLsnr = 35.0f;

} // namespace

FrameFeatures FrameFeatures::make(std::size_t df_bins) {
  FrameFeatures features;
  features.re.assign(df_bins, 0.0f);
  features.im.assign(df_bins, 0.0f);
  return features;
}

FrameOutputs FrameOutputs::make(std::size_t df_bins, std::size_t low_bins, std::size_t low_taps) {
  FrameOutputs outputs;
  outputs.df_bins_ = df_bins;
  outputs.df_re.resize(kDeepFilterTaps * df_bins);
  outputs.df_im.resize(kDeepFilterTaps * df_bins);
  outputs.low_re.resize(low_bins * low_taps);
  outputs.low_im.resize(low_bins * low_taps);
  outputs.reset();
  return outputs;
}

void FrameOutputs::reset() {
  std::fill(df_re.begin(), df_re.end(), 0.0f);
  std::fill_n(df_re.begin(), std::min(df_bins_, df_re.size()), 1.0f);
  std::fill(df_im.begin(), df_im.end(), 0.0f);
  std::fill(low_re.begin(), low_re.end(), 0.0f);
  std::fill(low_im.begin(), low_im.end(), 0.0f);
  gains.fill(1.0f);
  lsnr = kIdentityLsnr;
}

} // namespace vorn::denoise
