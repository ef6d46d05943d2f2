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
// of the voice room while a tap is set, and drops them while `mic_held`.
struct BroadcastTap {
  std::uint64_t revision = 0;
  OperationAudioPtr source;
};
struct BroadcastVoiceShared {
  std::atomic<bool> closed{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> deafened{false};
  std::atomic<bool> mic_held{false};
  std::mutex lock;
  std::optional<BroadcastTap> tap;  // guarded by lock
};

// Plays a listened broadcast's remote audio through the voice output.
class BroadcastPlayback {
 public:
  virtual ~BroadcastPlayback() = default;
  virtual void start_remote_audio(const std::string& identity, const std::string& track_sid) = 0;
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
