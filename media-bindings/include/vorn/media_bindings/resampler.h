#pragma once

// The kit's audio resampler for interleaved 16-bit audio: a fixed source and
// destination rate and channel count, fed 10 ms at a time.
//
// Thread-safety: one instance is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn::media_bindings {

class AudioResampler {
 public:
  AudioResampler(int source_rate, int destination_rate, std::size_t channels);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // Resamples one 10 ms block; returns the samples written to `destination`
  // (all channels), or 0 when the sizes do not fit.
  std::size_t resample(const std::int16_t* source, std::size_t source_samples, std::int16_t* destination,
                       std::size_t destination_capacity);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vorn::media_bindings
