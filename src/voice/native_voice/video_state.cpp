/*
 * Builds the share and camera seams over one session room and closes them in order: refuse, bump
 * the revision, abort the tasks, close the camera.
 */
#include "voice/native_voice/video_state.h"

#include <functional>
#include <map>
#include <mutex>

#include "media/native_camera/livekit_camera_room.h"
#include "media/native_video/livekit_screen_room.h"

namespace vorn {

std::shared_ptr<NativeVideoState> make_video_state(core::Runtime& runtime, livekit_room::RoomPtr room) {
  auto state = std::make_shared<NativeVideoState>();
  state->screen_room = native_video::livekit_screen_room(runtime, room);
  state->camera_room = native_camera::livekit_camera_room(runtime, std::move(room));
  return state;
}

void close_video_state(NativeVideoState& state) {
  {
    std::lock_guard lock(state.share->revision_lock);
    state.share->closed.store(true);
  }
  native_video::bump_share_revision(*state.share);
  // Swapping the map out lets the aborts run without task_lock held, so one that takes the lock
  // cannot deadlock. A repeated close finds no tasks already taken.
  std::map<std::string, std::function<void()>> tasks;
  {
    std::lock_guard lock(state.share->task_lock);
    tasks.swap(state.share->tasks);
  }
  for (auto& [key, abort] : tasks) {
    if (abort) abort();
  }
  native_camera::close_camera_state(*state.camera);
}

} // namespace vorn
