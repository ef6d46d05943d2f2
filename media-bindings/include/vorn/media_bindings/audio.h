#pragma once

// Audio in and out of the kit without a sound card.
//
// `NativeAudioSource` feeds a local audio track with 16-bit interleaved PCM in
// 10 ms frames. With queue 0 each frame goes to the track at once; with a
// queue of N ms up to N ms wait and a 10 ms clock thread passes one frame on
// per tick, and `capture_frame` waits for room.
//
// `NativeAudioStream` reads a (remote) audio track into 10 ms frames at the
// rate and channel count asked for, converted with the kit's resampler; when
// its queue is full the oldest frame is dropped. Remote tracks only deliver
// while a factory's audio device pulls playout, which ours does every 10 ms.
//
// The processing switches are carried to the kit's source options; the
// bindings build no processing of their own.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/media_bindings/media_track.h"

namespace vorn::media_bindings {

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

struct AudioFrame {
  std::vector<std::int16_t> data;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t samples_per_channel = 0;
};

class NativeAudioSource {
 public:
  struct Impl;
  // `sample_rate` a multiple of 100 Hz, `channels` 1 or 2.
  NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate,
                    std::uint32_t channels, std::uint32_t queue_ms);
  ~NativeAudioSource();
  NativeAudioSource(const NativeAudioSource&) = delete;
  NativeAudioSource& operator=(const NativeAudioSource&) = delete;

  [[nodiscard]] std::uint32_t sample_rate() const;
  [[nodiscard]] std::uint32_t channels() const;
  [[nodiscard]] AudioSourceOptions options() const;

  // `samples` interleaved, a whole number of 10 ms frames at the source's
  // channel count. Blocks while the queue is full. Errors: a length that is
  // not whole 10 ms frames, or a source that is closed.
  [[nodiscard]] core::Expected<void, std::string> capture_frame(
      std::span<const std::int16_t> samples, std::uint32_t channels);
  // Drops what is queued and not yet passed on.
  void clear_buffer();

  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class NativeAudioStream {
 public:
  struct Impl;
  // `queue_frames` at least 1.
  NativeAudioStream(const MediaTrack& track, std::uint32_t sample_rate, std::uint32_t channels,
                    std::size_t queue_frames);
  ~NativeAudioStream();
  NativeAudioStream(const NativeAudioStream&) = delete;
  NativeAudioStream& operator=(const NativeAudioStream&) = delete;

  // The oldest queued frame, waiting up to `timeout`; nullopt on time-out or
  // after close().
  [[nodiscard]] std::optional<AudioFrame> next_frame(std::chrono::milliseconds timeout);
  // Detaches from the track and wakes waiters.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

} // namespace vorn::media_bindings
