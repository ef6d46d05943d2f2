#include "vorn/media_bindings/resampler.h"

#include <common_audio/resampler/include/push_resampler.h>

namespace vorn::media_bindings {

struct AudioResampler::Impl {
  webrtc::PushResampler<std::int16_t> resampler;
};

AudioResampler::AudioResampler(int source_rate, int destination_rate, std::size_t channels)
    : impl_(std::make_unique<Impl>()) {
  impl_->resampler.InitializeIfNeeded(source_rate, destination_rate, channels);
}

AudioResampler::~AudioResampler() = default;

std::size_t AudioResampler::resample(const std::int16_t* source, std::size_t source_samples,
                                     std::int16_t* destination, std::size_t destination_capacity) {
  const int written = impl_->resampler.Resample(source, source_samples, destination, destination_capacity);
  return written < 0 ? 0 : static_cast<std::size_t>(written);
}

} // namespace vorn::media_bindings
