#pragma once

// The kit's audio processing module for one microphone: echo canceller
// (AEC3), adaptive digital gain controller, high-pass filter and noise
// suppressor at its moderate level, each switched on or off at creation; the
// other settings keep the kit's defaults.
//
// Frames are 10 ms at 48 kHz: capture frames mono (480 samples), reverse
// (playback) blocks interleaved stereo (960 samples).
//
// Thread-safety: one instance is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vorn/core/expected.h"

namespace vorn::media_bindings {

struct AudioProcessingSwitches {
  bool echo_canceller = false;
  bool gain_controller = false;
  bool high_pass_filter = false;
  bool noise_suppressor = false;
};

inline constexpr int kProcessingRate = 48'000;
inline constexpr std::size_t kCaptureFrameSamples = 480;
inline constexpr std::size_t kReverseBlockSamples = 960;

class AudioProcessor {
 public:
  [[nodiscard]] static core::Expected<std::unique_ptr<AudioProcessor>, std::string> create(
      AudioProcessingSwitches switches);
  ~AudioProcessor();
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // The delay between a reverse block's playout and its echo in the capture.
  [[nodiscard]] core::Expected<void, std::string> set_stream_delay_ms(int delay_ms);
  // `frame`: 480 mono samples, processed in place.
  [[nodiscard]] core::Expected<void, std::string> process_capture(std::span<std::int16_t> frame);
  // `block`: 960 interleaved stereo samples as they went to the speakers.
  [[nodiscard]] core::Expected<void, std::string> process_reverse(std::span<const std::int16_t> block);

 private:
  struct Impl;
  explicit AudioProcessor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vorn::media_bindings
