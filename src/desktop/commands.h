#pragma once

// The desktop integration commands built so far: the ten credential
// commands, the three tray commands, set_app_icon and restore_main_window.

#include <memory>
#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "vorn/core/runtime.h"
#include "desktop/secure_token.h"

namespace vorn {

struct DesktopCommandDeps {
  std::shared_ptr<CredentialStore> credentials;
  // The running application; the tray and window commands do nothing before it exists.
  std::shared_ptr<AppHandleSlot> app;
  // Where the main webview's idle check waits after voice ends; none: no check.
  core::Runtime* runtime = nullptr;
};

[[nodiscard]] core::Expected<void, std::string> register_desktop_commands(CommandBodies& bodies,
                                                                          const DesktopCommandDeps& deps);

} // namespace vorn
