#pragma once

// A scripted room for watching remote video: participants and publications
// the test sets, the subscription wishes it records, and readers fed by the
// test. `lobby()` is the usual cast.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "media/native_video/remote_video.h"

namespace vorn::native_video {

using Src = RemoteSource;

// Frames handed to a reader by the test; `end()` ends its stream.
struct Feed {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<StoredFrame> frames;
  bool ended = false;
  void push(StoredFrame frame) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }
};

class ScriptedReader final : public RemoteVideoReader {
 public:
  explicit ScriptedReader(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  std::optional<StoredFrame> next_frame(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(feed_->mutex);
    feed_->cv.wait_for(lock, timeout, [&] { return !feed_->frames.empty() || feed_->ended; });
    if (feed_->frames.empty()) return std::nullopt;
    auto frame = std::move(feed_->frames.front());
    feed_->frames.pop_front();
    return frame;
  }
  bool ended() const override {
    std::lock_guard lock(feed_->mutex);
    return feed_->ended && feed_->frames.empty();
  }

 private:
  std::shared_ptr<Feed> feed_;
};

class ScriptedRoom final : public WatchRoom {
 public:
  std::string local = "Alice";
  std::vector<RemoteSource> locals;
  std::vector<RemoteParticipant> remotes;
  std::map<std::string, bool> wishes;
  std::map<std::string, std::shared_ptr<Feed>> feeds;

  std::string local_identity() override { return local; }
  std::vector<RemoteSource> local_sources() override { return locals; }
  std::vector<RemoteParticipant> remote_participants() override { return remotes; }
  bool subscription_wish(const std::string& sid) override { return wishes[sid]; }
  void set_subscribed(const std::string& sid, bool on) override { wishes[sid] = on; }
  std::unique_ptr<RemoteVideoReader> open_reader(const std::string& sid) override {
    auto& feed = feeds[sid];
    if (!feed) feed = std::make_shared<Feed>();
    return std::make_unique<ScriptedReader>(feed);
  }
  // Marks every wanted publication as having its track, as the room would
  // once subscribed.
  void deliver() {
    for (auto& p : remotes) {
      for (auto& pub : p.publications) pub.has_track = wishes[pub.sid];
    }
  }
};

// bob shares a screen with sound and a camera and talks; carol's shared
// media ("carol:media"), and alice's own shared media in another case.
inline ScriptedRoom lobby() {
  ScriptedRoom room;
  room.remotes = {
      {"bob", "Bob", {{"TR_bob_screen", true, Src::screen_share}, {"TR_bob_sound", false, Src::screen_share_audio},
                      {"TR_bob_cam", true, Src::camera}, {"TR_bob_mic", false, Src::microphone}}},
      {"carol:media", "Carol", {{"TR_carol_media", false, Src::screen_share_audio}}},
      {"ALICE:media", "Alice", {{"TR_alice_media", false, Src::screen_share_audio}}},
      {"dave", "Dave", {{"TR_dave_screen", true, Src::screen_share, true}}},
  };
  return room;
}

} // namespace vorn::native_video
