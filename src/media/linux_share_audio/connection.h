#pragma once

// One connection to the local sound server (PulseAudio, or PipeWire's
// PulseAudio server) through libpulse loaded at run time: a private main loop
// dispatched without blocking, discovery cycles that list sinks, clients and
// playback streams, and the isolated record streams of a capture, each on
// the monitor of one chosen stream's sink and restricted to that one stream
// (`pa_stream_set_monitor_stream`). No sink is created and no stream is
// moved, so nothing needs restoring afterwards.
//
// Thread-safety: a connection and every callback of it run on the thread
// that connected it; it is torn down there too.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vorn/audio_host/pulse_api.h>

#include "media/linux_share_audio/audio_target.h"
#include "media/linux_share_audio/discovery.h"
#include "media/linux_share_audio/mixer.h"
#include "vorn/core/expected.h"

namespace vorn::linux_share_audio {

// Where the sound server and the process table are found; tests point these
// at a library built without an entry point, or at /proc fixtures.
struct SoundServerEnv {
  std::string library = audio::kPulseLibrary;
  ProcFs proc;
  std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
};

inline constexpr std::size_t kMaxCaptureStreams = 32;
inline constexpr int kDeathsBeforeGivingUp = 3;

// One isolated monitor stream and its place in the mix.
struct CaptureStream {
  MixSource mix;
  std::chrono::steady_clock::time_point created;
  pa_stream* stream = nullptr;
  std::uint32_t sink = 0;
  // Bytes the library holds for this stream and that were not taken yet, as
  // its read callback reports them; a stream without any is not peeked.
  std::size_t unread = 0;
};

class DesktopAudioConnection {
 public:
  // Connects (3 s at most, polled every 5 ms, cancelled by `stop`) and starts
  // the first discovery cycle. Errors: "selected audio app has closed", the
  // library's load error, "create audio mainloop", "create audio context",
  // "connect to desktop audio", "desktop audio mainloop stopped", "desktop
  // audio server rejected the connection", "desktop audio requires a local
  // server", "desktop audio connection timed out or cancelled", "list
  // desktop audio streams".
  [[nodiscard]] static core::Expected<std::unique_ptr<DesktopAudioConnection>, std::string> connect(
      const std::atomic<bool>& stop, const AudioTarget& target, const SoundServerEnv& env = {});

  DesktopAudioConnection(const DesktopAudioConnection&) = delete;
  DesktopAudioConnection& operator=(const DesktopAudioConnection&) = delete;
  // Operations, capture streams, context, main loop, then the library.
  ~DesktopAudioConnection();

  // Up to 32 non-blocking main-loop iterations; "desktop audio mainloop stopped".
  [[nodiscard]] core::Expected<void, std::string> dispatch();
  // Everything the server has sent by now, in non-blocking iterations until
  // none is left (a capture's pass, which reads 10 ms of every stream at
  // once); "desktop audio mainloop stopped".
  [[nodiscard]] core::Expected<void, std::string> dispatch_all();
  [[nodiscard]] bool context_ready() const;

  // Asks the server for change events of sinks, clients and playback
  // streams. Without them (the request cannot be sent, or the server
  // refuses it) the capture lists the server on its fixed period instead.
  void subscribe_changes();
  [[nodiscard]] bool subscribed() const { return subscribed_; }
  // Whether a change event arrived since the last call.
  [[nodiscard]] bool take_changes() { return std::exchange(changed_, false); }

  // Clears the state and starts the three listings. Errors: "selected audio
  // app has closed", "list desktop audio streams".
  [[nodiscard]] core::Expected<void, std::string> start_discovery_cycle();
  // Whether the chosen application still runs (always, for "desktop").
  [[nodiscard]] bool target_alive() const { return audio_target_alive(state_.target, state_.proc); }
  // True once the cycle's listings have ended and its streams are classified.
  [[nodiscard]] bool finish_discovery_cycle() { return state_.finish_cycle(); }
  void release_pending_operations();
  [[nodiscard]] DiscoveryState& discovery() { return state_; }

  // Brings the capture streams in step with the cycle's chosen streams.
  [[nodiscard]] core::Expected<void, std::string> apply_chosen_streams(MixerState& mixer);
  // Reads what the streams hold into their rings; the sink inputs whose
  // stream died. Error: "invalid desktop audio frame".
  [[nodiscard]] core::Expected<std::vector<std::uint32_t>, std::string> read_capture_streams(
      MixerState& mixer, std::chrono::steady_clock::time_point now);
  // Releases dead streams and counts the deaths. Error: "isolated playback
  // capture repeatedly failed" on a third death of a still-chosen input.
  [[nodiscard]] core::Expected<void, std::string> handle_dead_streams(MixerState& mixer,
                                                                     const std::vector<std::uint32_t>& dead);
  // The capture streams' places in the mix, valid until the set changes.
  [[nodiscard]] const std::vector<MixSource*>& mix_sources();
  [[nodiscard]] std::size_t stream_count() const { return streams_.size(); }

 private:
  DesktopAudioConnection(audio::PulseApi api, const AudioTarget& target, const SoundServerEnv& env);
  void release_capture_stream(CaptureStream& stream);
  static void on_readable(pa_stream*, std::size_t bytes, void* user);
  [[nodiscard]] core::Expected<void, std::string> dispatch_up_to(int iterations);
  static void on_change(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user);
  friend struct ListingCallbacks;

  // What the listing callbacks receive as their user data.
  struct Listing {
    const audio::PulseApi* api;
    DiscoveryState* state;
  };

  audio::PulseApi api_;
  DiscoveryState state_;
  Listing listing_{&api_, &state_};
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<pa_operation*> pending_;
  bool subscribed_ = false;
  bool changed_ = false;  // set by change events, on this thread
  std::map<std::uint32_t, std::unique_ptr<CaptureStream>> streams_;
  std::vector<MixSource*> mix_sources_;  // storage reused by mix_sources()
};

// The sink inputs whose capture stream is no longer wanted: no longer
// chosen, or chosen on another sink than the one it monitors.
[[nodiscard]] std::vector<std::uint32_t> streams_to_release(
    const std::map<std::uint32_t, std::uint32_t>& stream_sinks, const std::map<std::uint32_t, std::uint32_t>& chosen);

} // namespace vorn::linux_share_audio
