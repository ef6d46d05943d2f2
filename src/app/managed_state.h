#pragma once

// The managed state objects of every module, registered with the shell for
// the whole run, and the one place that knows which type a declaration's
// `@State` names. Main thread while the shell is assembled; the probe from
// any thread afterwards.

#include <vorn/shell/app.h>

#include "bridge/command_kinds.h"

namespace vorn {

void manage_module_state(shell::AppBuilder& builder);

// Whether the application holds the managed state a declaration names.
[[nodiscard]] bool holds_managed_state(const shell::App& app, ManagedState state);

} // namespace vorn
