/*
 * Moves frames from each remote track into a bounded queue that its IncomingVoice entry shares
 * with the reader. pump_remote_audio lists the voice, starts a detached read_track thread, then
 * records that thread's abort flag under the source id. The flag also settles cleanup: a reader
 * that ends by itself removes its voice, while an aborted one leaves that to whoever aborted it.
 */
#include "voice/native_voice/remote_voice.h"

#include <algorithm>
#include <chrono>

#include <vorn/core/log.h>
#include <vorn/core/threads.h>
#include <vorn/media_bindings/audio.h>

#include "general/text_rules.h"
#include "voice/voice_event.h"

namespace vorn {

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kChannels = 2;
constexpr auto kFrameWait = std::chrono::milliseconds(100);

void remove_voices(IncomingVoices& voices, const std::string& source_id) {
  std::lock_guard lock(voices.mutex);
  std::erase_if(voices.voices, [&](const IncomingVoice& v) { return v.source_id == source_id; });
}

void read_track(media_bindings::MediaTrack track, std::string source_id, std::shared_ptr<VoiceFrameQueue> queue,
                std::shared_ptr<IncomingVoices> voices, std::shared_ptr<VoiceOutputShared> shared,
                std::shared_ptr<std::atomic<bool>> abort) {
  media_bindings::NativeAudioStream stream(track, kRate, kChannels, kRemoteStreamQueue);
  while (!abort->load()) {
    // The bounded wait lets both flags be read again about every 100 ms even when no frame
    // arrives.
    auto frame = stream.next_frame(kFrameWait);
    // Checked again because the flag may have been raised during the wait; a frame that came in
    // meanwhile is then not queued.
    if (abort->load()) break;
    if (shared->ended.load()) break;
    if (!frame) continue;
    if (frame->data.empty()) continue;
    if (!offer_voice_frame(*queue, VoiceFrame{std::chrono::steady_clock::now(), std::move(frame->data)})) break;
  }
  stream.close();
  // An aborted reader was replaced or stopped by its owner, who removes the voice.
  if (!abort->load()) remove_voices(*voices, source_id);
}

} // namespace

// Without a colon, find returns npos and substr keeps the whole key: "peer" stays "peer", while
// "u7:media" gives "u7".
std::string voice_identity(const std::string& voice_key) { return voice_key.substr(0, voice_key.find(':')); }

IncomingVoice make_incoming_voice(const std::string& source_id, const std::string& voice_key, bool person,
                                  bool stream) {
  IncomingVoice voice;
  voice.identity = voice_identity(voice_key);
  voice.source_id = source_id;
  voice.person = person;
  voice.stream = stream;
  // For example "U7:media" ends up with the identity "u7", while "U7:other" keeps "U7".
  voice.media = voice_key.ends_with(":media");
  // Media volumes are kept by lower-cased identity, as the watch that
  // subscribes the voice looks them up; only persons' voices are routed, so
  // nothing else reads a media voice's identity.
  if (voice.media) voice.identity = unicode::to_lower_unicode(voice.identity);
  if (person) voice.balance.emplace();
  return voice;
}

bool offer_voice_frame(VoiceFrameQueue& queue, VoiceFrame frame) {
  switch (queue.try_push(frame)) {
    case core::RingPush::accepted: return true;
    case core::RingPush::closed: return false;
    case core::RingPush::full: break;
  }
  (void)queue.try_pop();
  // The pop result is ignored because the consumer may have emptied the queue in between. Anything
  // but closed counts as success, so false tells the reader to stop.
  return queue.try_push(frame) != core::RingPush::closed;
}

void pump_remote_audio(media_bindings::MediaTrack track, const std::string& source_id, const std::string& voice_key,
                       bool person, bool stream, const std::shared_ptr<IncomingVoices>& voices,
                       const std::shared_ptr<RemoteVoiceTasks>& tasks,
                       const std::shared_ptr<VoiceOutputShared>& shared) {
  auto queue = std::make_shared<VoiceFrameQueue>(kRemoteVoiceQueue);
  {
    auto voice = make_incoming_voice(source_id, voice_key, person, stream);
    voice.frames = queue;
    std::lock_guard lock(voices->mutex);
    // Erasing and adding under one lock means that no holder of the lock sees two voices for this
    // source.
    std::erase_if(voices->voices, [&](const IncomingVoice& v) { return v.source_id == source_id; });
    voices->voices.push_back(std::move(voice));
  }
  // Copies of the task share one flag through its shared pointer, so the map entry and the
  // reader's capture refer to the same abort.
  RemoteVoiceTask task;
  const bool started = core::start_named_detached_thread(
      "vorn-voice-remote", [track = std::move(track), source_id, queue, voices, shared, abort = task.abort]() mutable {
        read_track(std::move(track), std::move(source_id), std::move(queue), std::move(voices), std::move(shared),
                   std::move(abort));
      });
  if (!started) {
    VORN_WARN(kVoiceLogTarget, "native voice: remote voice reader did not start", {"source", source_id});
    remove_voices(*voices, source_id);
    return;
  }
  std::lock_guard lock(tasks->mutex);
  auto [it, inserted] = tasks->tasks.try_emplace(source_id, task);
  if (!inserted) {
    // The previous reader's flag is raised before its entry is overwritten, since the map is where
    // stop_remote_voice finds it.
    it->second.abort->store(true);
    it->second = task;
  }
}

void stop_remote_voice(const std::string& source_id, IncomingVoices& voices, RemoteVoiceTasks& tasks) {
  {
    // The abort is raised before the voice is removed, and the two locks are taken one after the
    // other, never nested. An unknown source id has no task to abort.
    std::lock_guard lock(tasks.mutex);
    if (auto it = tasks.tasks.find(source_id); it != tasks.tasks.end()) {
      it->second.abort->store(true);
      tasks.tasks.erase(it);
    }
  }
  remove_voices(voices, source_id);
}

} // namespace vorn
