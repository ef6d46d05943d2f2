#pragma once

// Watching other participants' video in the voice session's room. The web
// interface says what it wants with a `VideoWatch` (the one visible video,
// the screens it watches for their sound, how loud other users' shared media
// is, paused or not); the watch decides the subscription of every remote
// publication, and each subscribed remote video gets one reader that keeps
// its newest frame in a `VideoFrameSlot` keyed by the track's sid, from which
// the interface pulls pictures (`video_frames.h`).
//
// The room is reached through `WatchRoom`, whose real implementation sits on
// our LiveKit room client (`make_livekit_watch_room`); tests script one.
//
// Thread-safety: every member may be called from any thread. Lock order:
// the watch lock, then the reader registry's lock, then the frame slots'
// lock. Readers run on threads of their own ("vorn-video-reader") and touch
// only their own slot.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>

#include "media/native_video/frame_slot.h"
#include "media/native_video/media_listening.h"

namespace vorn::livekit_room {
class Room;
} // namespace vorn::livekit_room

namespace vorn::native_video {

inline constexpr const char* kTooManySubscriptions = "too many video subscriptions";
inline constexpr const char* kVideoStateUnavailable = "video state unavailable";
inline constexpr std::size_t kMaxWatchedIds = 4;

// Pulls the decoded frames of one remote video track.
class RemoteVideoReader {
 public:
  virtual ~RemoteVideoReader() = default;
  // The next frame, waiting up to `timeout`; nothing on a time-out.
  [[nodiscard]] virtual std::optional<StoredFrame> next_frame(std::chrono::milliseconds timeout) = 0;
  // True once the track's stream has ended.
  [[nodiscard]] virtual bool ended() const = 0;
};

// The voice session's room as watching uses it.
class WatchRoom {
 public:
  virtual ~WatchRoom() = default;
  [[nodiscard]] virtual std::string local_identity() = 0;
  // The sources of the local participant's publications.
  [[nodiscard]] virtual std::vector<RemoteSource> local_sources() = 0;
  [[nodiscard]] virtual std::vector<RemoteParticipant> remote_participants() = 0;
  // The subscription asked for last (false for a publication never asked about).
  [[nodiscard]] virtual bool subscription_wish(const std::string& sid) = 0;
  virtual void set_subscribed(const std::string& sid, bool subscribed) = 0;
  // A reader on a subscribed video track with a queue of one frame; null
  // when the track is not (or no longer) here.
  [[nodiscard]] virtual std::unique_ptr<RemoteVideoReader> open_reader(const std::string& sid) = 0;
};
using WatchRoomPtr = std::shared_ptr<WatchRoom>;

// `WatchRoom` over our LiveKit room client; it remembers each wish itself.
[[nodiscard]] WatchRoomPtr make_livekit_watch_room(std::shared_ptr<livekit_room::Room> room);

// One reader of a remote video: the thread and its stop flag.
class RemoteReaderTask {
 public:
  RemoteReaderTask(std::unique_ptr<RemoteVideoReader> reader, VideoFrameSlotPtr slot);
  RemoteReaderTask(const RemoteReaderTask&) = delete;
  RemoteReaderTask& operator=(const RemoteReaderTask&) = delete;
  // Stops and joins the thread.
  ~RemoteReaderTask();
  [[nodiscard]] bool finished() const { return finished_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

// The remote-video members of a voice session's video state.
class RemoteVideo {
 public:
  RemoteVideo() = default;
  RemoteVideo(const RemoteVideo&) = delete;
  RemoteVideo& operator=(const RemoteVideo&) = delete;
  ~RemoteVideo();

  // Applies a newer watch and reconciles; true when it changed something.
  // Errors: "too many video subscriptions" (checked first), "video state
  // unavailable". An older or equal revision changes nothing.
  [[nodiscard]] core::Expected<bool, std::string> update(WatchRoom& room, WatchRequest request);
  // Reconciles the room with the current watch (after the room's tracks changed).
  void apply_subscriptions(WatchRoom& room);
  // Stops the reader of `sid` and drops its slot.
  void abort_reader(const std::string& sid);
  // Readers whose sid the room no longer lists are stopped.
  void drop_missing_readers(WatchRoom& room);
  // The session's end: nothing is subscribed or read afterwards; every
  // reader stopped, every slot dropped. The watch stays as it was.
  void close();

  [[nodiscard]] bool closed() const { return closed_.load(); }
  [[nodiscard]] VideoWatch watch() const;
  [[nodiscard]] VideoFrameSlotPtr slot(const std::string& sid) const;
  [[nodiscard]] std::vector<std::string> reader_sids() const;

  // One frame read at a time: false when one is already running.
  [[nodiscard]] bool try_begin_read() { return !busy_.exchange(true); }
  void end_read() { busy_.store(false); }

  // The camera's own preview as a slot: the camera keeps only its newest
  // picture, so a changed picture is stored here as a new frame.
  [[nodiscard]] VideoFrameSlotPtr camera_slot(const std::optional<StoredFrame>& preview);

 private:
  void reconcile(WatchRoom& room, const VideoWatch& watch);
  void ensure_reader(WatchRoom& room, const std::string& sid);

  mutable std::mutex watch_lock_;
  VideoWatch watch_;  // guarded by watch_lock_
  mutable std::mutex registry_lock_;
  std::map<std::string, std::unique_ptr<RemoteReaderTask>> readers_;  // guarded by registry_lock_
  mutable std::mutex slots_lock_;
  std::map<std::string, VideoFrameSlotPtr> slots_;  // guarded by slots_lock_
  std::atomic<bool> closed_{false};
  std::atomic<bool> busy_{false};
  std::mutex camera_lock_;
  VideoFrameSlotPtr camera_slot_ = std::make_shared<VideoFrameSlot>();  // guarded by camera_lock_
  SharedFrame camera_frame_;                                           // guarded by camera_lock_
};
using RemoteVideoPtr = std::shared_ptr<RemoteVideo>;

} // namespace vorn::native_video
