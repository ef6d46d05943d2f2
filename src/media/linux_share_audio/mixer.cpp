#include "media/linux_share_audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorn::linux_share_audio {

void SampleRing::drop_front(std::size_t count) {
  count = std::min(count, size_);
  head_ = (head_ + count) % kRingCapacity;
  size_ -= count;
}

void SampleRing::push(float sample) {
  if (size_ == kRingCapacity) drop_front(1);
  samples_[(head_ + size_) % kRingCapacity] = sample;
  ++size_;
}

void push_samples(SampleRing& ring, const void* data, std::size_t bytes) {
  std::size_t count = bytes / 4;
  count -= count % 2;
  count = std::min(count, kRingCapacity);
  if (count == 0) return;
  if (ring.size() + count > kRingCapacity) ring.drop_front(ring.size() + count - kRingCapacity);
  if (data == nullptr) {
    for (std::size_t i = 0; i < count; ++i) ring.push(0.0F);
    return;
  }
  const auto* bytes_in = static_cast<const unsigned char*>(data);
  const std::size_t first = bytes / 4 - count;  // earlier samples are discarded
  for (std::size_t i = 0; i < count; ++i) {
    float sample = 0;
    std::memcpy(&sample, bytes_in + (first + i) * 4, sizeof sample);  // chunks need not be aligned
    ring.push(std::isfinite(sample) ? std::clamp(sample, -1.0F, 1.0F) : 0.0F);
  }
}

float mix_frame(const std::vector<MixSource*>& sources, MixerState& state, FrameSender& frames,
                std::chrono::steady_clock::time_point now) {
  std::array<float, kFrameSamples> mixed{};
  for (MixSource* source : sources) {
    if (!source->primed) {
      if (source->ring.size() < kPrimingThreshold) continue;
      source->primed = true;
    }
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      if (source->ring.size() == 0) {
        source->primed = false;
        break;
      }
      mixed[i] += source->ring.pop();
    }
  }
  AudioFrame frame{};
  double squares = 0;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const float clamped = std::clamp(mixed[i], -1.0F, 1.0F);
    const float scaled = std::clamp(clamped * 32767.0F, -32768.0F, 32767.0F);
    frame[i] = static_cast<std::int16_t>(std::trunc(scaled));
    squares += static_cast<double>(clamped) * clamped;
  }
  const auto rms = static_cast<float>(std::sqrt(squares / kFrameSamples));
  if (!std::isnan(rms)) state.window_peak = std::max(state.window_peak, rms);
  if (!frames.try_send(frame)) ++state.dropped_total;
  state.next_mix += kMixPeriod;
  if (state.next_mix < now) state.next_mix = now + kMixPeriod;
  return rms;
}

double loudest_dbfs(float peak) {
  if (peak <= 0.000001F) return -120.0;
  return std::round(20.0 * std::log10(static_cast<double>(peak)) * 10.0) / 10.0;
}

} // namespace vorn::linux_share_audio
