#pragma once

// What the operation broadcast needs of its neighbours, as small interfaces:
// the operation room (events, the "operation" microphone track, closing),
// the voice session it borrows the microphone from, and the voice output
// that plays a listened broadcast. The room client and the voice engine
// implement them; tests drive the broadcast through doubles.
//
// Thread: every member may be called from any runtime task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/expected.h>
#include <vorn/media_bindings/media_track.h>

namespace vorn::media_bindings {
class NativeAudioSource;
} // namespace vorn::media_bindings

namespace vorn::operation_broadcast {

enum class RoomEventKind { track_subscribed, track_unsubscribed, disconnected, reconnecting, other };

struct RoomEvent {
  RoomEventKind kind = RoomEventKind::other;
  std::string participant_identity;
  std::string track_sid;
  bool audio = false;
};

// The 48 kHz mono source the "operation" track sends and the microphone
// pump feeds while a broadcast is active.
class OperationAudio {
 public:
  virtual ~OperationAudio() = default;
  virtual void mute() = 0;
  virtual void clear_buffered() = 0;
  // The kit's source the microphone pump feeds (none in doubles).
  [[nodiscard]] virtual std::shared_ptr<media_bindings::NativeAudioSource> native_source() { return nullptr; }
};
using OperationAudioPtr = std::shared_ptr<OperationAudio>;

class OperationRoom {
 public:
  virtual ~OperationRoom() = default;
  // The next queued event, or nothing when none is waiting; `ended` tells a
  // closed event stream apart.
  [[nodiscard]] virtual std::optional<RoomEvent> poll_event(bool& ended) = 0;
  // The "operation" track on a fresh 48 kHz mono source (not published).
  [[nodiscard]] virtual OperationAudioPtr create_operation_track() = 0;
  // Publishes the track with the microphone as its source.
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<void, std::string>> publish_operation_track() = 0;
  // Whether the local participant may publish a microphone track.
  [[nodiscard]] virtual bool may_publish_microphone() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> close() = 0;
  // The media of a subscribed remote track (none in doubles).
  [[nodiscard]] virtual std::optional<media_bindings::MediaTrack> remote_track(const std::string& /*track_sid*/) {
    return std::nullopt;
  }
};
using OperationRoomPtr = std::shared_ptr<OperationRoom>;

struct RoomConnectError {
  bool timed_out = false;
};
// Joins the room at `url` with `token`; remote tracks are subscribed
// automatically exactly when `auto_subscribe`.
using OperationRoomConnector = std::function<boost::asio::awaitable<core::Expected<OperationRoomPtr, std::string>>(
    std::string url, std::string token, bool auto_subscribe)>;

// The voice session's shared record, as far as the broadcast reads and
// writes it; the microphone pump sends frames to the tap's source instead
// of the voice room while a tap is set, and drops them while the microphone
// is held. The voice engine implements it over its own session state.
struct BroadcastTap {
  std::uint64_t revision = 0;
  OperationAudioPtr source;
};
class BroadcastVoiceShared {
 public:
  virtual ~BroadcastVoiceShared() = default;
  [[nodiscard]] virtual bool is_closed() const = 0;
  [[nodiscard]] virtual bool is_muted() const = 0;
  [[nodiscard]] virtual bool is_deafened() const = 0;
  [[nodiscard]] virtual bool is_mic_held() const = 0;
  // Sets the tap when `still_current`, asked under the session's lock, holds.
  [[nodiscard]] virtual bool set_tap(BroadcastTap tap, const std::function<bool()>& still_current) = 0;
  [[nodiscard]] virtual bool has_tap() const = 0;
  // Removes the tap if it is the broadcast's of `revision`, holding the
  // microphone until a stop gives it back.
  virtual void release_tap(std::uint64_t revision) = 0;
};

// Plays a listened broadcast's remote audio through the voice output.
class BroadcastPlayback {
 public:
  virtual ~BroadcastPlayback() = default;
  virtual void start_remote_audio(const std::string& identity, const std::string& track_sid, OperationRoom& room) = 0;
  virtual void stop_remote_audio(const std::string& identity) = 0;
};

struct BroadcastSessionHandles {
  std::shared_ptr<BroadcastVoiceShared> shared;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<BroadcastPlayback> playback;
};

// The voice session manager, as the broadcast commands use it.
class BroadcastVoice {
 public:
  virtual ~BroadcastVoice() = default;
  [[nodiscard]] virtual std::uint64_t generation() const = 0;
  // The live session of `generation`, if its core is open.
  [[nodiscard]] virtual std::optional<BroadcastSessionHandles> session_for_broadcast(std::uint64_t generation) = 0;
  // Gives the microphone back to the voice room (or keeps it muted); false
  // for a generation that is not the current one.
  virtual bool set_mic_published(std::uint64_t generation, bool published) = 0;
};

} // namespace vorn::operation_broadcast
