#pragma once

// The mini browser's commands: each body posts its work to the GTK main
// thread, where the windows live, and answers from there.

#include <memory>
#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"

namespace vorn {

struct MiniBrowserCommandDeps {
  std::shared_ptr<AppHandleSlot> app;
};

[[nodiscard]] core::Expected<void, std::string> register_mini_browser_commands(CommandBodies& bodies,
                                                                               const MiniBrowserCommandDeps& deps);

} // namespace vorn
