#pragma once

// The camera's room seam over our LiveKit room client: a native video source
// (not a screencast), the "camera" track published on it, and taking the
// publication out again. Publishing and unpublishing block on the server's
// answer, so they run on the runtime's blocking pool; a published source
// stays alive here until its track is unpublished or the room goes.

#include <vorn/core/runtime.h>
#include <vorn/livekit_room/room.h>

#include "media/native_camera/seams.h"

namespace vorn::native_camera {

[[nodiscard]] CameraRoomPtr livekit_camera_room(core::Runtime& runtime, livekit_room::RoomPtr room);

} // namespace vorn::native_camera
