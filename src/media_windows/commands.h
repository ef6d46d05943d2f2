#pragma once

// The media windows' commands: each body posts its work to the GTK main
// thread, where the windows live, and answers from there.

#include <functional>
#include <memory>
#include <string>

#include <vorn/core/clock.h>
#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"

namespace vorn {

struct MediaWindowsCommandDeps {
  std::shared_ptr<AppHandleSlot> app;
  core::Runtime* runtime = nullptr;  // the picture-in-picture control waits on its blocking pool
  // Shows, unminimizes and focuses the main window (desktop integration's own step).
  std::function<void(const shell::App&)> show_main_window;
  core::ClockPtr clock;  // the Studio's token wait; the steady clock when none is given
};

[[nodiscard]] core::Expected<void, std::string> register_media_windows_commands(CommandBodies& bodies,
                                                                                const MediaWindowsCommandDeps& deps);

} // namespace vorn
