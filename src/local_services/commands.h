#pragma once

// The loopback service commands built so far: stopping the radio title watch.

#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"

namespace vorn {

struct LocalServicesCommandDeps {};

[[nodiscard]] core::Expected<void, std::string> register_local_services_commands(
    CommandBodies& bodies, const LocalServicesCommandDeps& deps);

} // namespace vorn
