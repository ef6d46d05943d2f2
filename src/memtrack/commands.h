#pragma once

// The allocation-tracking commands.

#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"

namespace vorn {

struct MemtrackCommandDeps {};

[[nodiscard]] core::Expected<void, std::string> register_memtrack_commands(CommandBodies& bodies,
                                                                           const MemtrackCommandDeps& deps);

} // namespace vorn
