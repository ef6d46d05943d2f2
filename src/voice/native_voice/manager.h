#pragma once

// The one native voice session of the host, in a LiveKit room.
//
// `NativeVoiceManager` is the managed slot of that session. Every voice call
// carries the generation the web interface chose when it joined; a join or a
// leave raises the manager's generation (it only grows), and a call whose
// generation is no longer the newest, or whose session has ended, changes
// nothing (the session check). Join, leave and the audio restarts hold the
// join lock for their whole run, so at most one of them rebuilds the session
// at a time.
//
// What a session owns: the room, the shared voice state (`VoiceOutputShared`)
// that the audio thread, the pump and the mixer read, the microphone track on
// a 48 kHz mono native audio source, the audio thread, the remote voices and
// the room event task that follows the room until it is lost.
//
// Thread-safety: every operation may be called from any thread; the async
// ones run on the runtime. Lock order: the join lock, then the session lock,
// then any lock inside `VoiceOutputShared`. No lock is held across an await.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/audio_host/audio_host.h>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>
#include <vorn/core/sync.h>
#include <vorn/livekit_room/room.h>
#include <vorn/media_bindings/audio.h>
#include <vorn/media_bindings/key_derivation_cache.h>

#include "media/native_video/remote_video.h"
#include "voice/native_voice/audio_thread.h"
#include "voice/native_voice/remote_voice.h"
#include "voice/native_voice/video_state.h"
#include "voice/recording_consent.h"
#include "voice/voice_event.h"
#include "voice/voice_output.h"
#include "voice/voice_records.h"

namespace vorn {

inline constexpr std::chrono::seconds kVoiceSetupDeadline{20};
inline constexpr std::chrono::seconds kVoiceStatePublishLimit{10};
inline constexpr std::chrono::seconds kMicrophoneRestoreLimit{5};
inline constexpr std::chrono::seconds kRoomCloseLimit{5};
inline constexpr std::chrono::seconds kFailedRoomCloseLimit{2};
inline constexpr std::chrono::seconds kRoomTaskLimit{2};

inline constexpr std::string_view kInvalidGeneration = "invalid voice generation";
inline constexpr std::string_view kJoinSuperseded = "voice join superseded or cancelled";
inline constexpr std::string_view kJoinCancelled = "voice join cancelled";
inline constexpr std::string_view kSetupTimedOut = "voice setup timed out";

using RoomConnector = std::function<core::Expected<livekit_room::RoomPtr, std::string>(
    const std::string& url, const std::string& token, const livekit_room::RoomOptions& options)>;

// What the voice engine needs of the host: handed to every operation that
// starts work, and kept by the session for its tasks.
struct VoiceContext {
  core::Runtime* runtime = nullptr;
  audio::HostPtr host;
  VoiceEventEmitter emitter;
  std::shared_ptr<core::Clock> clock;  // every voice deadline
  VoicePhaseLog* phase = nullptr;      // the process's record when null
  RoomConnector connect;               // Room::connect when empty
  // ICE interfaces of the rooms (tests keep to loopback).
  int network_ignore_mask = 0;
  [[nodiscard]] VoicePhaseLog& phase_log() const;
};

struct MicrophonePublication {
  MicrophonePublication(media_bindings::MediaTrack microphone, std::shared_ptr<media_bindings::NativeAudioSource> input)
      : track(std::move(microphone)), source(std::move(input)) {}
  livekit_room::TrackPublishOptions options;  // carries the microphone track; under restore_lock
  std::string track_name;
  // Replaced by a restoration: a fresh track on the same source.
  media_bindings::MediaTrack track;  // guarded by sid_mutex
  std::shared_ptr<media_bindings::NativeAudioSource> source;
  core::AsyncMutex restore_lock;
  std::uint64_t restorations = 0;  // under restore_lock
  std::mutex sid_mutex;
  std::string sid;  // guarded by sid_mutex; the current publication's
};

struct VoiceSession {
  livekit_room::RoomPtr room;
  std::shared_ptr<VoiceOutputShared> shared;
  std::shared_ptr<MicrophonePublication> publication;
  std::shared_ptr<IncomingVoices> voices;
  std::optional<AudioThreadHandle> audio;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::shared_ptr<RemoteVoiceTasks> remote_tasks;
  std::optional<core::Task<void>> room_task;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<NativeVideoState> video;
  // Remote video: the watch decides every remote subscription of the room.
  native_video::RemoteVideoPtr remote_video;
  native_video::WatchRoomPtr watch_room;
  native_video::MediaListening media_listening;  // the last applied watch's
  std::uint64_t generation = 0;
};

// What the operation broadcast borrows of the live session.
struct BroadcastSessionParts {
  std::shared_ptr<VoiceOutputShared> shared;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<IncomingVoices> voices;
  std::shared_ptr<RemoteVoiceTasks> tasks;
};

// What the video commands borrow of the live session.
struct VideoSessionHandles {
  std::shared_ptr<NativeVideoState> video;
  livekit_room::RoomPtr room;
};

// What watching remote video reaches of a live session.
struct VideoWatchHandles {
  native_video::RemoteVideoPtr video;
  native_video::WatchRoomPtr room;
};

// The handles a mute, deafen or publication change gives back to its caller.
struct SessionHandles {
  livekit_room::RoomPtr room;
  std::shared_ptr<MicrophonePublication> publication;
  std::shared_ptr<VoiceOutputShared> shared;
};

struct AudioRestart {
  std::optional<AudioThreadHandle> previous;
  AudioThreadConfig config;
  bool output_changed = false;
};

class NativeVoiceManager {
 public:
  NativeVoiceManager() = default;
  NativeVoiceManager(const NativeVoiceManager&) = delete;
  NativeVoiceManager& operator=(const NativeVoiceManager&) = delete;

  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  [[nodiscard]] NativeVoiceStatus status();
  // Completes when the generation differs from `g`.
  [[nodiscard]] boost::asio::awaitable<void> wait_generation_change(std::uint64_t g);

