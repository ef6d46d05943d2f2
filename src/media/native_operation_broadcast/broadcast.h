#pragma once

// The operation broadcast: a second room joined beside the voice session,
// either to speak into (the microphone goes there as the "operation" track
// once activated) or to listen to (its remote audio plays through the voice
// output). One broadcast slot per process; every command carries a
// revision, and a connect must bring a revision above the highest seen.
// A task per connected broadcast watches the room and the voice session and
// announces the end with "operation-broadcast-ended".
//
// Thread: the operations are runtime tasks and may overlap. The slot lock
// and the voice session's lock are held only for short sections, never
// together and never across a wait; the revision counter changes only
// atomically.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "media/native_operation_broadcast/seams.h"

namespace vorn::operation_broadcast {

inline constexpr std::string_view kBroadcastCancelled = "Broadcast cancelled";
inline constexpr std::string_view kVoiceSessionEnded = "Voice session ended";
inline constexpr std::string_view kVoiceSessionDisconnected = "Voice session disconnected";
inline constexpr std::string_view kConnectionTimedOut = "Broadcast connection timed out";
inline constexpr std::string_view kConnectionFailed = "Broadcast connection failed";
inline constexpr std::string_view kBroadcastEnded = "Broadcast ended";
inline constexpr std::string_view kMicrophoneUnavailable = "Microphone unavailable";
inline constexpr std::string_view kEndedEvent = "operation-broadcast-ended";

inline constexpr std::chrono::seconds kConnectLimit{8};
inline constexpr std::chrono::seconds kPublishLimit{3};
inline constexpr std::chrono::seconds kRoomCloseLimit{3};
inline constexpr std::chrono::milliseconds kTaskTick{100};
inline constexpr std::chrono::milliseconds kPermissionPoll{100};
inline constexpr int kPermissionAttempts = 30;

// One broadcast, shared by the slot, its room task and the commands at work.
struct OperationBroadcast {
  OperationRoomPtr room;
  BroadcastSessionHandles voice;
  OperationAudioPtr audio;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::atomic<bool> ended{false};
  std::mutex streams_lock;
  std::map<std::string, std::string> remote_streams;  // track sid → participant identity; guarded
};
using OperationBroadcastPtr = std::shared_ptr<OperationBroadcast>;

// Sends an event to every window of the web interface.
using BroadcastEmitter = std::function<void(std::string_view name, const nlohmann::json& payload)>;

struct BroadcastServices {
  core::Runtime* runtime = nullptr;
  core::ClockPtr clock;
  std::shared_ptr<BroadcastVoice> voice;  // none: no voice session at all
  OperationRoomConnector connect;
  BroadcastEmitter emit;
};

// The process's broadcast slot and the highest revision accepted.
class OperationBroadcasts {
 public:
  [[nodiscard]] std::uint64_t revision() const { return revision_.load(); }

  [[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> connect(
      BroadcastServices services, std::uint64_t generation, std::uint64_t revision, std::string url,
      std::string token, bool publishing);
  [[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> activate(BroadcastServices services,
                                                                                  std::uint64_t generation,
                                                                                  std::uint64_t revision);
  [[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> stop(BroadcastServices services,
                                                                              std::uint64_t revision,
                                                                              bool resume_main);

  // The broadcast in the slot (for tests and the status of the voice engine).
  [[nodiscard]] OperationBroadcastPtr current();

 private:
  OperationBroadcastPtr take_if(std::uint64_t revision, bool any);
  // Stores the broadcast when its revision, generation and session still hold.
  bool install(const OperationBroadcastPtr& broadcast, BroadcastVoice& voice, const BroadcastVoiceShared& shared);

  std::mutex slot_lock_;
  OperationBroadcastPtr slot_;  // guarded by slot_lock_
  std::atomic<std::uint64_t> revision_{0};
};

// Ends a broadcast: marks it ended, silences its track, removes the voice
// session's tap when it is this broadcast's (holding the microphone), and
// stops every remote stream it plays. Safe to run more than once.
void shut_down_broadcast(OperationBroadcast& broadcast);

// The room task of one connected broadcast.
[[nodiscard]] boost::asio::awaitable<void> run_operation_broadcast(BroadcastServices services,
                                                                   OperationBroadcastPtr broadcast, bool publishing);

} // namespace vorn::operation_broadcast
