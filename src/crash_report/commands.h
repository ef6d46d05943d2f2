#pragma once

// The crash and diagnostics commands: the previous run's crash record, the
// exit intent, and the crash and diagnostics reports.

#include <memory>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"

namespace vorn {

struct CrashCommandDeps {
  // Runs the crash report's collection; must outlive every invoke.
  core::Runtime* runtime = nullptr;
  std::shared_ptr<AppHandleSlot> app;
};

[[nodiscard]] core::Expected<void, std::string> register_crash_report_commands(CommandBodies& bodies,
                                                                               const CrashCommandDeps& deps);

} // namespace vorn
