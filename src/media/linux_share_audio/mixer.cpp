/*
 * Buffers each stream's float samples in a ring and sums the rings into 16-bit frames.
 * push_samples() cleans a chunk and appends it to one ring, discarding the oldest samples when
 * room runs out. mix_frame() then takes up to one frame from each primed ring, sends the sum and
 * sets the next deadline. Both work on the one or two contiguous runs a ring hands out, so neither
 * handles wrapping sample by sample.
 */
#include "media/linux_share_audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorn::linux_share_audio {

namespace {

// The loops below go in blocks of a fixed length, which the compiler turns
// into vector instructions at our optimisation level; the rest one by one.
constexpr std::size_t kBlock = 8;

// Non-finite samples become 0, every other one is clamped to [-1, 1].
float sanitised(float sample) {
  const float clamped = std::min(std::max(sample, -1.0F), 1.0F);
  // The comparison is false for NaN and for both infinities, so an infinite sample becomes silence
  // and not full scale.
  return std::fabs(sample) <= std::numeric_limits<float>::max() ? clamped : 0.0F;
}

// Copies `count` f32 samples from `in` (any alignment) to `out`, sanitised.
void copy_sanitised(float* out, const unsigned char* in, std::size_t count) {
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    float block[kBlock];
    std::memcpy(block, in + i * 4, sizeof block);
    for (std::size_t j = 0; j < kBlock; ++j) out[i + j] = sanitised(block[j]);
  }
  for (; i < count; ++i) {
    float sample = 0;
    std::memcpy(&sample, in + i * 4, sizeof sample);
    out[i] = sanitised(sample);
  }
}

// `mixed` must not overlap `samples` and needs room for all of them; mix_frame() ensures this by
// capping its count at one frame.
void add_into(float* __restrict mixed, std::span<const float> samples) {
  std::size_t i = 0;
  for (; i + kBlock <= samples.size(); i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) mixed[i + j] += samples[i + j];
  }
  for (; i < samples.size(); ++i) mixed[i] += samples[i];
}

} // namespace

void SampleRing::drop_front(std::size_t count) {
  count = std::min(count, size_);
  head_ = (head_ + count) % kRingCapacity;
  size_ -= count;
}

SampleRing::Runs<const float> SampleRing::front(std::size_t count) const {
  count = std::min(count, size_);
  // With the head at 4700, a request for 960 samples gives 100 up to the end of the storage and
  // 860 from its start.
  const std::size_t first = std::min(count, kRingCapacity - head_);
  return {std::span<const float>(samples_.data() + head_, first),
          std::span<const float>(samples_.data(), count - first)};
}

SampleRing::Runs<float> SampleRing::extend(std::size_t count) {
  count = std::min(count, kRingCapacity - size_);
  const std::size_t tail = (head_ + size_) % kRingCapacity;
  const std::size_t first = std::min(count, kRingCapacity - tail);
  // The new samples count as buffered from here on, so the caller must fill both runs before
  // anything reads the ring.
  size_ += count;
  return {std::span<float>(samples_.data() + tail, first), std::span<float>(samples_.data(), count - first)};
}

void push_samples(SampleRing& ring, const void* data, std::size_t bytes) {
  std::size_t count = bytes / 4;
  count -= count % 2;
  // A chunk of 5760 samples is cut to 4800, and the input pointer below then skips the first 960
  // of them, or 3840 bytes.
  count = std::min(count, kRingCapacity);
  if (count == 0) return;
  // Room has to be made first, since extend() shortens a request that does not fit: with 4000
  // samples buffered and 960 arriving, the oldest 160 go.
  if (ring.size() + count > kRingCapacity) ring.drop_front(ring.size() + count - kRingCapacity);
  const auto runs = ring.extend(count);
  if (data == nullptr) {
    std::fill(runs.first.begin(), runs.first.end(), 0.0F);
    std::fill(runs.second.begin(), runs.second.end(), 0.0F);
    return;
  }
  // Earlier samples of the chunk are discarded; chunks need not be aligned.
  const auto* in = static_cast<const unsigned char*>(data) + (bytes / 4 - count) * 4;
  copy_sanitised(runs.first.data(), in, runs.first.size());
  copy_sanitised(runs.second.data(), in + runs.first.size_bytes(), runs.second.size());
}

float mix_frame(const std::vector<MixSource*>& sources, MixerState& state, FrameSender& frames,
                std::chrono::steady_clock::time_point now) {
  std::array<float, kFrameSamples> mixed{};
  for (MixSource* source : sources) {
    if (!source->primed) {
      // A source stays silent until it holds two frames' worth, which gives it a reserve against
      // chunks that arrive late.
      if (source->ring.size() < kPrimingThreshold) continue;
      source->primed = true;
    }
    // A ring that runs dry mid-frame gives what it has and waits to prime again.
    const std::size_t count = std::min(kFrameSamples, source->ring.size());
    const auto runs = source->ring.front(count);
    add_into(mixed.data(), runs.first);
    add_into(mixed.data() + runs.first.size(), runs.second);
    source->ring.drop_front(count);
    if (count < kFrameSamples) source->primed = false;
  }
  AudioFrame frame{};
  double squares = 0;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    // The sum of several sources can leave the range: two at 0.8 give 1.6, which becomes 1. A
    // value of 0.5 scales to 16383.5 and is stored as 16383.
    const float clamped = std::clamp(mixed[i], -1.0F, 1.0F);
    const float scaled = std::clamp(clamped * 32767.0F, -32768.0F, 32767.0F);
    frame[i] = static_cast<std::int16_t>(static_cast<int>(scaled));  // the conversion truncates toward zero
    squares += static_cast<double>(clamped) * clamped;
  }
  const auto rms = static_cast<float>(std::sqrt(squares / kFrameSamples));
  if (!std::isnan(rms)) state.window_peak = std::max(state.window_peak, rms);
  // A frame goes out even when no source is primed, so the reader gets silence and not a gap.
  if (!frames.try_send(frame)) ++state.dropped_total;
  // Counting from the old deadline keeps small delays from adding up: due at 100 ms and run at
  // 104, the next is 110. Run at 125, 110 has already passed, so it becomes 135 and the missed
  // periods are not made up.
  state.next_mix += kMixPeriod;
  if (state.next_mix < now) state.next_mix = now + kMixPeriod;
  return rms;
}

double loudest_dbfs(float peak) {
  // Also keeps zero away from the logarithm. A peak of 0.5 gives -6.02, rounded to -6.0.
  if (peak <= 0.000001F) return -120.0;
  return std::round(20.0 * std::log10(static_cast<double>(peak)) * 10.0) / 10.0;
}

} // namespace vorn::linux_share_audio