  [[nodiscard]] boost::asio::awaitable<core::Expected<std::uint64_t, std::string>> join(
      VoiceContext context, NativeVoiceJoinOptions options);
  [[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> leave(VoiceContext context,
                                                                              std::uint64_t g);

  [[nodiscard]] std::optional<SessionHandles> set_muted(const VoiceContext& context, std::uint64_t g, bool muted);
  [[nodiscard]] std::optional<SessionHandles> set_deafened(const VoiceContext& context, std::uint64_t g,
                                                           bool deafened);
  [[nodiscard]] std::optional<SessionHandles> set_recording_consent(std::uint64_t g, RecordingConsent consent);
  [[nodiscard]] std::optional<SessionHandles> set_separate_output_allowed(std::uint64_t g, bool allowed);
  [[nodiscard]] bool set_mic_published(const VoiceContext& context, std::uint64_t g, bool published);
  void set_user_volume(std::uint64_t g, const std::string& identity, float volume);
  void set_stream_volume(std::uint64_t g, const std::string& identity, float volume);
  void set_input_volume(std::uint64_t g, float volume, float output_volume, OutputSide side,
                        std::optional<bool> balance);
  [[nodiscard]] bool play_clip(std::uint64_t g, std::vector<std::int16_t> samples, std::uint32_t clip_id,
                               float volume);
  // Takes clips out of the session's queue: all of them without ids, else
  // those named and those already finished. The mixer's next block no
  // longer has them.
  void stop_clips(std::uint64_t g, const std::optional<std::vector<std::uint32_t>>& ids);
  // Applied: the shared state (absent when the route lock could not be had).
  [[nodiscard]] std::optional<std::shared_ptr<VoiceOutputShared>> set_user_output(
      std::uint64_t g, const std::string& identity, const std::optional<NativeOutputRoute>& route);

  enum class DevicesResult { refused, unchanged, restart };
  [[nodiscard]] std::pair<DevicesResult, std::optional<AudioRestart>> set_devices(
      const VoiceContext& context, std::uint64_t g, std::optional<std::string> input,
      std::optional<std::string> output);
  [[nodiscard]] std::optional<AudioRestart> restart_audio(const VoiceContext& context, std::uint64_t g);
  [[nodiscard]] bool install_audio_thread(std::uint64_t g, AudioThreadHandle handle);
  // The video state and room of the live session of `g`; nothing for a
  // stale generation, no session or a session that has ended.
  [[nodiscard]] std::optional<VideoSessionHandles> session_for_video(std::uint64_t g);
  // Likewise the shared record, connected flag and voice output of the session.
  [[nodiscard]] std::optional<BroadcastSessionParts> session_for_broadcast(std::uint64_t g);

  // The live session's remote video and its room (none for a stale
  // generation or a session that is ending).
  [[nodiscard]] std::optional<VideoWatchHandles> video_watch(std::uint64_t g);
  // Keeps the media listening of the watch just applied.
  void set_media_listening(std::uint64_t g, native_video::MediaListening media);

  [[nodiscard]] core::AsyncMutex& join_lock() { return join_lock_; }

 private:
  // Runs `op` on the live session of generation `g` under the session lock.
  template <typename Op>
  auto with_session(std::uint64_t g, Op op) -> std::optional<decltype(op(std::declval<VoiceSession&>()))>;

  bool raise_generation(std::uint64_t to);  // true when it rose
  AudioThreadConfig audio_config(const VoiceContext& context, VoiceSession& session) const;

  [[nodiscard]] boost::asio::awaitable<core::Expected<std::uint64_t, std::string>> join_locked(
      VoiceContext context, NativeVoiceJoinOptions options);

  core::Notifier generation_changed_;
  // Room keys derived once for as long as the manager lives: rejoining a
  // room, or another room with the same key, does not derive again.
  std::shared_ptr<media_bindings::KeyDerivationCache> key_derivations_ =
      std::make_shared<media_bindings::KeyDerivationCache>();
  std::mutex session_mutex_;
  std::optional<VoiceSession> session_;  // guarded by session_mutex_
  std::atomic<std::uint64_t> generation_{0};
  core::AsyncMutex join_lock_;
};

// Whether the local participant may publish the microphone: permissions
// received, publishing allowed, and no source list or one naming it.
[[nodiscard]] bool room_has_microphone_track(const livekit_room::Room& room);

// Sends the voice state as the local participant's metadata; coalesces
// overlapping calls so that the last change is always sent.
void publish_voice_state(livekit_room::Room& room, VoiceOutputShared& shared);

// Publishes the microphone again when the server has dropped it.
[[nodiscard]] boost::asio::awaitable<void> restore_microphone_publication(VoiceContext context,
                                                                          std::shared_ptr<MicrophonePublication> pub,
                                                                          livekit_room::RoomPtr room,
                                                                          std::shared_ptr<VoiceOutputShared> shared);

// The participants event: the local participant first.
void emit_room_snapshot(const VoiceContext& context, const livekit_room::Room& room, VoiceOutputShared& shared);
// Keeps the set of remote participants who allow a separate output.
void sync_separate_output_peers(const livekit_room::Room& room, VoiceOutputShared& shared);

// "input=… output=…" with "default" for an absent device.
[[nodiscard]] std::string join_phase_detail(const NativeVoiceJoinOptions& options);

} // namespace vorn
