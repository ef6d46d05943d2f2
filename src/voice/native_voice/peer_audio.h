#pragma once

// The audio engine of one Peerweave call: its own shared voice state
// (generation 0, so its events stay inside), its own incoming voices and
// microphone source, and an audio thread of its own, independent of any voice
// session. The call plays the remote voice as "peer" and captures the local
// microphone through the same audio thread and pump as a session.
//
// Thread-safety: the call keeps its `PeerAudio` under a lock of its own and
// calls these members while holding it; they may block while an old audio
// thread stops.

#include <cstdint>
#include <memory>
#include <optional>

#include <vorn/media_bindings/media_track.h>

#include "voice/native_voice/audio_thread.h"
#include "voice/native_voice/remote_voice.h"
#include "voice/voice_records.h"

namespace vorn {

// What the call supplies of an audio thread's configuration; the engine adds
// its shared state, voices, microphone and devices.
struct PeerAudioThreadConfig {
  VoiceEventEmitter emitter;
  audio::HostPtr host;
  VoicePhaseLog* phase = nullptr;
  std::shared_ptr<core::Clock> clock;
};

struct PeerAudioFeed {
  std::string source_id;
  std::shared_ptr<IncomingVoices> voices;
  std::shared_ptr<RemoteVoiceTasks> tasks;
};

class PeerAudio {
 public:
  explicit PeerAudio(const PeerAudioSettings& settings);
  ~PeerAudio();
  PeerAudio(const PeerAudio&) = delete;
  PeerAudio& operator=(const PeerAudio&) = delete;

  // With a configuration, changed devices restart a running audio thread.
  void apply_settings(std::optional<PeerAudioThreadConfig> config, const PeerAudioSettings& settings);
  // Applied only for a revision above the last applied one.
  void set_muted(bool muted, bool deafened, std::uint32_t revision);
  // Plays the call's voice and starts the audio thread, once.
  void start(PeerAudioThreadConfig config, media_bindings::MediaTrack track);
  // Stops a running audio thread (and waits for it), then starts a new one.
  void restart_audio(PeerAudioThreadConfig config);
  // Feeds a shared screen's sound as a stream of "peer".
  [[nodiscard]] PeerAudioFeed start_feed(const std::string& source_id, media_bindings::MediaTrack track);

  [[nodiscard]] const std::shared_ptr<VoiceOutputShared>& shared() const { return shared_; }
  // The call's microphone, which the call's voice track sends.
  [[nodiscard]] const std::shared_ptr<media_bindings::NativeAudioSource>& microphone() const { return microphone_; }
  [[nodiscard]] const PeerAudioSettings& settings() const { return settings_; }
  [[nodiscard]] bool running() const { return audio_.has_value(); }

 private:
  PeerAudioSettings settings_;
  std::shared_ptr<VoiceOutputShared> shared_;
  std::shared_ptr<IncomingVoices> voices_ = std::make_shared<IncomingVoices>();
  std::shared_ptr<RemoteVoiceTasks> tasks_ = std::make_shared<RemoteVoiceTasks>();
  std::shared_ptr<media_bindings::NativeAudioSource> microphone_;
  std::optional<AudioThreadHandle> audio_;
  std::uint32_t mute_revision_ = 0;
};

} // namespace vorn
