#pragma once

// The remote video commands: `native_video_watch` (what the interface wants
// to see and hear), `native_video_frame` (one picture, raw bytes) and
// `native_video_snapshot`. They serve the window `main` only and the
// current voice session only, which `WatchSessionLookup` finds (the voice
// session provides it; without one every call answers "voice session ended").

#include <functional>
#include <memory>
#include <optional>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "media/native_video/remote_video.h"
#include "media/native_video/share_session.h"

namespace vorn {

struct WatchedSession {
  native_video::RemoteVideoPtr video;
  native_video::WatchRoomPtr room;
  std::shared_ptr<native_video::ShareState> share;  // null while the session holds no share state
  std::function<std::optional<native_video::StoredFrame>()> camera_preview;  // may be empty
  std::function<bool()> camera_failed;                                       // may be empty
  // Keeps the session's copy of the last applied media listening.
  std::function<void(native_video::MediaListening)> set_media_listening;
};
// The live session of a generation (not closing), or nothing.
using WatchSessionLookup = std::function<std::optional<WatchedSession>(std::uint64_t generation)>;

struct RemoteVideoCommandDeps {
  core::Runtime* runtime = nullptr;
  WatchSessionLookup lookup;
};

[[nodiscard]] core::Expected<void, std::string> register_remote_video_commands(CommandBodies& bodies,
                                                                              const RemoteVideoCommandDeps& deps);

} // namespace vorn
