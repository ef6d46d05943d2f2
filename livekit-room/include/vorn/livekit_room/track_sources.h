#pragma once

// The sources of published local tracks, kept by track sid: a track must not
// outlive the source it sends from, and a publisher may stop waiting for the
// room before the publication lands. Keep a source when its track is
// published, release it once the track is unpublished.
//
// Thread-safety: every member may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::livekit_room {

class TrackSources {
 public:
  void keep(const std::string& sid, std::shared_ptr<void> source) {
    std::lock_guard lock(mutex_);
    sources_[sid] = std::move(source);
  }
  // The source goes after the lock is released.
  void release(const std::string& sid) {
    std::shared_ptr<void> source;
    std::lock_guard lock(mutex_);
    if (auto found = sources_.find(sid); found != sources_.end()) {
      source = std::move(found->second);
      sources_.erase(found);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<void>> sources_;  // guarded by mutex_
};

} // namespace vorn::livekit_room
