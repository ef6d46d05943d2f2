/*
 * Turns the current watch into room subscriptions and one reader thread per wanted video. update
 * stores a newer watch and apply_subscriptions reuses the stored one; both end in reconcile, which
 * starts and stops readers. Each reader writes to its own slot, which slot() hands out by sid.
 * close is final: its flag makes later reconciles wish for nothing.
 */
#include "media/native_video/remote_video.h"

#include <vorn/core/threads.h>

namespace vorn::native_video {

namespace {

using namespace std::chrono_literals;

// Bounds how long a stopped reader lingers: it rechecks its flag after each wait of up to 100 ms.
constexpr auto kReaderWait = 100ms;

} // namespace

// ---- the reader ----

RemoteReaderTask::RemoteReaderTask(std::unique_ptr<RemoteVideoReader> reader, VideoFrameSlotPtr slot)
    : stop_(std::make_shared<std::atomic<bool>>(false)), finished_(std::make_shared<std::atomic<bool>>(false)) {
  std::shared_ptr<RemoteVideoReader> shared_reader = std::move(reader);
  thread_ = core::start_named_thread("vorn-video-reader", [stop = stop_, finished = finished_, shared_reader, slot] {
    while (!stop->load()) {
      auto frame = shared_reader->next_frame(kReaderWait);
      // Checked again after the wait, so a frame that arrived during the stop is not stored.
      if (stop->load()) break;
      if (frame) {
        slot->store_frame(std::move(*frame));
        continue;
      }
      // No frame may be just a time-out, so the loop ends only if the track has.
      if (shared_reader->ended()) break;
    }
    finished->store(true);
  });
}

RemoteReaderTask::~RemoteReaderTask() {
  stop_->store(true);
  // The thread notices within one wait; nobody waits for it, and it keeps
  // its reader and slot alive until it ends.
  if (thread_.joinable()) thread_.detach();
}

// ---- the watch ----

RemoteVideo::~RemoteVideo() { close(); }

core::Expected<bool, std::string> RemoteVideo::update(WatchRoom& room, WatchRequest request) {
  // Counts the ids as sent, duplicates included: four pass, five are refused even if two are
  // equal.
  if (request.ids.size() > kMaxWatchedIds) return core::unexpected(std::string(kTooManySubscriptions));
  std::lock_guard lock(watch_lock_);
  if (request.revision <= watch_.revision) return false;
  VideoWatch next;
  next.ids = std::set<std::string>(request.ids.begin(), request.ids.end());
  // A visible sid that is not among the watched ids is dropped, leaving none visible.
  if (request.visible_sid && next.ids.contains(*request.visible_sid)) next.visible_sid = std::move(request.visible_sid);
  next.media = std::move(request.media);
  next.revision = request.revision;
  next.paused = request.paused;
  next.audio_enabled = request.audio_enabled;
  watch_ = std::move(next);
  reconcile(room, watch_);
  return true;
}

// Holds the watch lock throughout, as update does, so two reconciles cannot mix the wishes of
// different watches.
void RemoteVideo::apply_subscriptions(WatchRoom& room) {
  std::lock_guard lock(watch_lock_);
  reconcile(room, watch_);
}

void RemoteVideo::reconcile(WatchRoom& room, const VideoWatch& watch) {
  const auto local = room.local_identity();
  for (const auto& participant : room.remote_participants()) {
    for (const auto& publication : participant.publications) {
      const bool want = publication_wanted(watch, participant, publication, local) && !closed_.load();
      // The room is called only when the wish changes, so repeated reconciles send nothing new.
      if (want != room.subscription_wish(publication.sid)) room.set_subscribed(publication.sid, want);
      if (publication.video && !want) abort_reader(publication.sid);
      // A wanted video may have no track yet; its reader is then opened by a later reconcile, once
      // the track is there.
      if (want && publication.video && publication.has_track) ensure_reader(room, publication.sid);
    }
  }
}

void RemoteVideo::ensure_reader(WatchRoom& room, const std::string& sid) {
  std::lock_guard registry(registry_lock_);
  // Tested under the registry lock. close sets the flag before taking that lock, so a reader is
  // either refused here or found and stopped there.
  if (closed_.load() || readers_.contains(sid)) return;
  auto reader = room.open_reader(sid);
  if (!reader) return;
  auto slot = std::make_shared<VideoFrameSlot>();
  {
    std::lock_guard slots(slots_lock_);
    // Stored before the reader starts, so its frames can be reached from the first one on.
    slots_[sid] = slot;
  }
  readers_[sid] = std::make_unique<RemoteReaderTask>(std::move(reader), slot);
}

void RemoteVideo::abort_reader(const std::string& sid) {
  // Declared outside the locked blocks so that the task is destroyed after both locks are
  // released. An unknown sid is harmless.
  std::unique_ptr<RemoteReaderTask> task;
  {
    std::lock_guard registry(registry_lock_);
    if (auto found = readers_.find(sid); found != readers_.end()) {
      task = std::move(found->second);
      readers_.erase(found);
    }
  }
  std::lock_guard slots(slots_lock_);
  slots_.erase(sid);
}

void RemoteVideo::drop_missing_readers(WatchRoom& room) {
  std::set<std::string> present;
  for (const auto& participant : room.remote_participants()) {
    for (const auto& publication : participant.publications) present.insert(publication.sid);
  }
  // Walks a copy of the sids, because abort_reader takes the registry lock and erases from the
  // map.
  for (const auto& sid : reader_sids()) {
    if (!present.contains(sid)) abort_reader(sid);
  }
}

void RemoteVideo::close() {
  closed_.store(true);
  // Takes the readers out under the lock; they are stopped when this map is destroyed at the end
  // of the function.
  std::map<std::string, std::unique_ptr<RemoteReaderTask>> stopped;
  {
    std::lock_guard registry(registry_lock_);
    stopped.swap(readers_);
  }
  std::lock_guard slots(slots_lock_);
  slots_.clear();
}

VideoWatch RemoteVideo::watch() const {
  std::lock_guard lock(watch_lock_);
  return watch_;
}

VideoFrameSlotPtr RemoteVideo::slot(const std::string& sid) const {
  std::lock_guard lock(slots_lock_);
  auto found = slots_.find(sid);
  // Null when no reader has been opened for the sid or its slot was dropped. A caller that already
  // holds the slot keeps it alive.
  return found != slots_.end() ? found->second : nullptr;
}

std::vector<std::string> RemoteVideo::reader_sids() const {
  std::lock_guard lock(registry_lock_);
  std::vector<std::string> sids;
  for (const auto& [sid, task] : readers_) sids.push_back(sid);
  return sids;
}

VideoFrameSlotPtr RemoteVideo::camera_slot(const std::optional<StoredFrame>& preview) {
  std::lock_guard lock(camera_lock_);
  if (!preview || !preview->frame) return nullptr;
  // Compares pointers, not pixels: asking again with the same picture stores nothing, so it does
  // not count as a new frame.
  if (preview->frame != camera_frame_) {
    camera_frame_ = preview->frame;
    camera_slot_->store_frame(*preview);
  }
  return camera_slot_;
}

} // namespace vorn::native_video
