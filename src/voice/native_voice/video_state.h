#pragma once

// The video side of one voice session: the screen share's members, the
// camera, and the session's room as the share and the camera publish into
// it. Created with the session and closed with it: a closed state accepts
// no revision, stops the share and the camera and aborts its tasks.
//
// Thread-safety: the members carry their own locks.

#include <memory>

#include <vorn/core/runtime.h>
#include <vorn/livekit_room/room.h>

#include "media/native_camera/camera_state.h"
#include "media/native_video/seams.h"
#include "media/native_video/share_session.h"

namespace vorn {

struct NativeVideoState {
  std::shared_ptr<native_video::ShareState> share = std::make_shared<native_video::ShareState>();
  native_camera::CameraStatePtr camera = std::make_shared<native_camera::CameraState>();
  native_video::ScreenRoomPtr screen_room;
  native_camera::CameraRoomPtr camera_room;
};

// The state of a session in `room`, its seams over our room client.
[[nodiscard]] std::shared_ptr<NativeVideoState> make_video_state(core::Runtime& runtime, livekit_room::RoomPtr room);

// The session ended: the share and the camera stop, every registered task is
// aborted, and no later start is accepted. Safe to run more than once.
void close_video_state(NativeVideoState& state);

} // namespace vorn
