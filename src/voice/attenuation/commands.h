#pragma once

// The attenuation commands of the web interface: whether per-application
// volume is possible here, the user's settings, voice activity while in a
// call, the end of a call, and the applications the user may exclude. All but
// `attenuation_apps` answer at once; messages to a worker that is not running
// are dropped.

#include <functional>
#include <memory>
#include <string>

#include <vorn/audio_host/pulse_api.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "voice/attenuation/service.h"
#include "vorn/core/files.h"

namespace vorn {

struct AttenuationCommandDeps {
  // The shell's application data directory, asked on every call that may
  // start the worker (its journal lives there).
  std::function<core::DirResult()> app_data_dir;
  // Runs `attenuation_apps`'s wait on its blocking pool.
  core::Runtime* runtime = nullptr;
  // The worker slot; null: the process's.
  std::shared_ptr<attenuation::AttenuationService> service;
  // libpulse's file name for the capability probe.
  std::string pulse_library = audio::kPulseLibrary;
};

[[nodiscard]] core::Expected<void, std::string> register_attenuation_commands(CommandBodies& bodies,
                                                                              const AttenuationCommandDeps& deps);

} // namespace vorn
