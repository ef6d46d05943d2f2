#pragma once

// The data and error callbacks of the voice engine's device streams: the
// microphone (mono chunks for the pump), the main playback (10 ms mixer
// blocks shaped for the device and resampled when it does not run at 48 kHz),
// a separate output (a jitter buffer over the mixer's blocks with a target
// depth of 3..12 blocks) and a one-shot sound (a stereo clip through a soft
// knee).
//
// Thread-safety: each state is owned by its stream and used by the stream's
// thread only; what they share with other threads are atomics, lock-free
// queues and the mixer's tried locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <vorn/audio_host/audio_host.h>
#include <vorn/core/ring_queue.h>
#include <vorn/media_bindings/resampler.h>

#include "voice/sample_formats.h"
#include "voice/voice_event.h"
#include "voice/voice_output.h"

namespace vorn {

inline constexpr std::size_t kMicChunkQueue = 64;
inline constexpr std::size_t kPlaybackReferenceQueue = 32;

struct MicChunk {
  std::vector<std::int16_t> samples;  // mono, at the stream's rate
  VoiceInstant received_at;
  std::uint64_t mic_epoch = 0;
};

using MicChunkQueue = core::RingQueue<MicChunk>;
using ReferenceQueue = core::RingQueue<std::vector<std::int16_t>>;

// What the main streams report through.
struct VoiceReporting {
  VoiceEventEmitter emitter;
  VoicePhaseLog* phase = nullptr;  // the process's record when null
  std::uint64_t generation = 0;
  void emit(NativeVoiceEvent event) const;
  void breadcrumb(std::string_view text) const;
};

// Capture to callback (input) or callback to playback (output), in whole
// milliseconds, capped at 500; 0 when the instants are the other way round.
[[nodiscard]] std::uint32_t latency_ms(audio::Instant earlier, audio::Instant later);

struct MicCallbackState {
  MicCallbackState(std::uint64_t channels, std::uint32_t rate, std::shared_ptr<MicChunkQueue> queue,
                   std::shared_ptr<VoiceOutputShared> shared, VoiceReporting reporting,
                   std::shared_ptr<std::atomic<bool>> failure);
  InputChannelSelector selector;
  std::shared_ptr<MicChunkQueue> queue;
  std::vector<std::int32_t> scratch;
  std::vector<std::int16_t> pending;
  std::shared_ptr<VoiceOutputShared> shared;
  std::uint64_t channels;
  VoiceReporting reporting;
  std::shared_ptr<std::atomic<bool>> failure;
  bool ready = false;
  bool reported_error = false;
};

void on_microphone_data(MicCallbackState& state, const audio::DeviceBuffer& buffer,
                        const audio::StreamTimestamps& timestamps);
void on_microphone_error(MicCallbackState& state, const audio::StreamError& error);

struct PlaybackCallbackState {
  PlaybackCallbackState(std::uint16_t channels, std::uint32_t rate, std::shared_ptr<ReferenceQueue> reference,
                        std::shared_ptr<VoiceOutputShared> shared, std::shared_ptr<IncomingVoices> voices,
                        VoiceReporting reporting, std::shared_ptr<std::atomic<bool>> failure);
  VoiceReporting reporting;
  bool ready = false;
  bool reported_error = false;
  std::shared_ptr<VoiceOutputShared> shared;
  std::shared_ptr<IncomingVoices> voices;
  std::vector<float> mix;
  std::vector<float> mixer_scratch;
  std::vector<std::int16_t> block16;
  std::vector<std::int16_t> resampled;
  std::vector<float> fifo;
  std::shared_ptr<ReferenceQueue> reference;
  std::uint16_t channels;
  std::uint32_t rate;
  std::unique_ptr<media_bindings::AudioResampler> resampler;
  std::shared_ptr<std::atomic<bool>> failure;
};

void on_playback_data(PlaybackCallbackState& state, const audio::DeviceBuffer& buffer,
                      const audio::StreamTimestamps& timestamps);
void on_playback_error(PlaybackCallbackState& state, const audio::StreamError& error);

struct RouteCallbackState {
  explicit RouteCallbackState(std::shared_ptr<RouteShared> route);
  std::vector<float> fifo;
  std::uint32_t target = 3;
  std::uint64_t long_counter = 0;
  std::uint64_t short_counter = 0;
  std::optional<std::size_t> min_queued;
  bool primed = false;
  std::shared_ptr<RouteShared> route;
  std::size_t block_length;
};

bool pull_route_block(RouteShared& route, std::vector<float>& fifo);
void on_route_data(RouteCallbackState& state, const audio::DeviceBuffer& buffer);
void on_route_error(RouteCallbackState& state, const audio::StreamError& error);

struct OneshotCallbackState {
  OneshotCallbackState(std::shared_ptr<std::atomic<bool>> stop_flag, std::uint16_t channel_count,
                       std::vector<std::int16_t> samples, float gain);
  std::vector<float> scratch;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint16_t channels;
  std::size_t position = 0;
  std::vector<std::int16_t> clip;
  float volume;
};

void on_oneshot_data(OneshotCallbackState& state, const audio::DeviceBuffer& buffer);
void on_oneshot_error(const audio::StreamError& error);

} // namespace vorn
