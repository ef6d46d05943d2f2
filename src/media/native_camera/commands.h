#pragma once

// The camera commands of the voice session: the camera list, the start that
// publishes the "camera" track, and the stop. Only the main window may call
// them, and start and stop only for the live voice session's generation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "media/linux_camera/v4l2_io.h"
#include "media/native_camera/camera_state.h"

namespace vorn {

// The camera state and room of the live voice session of a generation.
struct CameraSession {
  native_camera::CameraStatePtr camera;
  native_camera::CameraRoomPtr room;
};
using CameraSessionLookup = std::function<std::optional<CameraSession>(std::uint64_t generation)>;

struct NativeCameraCommandDeps {
  core::Runtime* runtime = nullptr;
  core::ClockPtr clock;                 // the steady clock when null
  linux_camera::V4l2IoPtr io;           // the system's V4L2 when null
  // Answers nothing until the voice session hands its camera state and room
  // out: start then answers "voice session ended" and stop null.
  CameraSessionLookup session_for_video;
};

[[nodiscard]] core::Expected<void, std::string> register_native_camera_commands(CommandBodies& bodies,
                                                                                NativeCameraCommandDeps deps);

} // namespace vorn
