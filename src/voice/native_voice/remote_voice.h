#pragma once

// Remote voices into the output mixer: pump_remote_audio registers one
// `IncomingVoice` per remote audio track and starts a reader that copies the
// track's 10 ms frames (48 kHz stereo) into the voice's queue of 24 frames,
// dropping the oldest when the mixer falls behind.
//
// Thread-safety: any thread. Each reader runs on a thread of its own, since
// reading a track waits; it stops when aborted, when its track ends or when
// the session's `ended` is set, and then removes its voice.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <vorn/media_bindings/media_track.h>

#include "voice/voice_output.h"

namespace vorn {

inline constexpr std::size_t kRemoteVoiceQueue = 24;
inline constexpr std::size_t kRemoteStreamQueue = 10;

struct RemoteVoiceTask {
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
};

struct RemoteVoiceTasks {
  std::mutex mutex;
  std::map<std::string, RemoteVoiceTask> tasks;  // by source id; guarded by mutex
};

// The identity a voice key plays under: the text before its first ":".
[[nodiscard]] std::string voice_identity(const std::string& voice_key);

// An `IncomingVoice` for a feed (no queue attached yet).
[[nodiscard]] IncomingVoice make_incoming_voice(const std::string& source_id, const std::string& voice_key,
                                                bool person, bool stream);

// Offers a frame, dropping the oldest queued one when the queue is full;
// false when the queue has no receiver left.
bool offer_voice_frame(VoiceFrameQueue& queue, VoiceFrame frame);

void pump_remote_audio(media_bindings::MediaTrack track, const std::string& source_id, const std::string& voice_key,
                       bool person, bool stream, const std::shared_ptr<IncomingVoices>& voices,
                       const std::shared_ptr<RemoteVoiceTasks>& tasks, const std::shared_ptr<VoiceOutputShared>& shared);

// Aborts the source's reader and removes its voices.
void stop_remote_voice(const std::string& source_id, IncomingVoices& voices, RemoteVoiceTasks& tasks);

} // namespace vorn
