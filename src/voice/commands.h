#pragma once

// The native voice commands that answer without a voice session: the
// capability record, the attenuation messages and the process-wide levels.

#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"

namespace vorn {

struct VoiceCommandDeps {};

[[nodiscard]] core::Expected<void, std::string> register_voice_commands(CommandBodies& bodies,
                                                                        const VoiceCommandDeps& deps);

} // namespace vorn
