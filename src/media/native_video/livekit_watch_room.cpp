/*
 * Presents a LiveKit room to the watching side as plain values: who is there, what they publish,
 * and a frame reader for a subscribed video. Participants and publications are copied out of the
 * room on each call, so a returned list is a snapshot that does not follow later changes. The only
 * state kept here is the last subscription asked for per sid, which records the wish and not what
 * the room has achieved.
 */
#include <map>
#include <mutex>

#include <vorn/livekit_room/room.h>
#include <vorn/media_bindings/video.h>

#include "media/native_video/remote_video.h"

namespace vorn::native_video {

namespace {

namespace lk = livekit_room;

// The kit's stream on a remote track, one frame queued; a frame is moved
// into shared ownership as it came, never copied.
class StreamReader final : public RemoteVideoReader {
 public:
  explicit StreamReader(const media_bindings::MediaTrack& track) : stream_(track, 1) {}
  std::optional<StoredFrame> next_frame(std::chrono::milliseconds timeout) override {
    auto frame = stream_.next_frame(timeout);
    if (!frame) return std::nullopt;
    // Both values are read before the frame is moved from on the return line.
    const auto timestamp = frame->timestamp_us;
    const auto rotation = static_cast<int>(frame->rotation);
    return StoredFrame{std::make_shared<const media_bindings::I420Frame>(std::move(*frame)), timestamp, rotation};
  }
  // Once the track ends the stream answers at once; the reader stops then.
  bool ended() const override { return stream_.ended(); }

 private:
  media_bindings::NativeVideoStream stream_;
};

class LivekitWatchRoom final : public WatchRoom {
 public:
  explicit LivekitWatchRoom(lk::RoomPtr room) : room_(std::move(room)) {}

  std::string local_identity() override { return room_->local_participant().identity; }

  std::vector<RemoteSource> local_sources() override {
    std::vector<RemoteSource> out;
    for (const auto& publication : room_->local_participant().publications) {
      // A cast by number: it holds only while RemoteSource and the kit's TrackSource number their
      // values alike.
      out.push_back(static_cast<RemoteSource>(publication.source));
    }
    return out;
  }

  std::vector<RemoteParticipant> remote_participants() override {
    std::vector<RemoteParticipant> out;
    for (const auto& participant : room_->remote_participants()) {
      RemoteParticipant p{participant.identity, participant.name, {}};
      for (const auto& publication : participant.publications) {
        // The last field asks the room whether the track is here now; a subscription that was
        // requested but has not delivered yet gives false.
        p.publications.push_back(RemotePublication{publication.sid, publication.kind == lk::TrackKind::video,
                                                   static_cast<RemoteSource>(publication.source), publication.muted,
                                                   room_->remote_track(publication.sid).has_value()});
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // A sid that was never passed to set_subscribed counts as not wished for.
  bool subscription_wish(const std::string& sid) override {
    std::lock_guard lock(mutex_);
    auto found = wishes_.find(sid);
    return found != wishes_.end() && found->second;
  }

  void set_subscribed(const std::string& sid, bool subscribed) override {
    {
      // The inner scope ends the lock before the room is called, so a slow room call does not hold
      // up subscription_wish.
      std::lock_guard lock(mutex_);
      wishes_[sid] = subscribed;
    }
    room_->set_subscribed(sid, subscribed);
  }

  // Null means the track has not arrived or has gone.
  std::unique_ptr<RemoteVideoReader> open_reader(const std::string& sid) override {
    auto track = room_->remote_track(sid);
    if (!track) return nullptr;
    return std::make_unique<StreamReader>(*track);
  }

 private:
  lk::RoomPtr room_;
  std::mutex mutex_;
  std::map<std::string, bool> wishes_;  // guarded by mutex_
};

} // namespace

WatchRoomPtr make_livekit_watch_room(std::shared_ptr<livekit_room::Room> room) {
  return std::make_shared<LivekitWatchRoom>(std::move(room));
}

} // namespace vorn::native_video
