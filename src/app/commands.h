#pragma once

// The start-up commands: window frame, start-up preferences, the voice rejoin
// snapshot, the DevTools gate and saving window state.

#include <functional>
#include <memory>
#include <string>

#include <vorn/core/expected.h>

#include "app/window_frame.h"
#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "vorn/core/files.h"

namespace vorn {

struct AppCommandDeps {
  // The application data directory, asked on every call.
  std::function<core::DirResult()> app_data_dir;
  // The run's window frame record; must outlive every invoke.
  WindowFrameStore* frame_store = nullptr;
  std::shared_ptr<AppHandleSlot> app;
};

[[nodiscard]] core::Expected<void, std::string> register_app_commands(CommandBodies& bodies,
                                                                      const AppCommandDeps& deps);

} // namespace vorn
