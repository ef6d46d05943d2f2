#pragma once

// The native voice commands that answer without a voice session: the
// capability record, the device list, one-shot sounds and the process-wide
// levels. The attenuation commands are voice/attenuation's.

#include <string>

#include <vorn/audio_host/audio_host.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "voice/oneshot_sounds.h"

namespace vorn {

struct VoiceCommandDeps {
  core::Runtime* runtime = nullptr;
  // The audio device library; the ALSA host when none is given.
  audio::HostPtr host;
  // Plays a clip in the voice session of its generation; may be empty.
  SessionClipPlayer session_clips;
  // Stops clips in the voice session of their generation; may be empty.
  SessionClipStopper session_clip_stops;
};

[[nodiscard]] core::Expected<void, std::string> register_voice_commands(CommandBodies& bodies,
                                                                        const VoiceCommandDeps& deps);

} // namespace vorn
