#pragma once

// The sound of chosen desktop applications for a share: one capture at a
// time in the process, on its own thread `vorn-linux-share-audio`, handing
// 10 ms frames (48 kHz interleaved stereo s16) to its owner over a channel
// of three. The owner (a screen share, or shared media publishing) waits for
// the start result, reads frames and status, and stops the capture by
// setting `stop` or dropping the frame receiver. Video never depends on it:
// a capture that fails only logs why and sets `failed`.
//
// Thread-safety: the owner and the worker share only DesktopAudioShared
// (atomics, and the diagnostics under their lock) and the frame channel.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/linux_share_audio/audio_target.h"
#include "media/linux_share_audio/connection.h"
#include "media/linux_share_audio/discovery.h"
#include "media/linux_share_audio/mixer.h"
#include "vorn/core/expected.h"

namespace vorn::linux_share_audio {

inline constexpr const char* kLogTarget = "vorn_desktop_lib::linux_share_audio";

struct DesktopAudioShared {
  std::mutex diagnostics_lock;
  std::optional<AudioDiagnostics> diagnostics;  // guarded by diagnostics_lock
  std::atomic<float> level{0};                  // RMS of the latest frame, 0..1
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};

  [[nodiscard]] std::optional<AudioDiagnostics> read_diagnostics() {
    std::lock_guard lock(diagnostics_lock);
    return diagnostics;
  }
};

// Success once the sound server connection is ready, or the error text.
using StartResult = core::Expected<void, std::string>;

struct DesktopAudioHandle {
  std::shared_ptr<DesktopAudioShared> shared;
  FrameReceiver frames;
  std::future<StartResult> start_result;

  // Asks the worker to end: `stop`, `ready` cleared, and the receiver closed.
  void request_stop();
};

// Opens a capture of `target_text` ("desktop" or an app id). Errors: the
// target's parse texts, "previous desktop audio capture is still closing",
// "start desktop audio worker: <system error>". Connection errors come
// through the start result.
[[nodiscard]] core::Expected<DesktopAudioHandle, std::string> start_desktop_audio(
    std::optional<std::string_view> target_text, const SoundServerEnv& env = {});

// Whether a capture's worker has not finished tearing down yet.
[[nodiscard]] bool desktop_audio_capture_running();

// One discovery on a fresh connection: the apps sorted by name. Errors:
// "audio apps are still loading", the connection's texts, "audio app
// discovery timed out" (2 s), "audio app discovery failed", "desktop audio
// sources could not be safely identified".
[[nodiscard]] core::Expected<std::vector<AudioApp>, std::string> discover_audio_apps(const SoundServerEnv& env = {});

} // namespace vorn::linux_share_audio
