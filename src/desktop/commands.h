#pragma once

// The desktop integration commands built so far: the ten credential commands.

#include <memory>
#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"
#include "desktop/secure_token.h"

namespace vorn {

struct DesktopCommandDeps {
  std::shared_ptr<CredentialStore> credentials;
};

[[nodiscard]] core::Expected<void, std::string> register_desktop_commands(CommandBodies& bodies,
                                                                          const DesktopCommandDeps& deps);

} // namespace vorn
