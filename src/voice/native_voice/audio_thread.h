#pragma once

// The audio thread of a voice session (or of a call's own audio engine): it
// opens the playback stream, then the microphone, starts the microphone pump
// between them and watches for failures. A failed run is torn down and run
// again after 0.5 s, 1 s and 1.5 s; the fourth run stays until stopped.
// Everything it learns goes out as `native-voice` events, phases and
// breadcrumbs; nothing is returned.
//
// Thread-safety: spawn_audio_thread may be called from any thread; the thread
// runs on its own ("vorn-voice-audio") and is stopped through its flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <vorn/audio_host/audio_host.h>
#include <vorn/core/clock.h>
#include <vorn/media_bindings/audio.h>

#include "voice/stream_callbacks.h"
#include "voice/voice_event.h"
#include "voice/voice_output.h"

namespace vorn {

inline constexpr std::chrono::milliseconds kAudioThreadPoll{100};

struct AudioThreadConfig {
  VoiceEventEmitter emitter;
  audio::HostPtr host;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::shared_ptr<VoiceOutputShared> shared;
  std::shared_ptr<IncomingVoices> voices;
  std::shared_ptr<media_bindings::NativeAudioSource> microphone;
  VoicePhaseLog* phase = nullptr;  // the process's record when null
  // Times the recovery delays; the steady clock when null.
  std::shared_ptr<core::Clock> clock;
  // Publishes the voice state when the pump changed it; may be empty.
  std::function<void()> publish_state;
};

struct [[nodiscard]] AudioThreadHandle {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;  // not joinable when the system refused to start it

  // Sets the flag and lets the thread end by itself.
  void stop_detached();
  // Sets the flag and waits for the thread; blocks (run it on the blocking pool).
  void stop_and_join();
};

// The delay before run `attempt` (0-based count of recoveries so far); none
// from the third recovery on.
[[nodiscard]] std::optional<std::chrono::milliseconds> recovery_delay(std::uint32_t attempt);

AudioThreadHandle spawn_audio_thread(AudioThreadConfig config);

// The thread body.
void run_audio_thread(AudioThreadConfig config, std::shared_ptr<std::atomic<bool>> stop);

} // namespace vorn
