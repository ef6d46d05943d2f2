/*
 * Keeps one shared voice state for a call: settings and mute changes write its atomics, and the
 * audio thread and the remote readers receive it by shared pointer. A changed device needs a new
 * audio thread instead, which restart_audio builds from the stored settings. start lists the
 * remote voice before it launches that thread, and start_feed adds more sources to the same voice
 * list.
 */
#include "voice/native_voice/peer_audio.h"

namespace vorn {

namespace {

ProcessingOptions call_processing() {
  ProcessingOptions options;
  options.echo_cancellation = true;
  options.noise_suppression = true;
  options.auto_gain_control = true;
  options.vexilor = false;
  return options;
}

} // namespace

PeerAudio::PeerAudio(const PeerAudioSettings& settings)
    : settings_{std::nullopt, std::nullopt, 1.0F, 1.0F, OutputSide::both, false, false},
      shared_(std::make_shared<VoiceOutputShared>(0, true, false, OutputSide::both, 1.0F, 1.0F, call_processing(),
                                                  std::map<std::string, float>{})),
      microphone_(std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, 48000, 1,
                                                                      0)) {
  // With no configuration this cannot start a thread, and it takes the deafened flag from the
  // settings.
  apply_settings(std::nullopt, settings);
}

PeerAudio::~PeerAudio() {
  // The readers are detached and hold their own shared pointers, so nothing waits for them here;
  // they leave once they see one of these flags.
  shared_->ended.store(true);
  if (audio_) audio_->stop_detached();
  std::lock_guard lock(tasks_->mutex);
  for (auto& [source, task] : tasks_->tasks) task.abort->store(true);
}

void PeerAudio::apply_settings(std::optional<PeerAudioThreadConfig> config, const PeerAudioSettings& settings) {
  // Compared before settings_ is overwritten below.
  const bool devices_changed =
      settings.inputDevice != settings_.inputDevice || settings.outputDevice != settings_.outputDevice;
  shared_->input_volume.store(sanitized_input_volume(settings.inputGain));
  shared_->output_volume.store(sanitized_output_volume(settings.outputGain));
  shared_->output_side.store(static_cast<std::uint32_t>(settings.outputSide));
  shared_->balance_incoming_voices.store(settings.balanceIncomingVoices);
  bool restart_epoch = devices_changed;
  // A call that brings a configuration leaves the deafened flag as it is.
  if (!config && shared_->deafened.exchange(settings.deafened) != settings.deafened) restart_epoch = true;
  if (restart_epoch) {
    shared_->mic_epoch.fetch_add(1);
    microphone_->clear_buffer();
  }
  // Must precede restart_audio, which reads the devices from settings_.
  settings_ = settings;
  if (config && devices_changed && audio_) restart_audio(std::move(*config));
}

void PeerAudio::set_muted(bool muted, bool deafened, std::uint32_t revision) {
  // Drops late and repeated changes: after revision 5, another 5 or a 4 is ignored. The counter
  // starts at 0, so revision 0 is never applied.
  if (revision <= mute_revision_) return;
  mute_revision_ = revision;
  // exchange returns the old value, so the epoch advances on a real change and not on a repeated
  // one.
  if (shared_->deafened.exchange(deafened) != deafened) {
    shared_->mic_epoch.fetch_add(1);
    microphone_->clear_buffer();
  }
  if (shared_->muted.exchange(muted) != muted) shared_->mic_epoch.fetch_add(1);
  if (muted) microphone_->clear_buffer();
}

void PeerAudio::start(PeerAudioThreadConfig config, media_bindings::MediaTrack track) {
  if (audio_) return;
  pump_remote_audio(std::move(track), "peer", "peer", true, false, voices_, tasks_, shared_);
  restart_audio(std::move(config));
}

// The old thread is stopped and joined before the new one opens the same
// devices: two audio threads of one call never run at once.
void PeerAudio::restart_audio(PeerAudioThreadConfig config) {
  if (audio_) {
    audio_->stop_and_join();
    audio_.reset();
  }
  audio_.emplace(spawn_audio_thread(AudioThreadConfig{config.emitter, config.host, settings_.inputDevice,
                                                      settings_.outputDevice, shared_, voices_, microphone_,
                                                      config.phase, config.clock, nullptr}));
}

// The feed plays under the key "peer" but is listed by its own source_id, so reusing an id
// replaces the earlier feed. The result carries what stop_remote_voice needs.
PeerAudioFeed PeerAudio::start_feed(const std::string& source_id, media_bindings::MediaTrack track) {
  pump_remote_audio(std::move(track), source_id, "peer", false, true, voices_, tasks_, shared_);
  return PeerAudioFeed{source_id, voices_, tasks_};
}

} // namespace vorn
