#pragma once

// The command of desktop audio: `native_screen_audio_apps`, the applications
// whose sound a share may carry, for the window `main` only.

#include <string>

#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "media/linux_share_audio/connection.h"

namespace vorn {

struct LinuxShareAudioCommandDeps {
  core::Runtime* runtime = nullptr;
  // The clock of the command's 6 s wait; the steady clock when absent.
  core::ClockPtr clock;
  linux_share_audio::SoundServerEnv env;
};

[[nodiscard]] core::Expected<void, std::string> register_linux_share_audio_commands(
    CommandBodies& bodies, const LinuxShareAudioCommandDeps& deps);

} // namespace vorn
