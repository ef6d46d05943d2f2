#pragma once

// The screen share commands: `native_screen_sources`, `native_screen_start`,
// and `native_screen_stop` (`list_capture_windows` lives with media publishing). Video commands serve the
// window `main` only and the current voice session only: the session's share
// state and room come through `VideoSessionLookup`, which the voice session
// provides (none until it does: starts answer "voice session ended").

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "local_services/obs_ingest.h"
#include "media/native_video/seams.h"
#include "media/native_video/share_session.h"

namespace vorn {

struct VideoSession {
  std::shared_ptr<native_video::ShareState> share;
  native_video::ScreenRoomPtr room;
};
// The live session of a generation, or nothing (stale generation, no
// session, session closing).
using VideoSessionLookup = std::function<std::optional<VideoSession>(std::uint64_t generation)>;

struct NativeVideoCommandDeps {
  core::Runtime* runtime = nullptr;
  VideoSessionLookup lookup;
  native_video::CapturerFactory capturers;  // the kit's when empty
  core::ClockPtr clock;                     // the steady clock when empty
  // The OBS ingest an "obs" share takes its picture from, looked up at each start.
  std::function<ObsIngestPtr()> obs;
};

[[nodiscard]] core::Expected<void, std::string> register_native_video_commands(CommandBodies& bodies,
                                                                              const NativeVideoCommandDeps& deps);

} // namespace vorn
