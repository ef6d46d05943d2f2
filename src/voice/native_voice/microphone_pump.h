#pragma once

// The microphone pump: turns raw microphone chunks into 10 ms frames at
// 48 kHz, runs them through the kit's audio processing with the playback as
// echo reference, applies the input volume, reports the level and hands the
// frames to the microphone's native audio source unless muted or deafened.
//
// Thread-safety: run_microphone_pump runs on its own thread
// ("vorn-voice-pump") and owns its processors; it shares only the queues, the
// atomics of `VoiceOutputShared` and the replacement source lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <vorn/media_bindings/audio.h>

#include "voice/stream_callbacks.h"
#include "voice/voice_output.h"

namespace vorn {

inline constexpr std::chrono::milliseconds kMaxChunkAge{100};
inline constexpr std::uint32_t kMaxStreamDelayMs = 500;
inline constexpr std::chrono::milliseconds kPumpWait{200};
inline constexpr int kCaptureFailuresToStop = 3;

struct PumpInputs {
  VoiceReporting reporting;
  std::shared_ptr<VoiceOutputShared> shared;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<media_bindings::NativeAudioSource> microphone;
  std::shared_ptr<MicChunkQueue> chunks;
  std::shared_ptr<ReferenceQueue> reference;
  std::uint32_t capture_rate = 48'000;
  // The run's stream failure flag: a pump that stops on a failure sets it, so
  // that the audio thread recovers the run instead of keeping it silent.
  std::shared_ptr<std::atomic<bool>> run_failure;
  // Publishes the voice state after the pump muted the session; may be empty.
  std::function<void()> publish_state;
};

// A chunk received more than 100 ms before `now` is too old (exactly 100 ms is kept).
[[nodiscard]] bool chunk_too_old(VoiceInstant received_at, VoiceInstant now);
// Output latency + input latency + the chunk's age capped at 500, then capped at 500.
[[nodiscard]] std::uint32_t stream_delay_ms(std::uint32_t output_latency, std::uint32_t input_latency,
                                            std::chrono::nanoseconds chunk_age);
// The input volume applied to a frame: nothing within 0.001 of 1, else scaled,
// saturated and truncated toward zero.
void apply_input_volume(std::span<std::int16_t> frame, float volume);
// Root mean square scaled by 2^-15.
[[nodiscard]] float frame_level(std::span<const std::int16_t> frame);

void run_microphone_pump(PumpInputs inputs);

} // namespace vorn
