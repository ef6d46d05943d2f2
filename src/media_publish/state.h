#pragma once

// Managed state the shell holds for the whole run and hands to this module's
// commands by type. Registered on the main thread while the shell is
// assembled; read from any thread afterwards.
//
// Shared media publishing plays a chosen application's (or the desktop's)
// sound into a room of its own as the track "shared-media": a preparation
// starts the desktop-audio capture and keeps it, a start publishes it, a
// stop ends both. Each slot has its own short lock; `op_lock` orders
// preparations, starts and stops, and is held across their waits.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vorn/core/runtime.h>
#include <vorn/core/sync.h>

#include "media/linux_share_audio/desktop_audio.h"
#include "media_publish/seams.h"

namespace vorn {

struct PreparedCapture {
  std::shared_ptr<linux_share_audio::DesktopAudioShared> shared;
  linux_share_audio::FrameReceiver frames;
};

struct MediaPublisher {
  std::mutex request_lock;
  std::optional<std::string> request_id;  // guarded by request_lock
  std::mutex room_lock;
  media_publish::SharedMediaRoomPtr room;  // guarded by room_lock
  std::mutex track_lock;
  media_publish::SharedMediaTrackPtr track;  // guarded by track_lock
  std::mutex capture_lock;
  std::shared_ptr<linux_share_audio::DesktopAudioShared> capture;  // guarded by capture_lock
  std::mutex feed_lock;
  std::optional<core::Task<void>> feed_task;  // guarded by feed_lock
  std::mutex cancel_lock;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);  // guarded by cancel_lock
  std::mutex prepared_lock;
  std::optional<PreparedCapture> prepared;  // guarded by prepared_lock
  core::AsyncMutex op_lock;
  std::atomic<bool> published{false};  // written under op_lock
};

} // namespace vorn
