#pragma once

// The Maxine runtime's commands: the probe, install and repair (asynchronous;
// the install runs on the blocking pool) and the status and uninstall
// (synchronous). Events reach every window through the application handle.
//
// Registered on the main thread before the event loop runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/files.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "denoise/maxine_runtime/layout.h"

namespace vorn {

struct MaxineRuntimeCommandDeps {
  // The application data directory, asked on every call.
  std::function<core::DirResult()> app_data_dir;
  // Runs the installs. Must outlive every invoke.
  core::Runtime* runtime = nullptr;
  // The running application, for the events.
  std::shared_ptr<AppHandleSlot> app;
  maxine::MaxineSettings settings;
  // Null removes on disk.
  maxine::RemoveTree remove_tree;
};

// The host the runtime's operations see for one call.
[[nodiscard]] maxine::MaxineHost maxine_host_of(const MaxineRuntimeCommandDeps& deps);

[[nodiscard]] core::Expected<void, std::string> register_maxine_runtime_commands(CommandBodies& bodies,
                                                                                const MaxineRuntimeCommandDeps& deps);

} // namespace vorn
