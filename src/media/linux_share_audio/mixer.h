#pragma once

// The sound of the isolated capture streams, buffered per stream and mixed
// on a fixed 10 ms grid into frames of 48 kHz interleaved stereo 16-bit
// samples. Memory is bounded (rings of 50 ms, refused oversized chunks) and
// the mixer never waits on its consumer: a consumer that stops reading costs
// frames, counted, never the capture.
//
// Thread-safety: everything here belongs to the capture thread; only the
// frame channel crosses to the owner.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vorn/core/bounded_queue.h"

namespace vorn::linux_share_audio {

inline constexpr std::size_t kRingCapacity = 4800;      // samples (50 ms stereo)
inline constexpr std::size_t kPrimingThreshold = 1920;  // samples (20 ms)
inline constexpr std::size_t kFrameSamples = 960;       // 480 stereo frames, 10 ms
inline constexpr std::size_t kLargestChunkBytes = 4194304;
inline constexpr std::chrono::milliseconds kMixPeriod{10};
inline constexpr std::size_t kFrameChannelCapacity = 3;

using AudioFrame = std::array<std::int16_t, kFrameSamples>;
using FrameSender = core::QueueSender<AudioFrame>;
using FrameReceiver = core::QueueReceiver<AudioFrame>;

// A FIFO of at most kRingCapacity f32 samples. Samples go in and out in
// runs (at most two contiguous pieces each, where the storage wraps), so a
// 10 ms chunk costs two copies rather than a modulo per sample.
class SampleRing {
 public:
  // At most two contiguous pieces, in order; the second is empty unless the storage wraps.
  template <typename T>
  struct Runs {
    std::span<T> first;
    std::span<T> second;
  };

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] float pop() {
    const float sample = samples_[head_];
    head_ = head_ + 1 == kRingCapacity ? 0 : head_ + 1;
    --size_;
    return sample;
  }
  void drop_front(std::size_t count);
  // The oldest `count` samples (at most size()), left in the ring.
  [[nodiscard]] Runs<const float> front(std::size_t count) const;
  // Appends `count` samples (at most the free room) and returns them to be
  // filled; their values are unspecified until then.
  [[nodiscard]] Runs<float> extend(std::size_t count);

 private:
  std::array<float, kRingCapacity> samples_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// One stream's place in the mix.
struct MixSource {
  SampleRing ring;
  bool primed = false;
};

// Appends a chunk of f32 samples (`data`), or `bytes` of silence for a hole
// (`data` null). Only the last 4800 samples of a chunk count; the oldest
// buffered samples make room; non-finite samples become 0, others are
// clamped to [-1, 1].
void push_samples(SampleRing& ring, const void* data, std::size_t bytes);

struct MixerState {
  std::map<std::uint32_t, std::uint8_t> failure_counts;  // sink input → deaths
  std::chrono::steady_clock::time_point next_mix;
  float window_peak = 0;
  std::uint64_t dropped_total = 0;
};

// Mixes one frame from the primed sources, offers it to `frames` without
// waiting (a full or closed channel drops it and counts it), advances the
// deadline by 10 ms (or to now + 10 ms when late) and returns the frame's RMS.
float mix_frame(const std::vector<MixSource*>& sources, MixerState& state, FrameSender& frames,
                std::chrono::steady_clock::time_point now);

// -120 for a peak of at most 1e-6, else 20·log10(peak) to one decimal.
[[nodiscard]] double loudest_dbfs(float peak);

} // namespace vorn::linux_share_audio
