#pragma once

// The commands of the native voice session: join and leave by generation,
// status, mute, deafen, recording consent, separate output, volumes, the
// audio restarts and per-person outputs; and the session side of clips.

#include <memory>
#include <string>

#include <vorn/audio_host/audio_host.h>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "voice/native_voice/manager.h"
#include "voice/oneshot_sounds.h"

namespace vorn {

struct NativeVoiceCommandDeps {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<AppHandleSlot> app;
  audio::HostPtr host;                  // the ALSA host when null
  std::shared_ptr<core::Clock> clock;   // the steady clock when null
  NativeVoiceManager* manager = nullptr;  // the application's managed one when null
  VoiceEventEmitter emitter;            // every window of the application when empty
  RoomConnector connect;                // our room client when empty
  int network_ignore_mask = 0;
};

// Session clips of `native_voice_play_clip`, for the application's managed session.
[[nodiscard]] SessionClipPlayer session_clip_player(std::shared_ptr<AppHandleSlot> app);
// And their stop in `native_voice_stop_clips`.
[[nodiscard]] SessionClipStopper session_clip_stopper(std::shared_ptr<AppHandleSlot> app);

[[nodiscard]] core::Expected<void, std::string> register_native_voice_commands(CommandBodies& bodies,
                                                                               NativeVoiceCommandDeps deps);

} // namespace vorn
