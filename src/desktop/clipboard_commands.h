#pragma once

// The clipboard commands of the web interface: `write_clipboard_text`,
// `write_clipboard_rich_text` and `clipboard_paste_contents`. They run on the
// async runtime and wait for the GTK main thread on the injected clock.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "desktop/clipboard_host.h"

namespace vorn {

struct ClipboardCommandDeps {
  ClipboardHostPtr host;
  // The clock of the commands' time-outs; null uses the steady clock.
  core::ClockPtr clock;
  // Runs the commands. Must outlive every invoke.
  core::Runtime* runtime = nullptr;
  // Directories a pasted file is never served from (the application's secrets).
  std::function<std::vector<std::filesystem::path>()> secret_dirs;
};

[[nodiscard]] core::Expected<void, std::string> register_clipboard_commands(CommandBodies& bodies,
                                                                            const ClipboardCommandDeps& deps);

} // namespace vorn
