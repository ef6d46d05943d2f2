#pragma once

// What the running instance does when the program is started again: the
// single-instance facility of the window shell hands over the second start's
// argument list and working directory (after the deep-link facility has taken
// a lone link among them) and calls single_instance_handler. A duplicate
// autostart is ignored; a running instance whose web engine collapsed
// restarts; otherwise the main window comes back into sight.
//
// Arguments and the working directory are scrubbed of secrets and the home
// directory before they reach the log.
//
// Thread-safety: the handler runs on the GTK main thread.

#include <string>
#include <string_view>
#include <vector>

#include "app/entry_env.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kEngineCollapseRestartIntent = "engine-collapse-restart";

// `argv` holds the program path first.
void single_instance_handler(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// The "single-instance" plugin for this application, calling single_instance_handler.
[[nodiscard]] shell::Plugin make_single_instance_plugin();

} // namespace vorn
