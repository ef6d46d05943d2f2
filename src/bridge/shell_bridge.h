#pragma once

// The glue between the window shell and the application: the application
// scheme served from the embedded assets under the configured page policy,
// the access check answered by the application's access table, and the
// invoke handler that turns the shell's invoke into the command bridge's
// CommandCall and hands it to the dispatcher.
//
// Thread-safety: the handlers are called by the shell on the main thread.
// The call site a CommandCall carries may be read from any thread (its
// answers are computed on the main thread when the call is made).

#include <functional>
#include <memory>

#include "app_context/app_config.h"
#include "app_context/access_table.h"
#include "bridge/command_call.h"
#include "bridge/command_dispatcher.h"
#include "vorn/shell/access.h"
#include "vorn/shell/app.h"
#include "vorn/shell/assets.h"
#include "vorn/shell/ipc.h"

namespace vorn {

// What the context thread builds. Filled once before the shell's build step;
// read-only afterwards. The handlers find it empty only if a page asked
// before the build, which cannot happen.
struct BuiltContext {
  std::unique_ptr<const AppContext> context;
  std::unique_ptr<const AccessTable> access;
};

[[nodiscard]] shell::AssetHandler make_app_asset_handler(std::shared_ptr<const BuiltContext> built);

[[nodiscard]] shell::AccessCheck make_access_check(std::shared_ptr<const BuiltContext> built);

// Whether the application holds a managed state object; the composition root
// knows the types, the bridge only their declared names.
using ManagedStateProbe = std::function<bool(const shell::App&, ManagedState)>;

// Dispatches every application command; false (the shell answers
// "Command <name> not found") for a name the table does not know.
[[nodiscard]] shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandDispatcher> dispatcher,
                                                       ManagedStateProbe probe);

// The bridge's form of one shell invoke: payload, headers and grants moved
// over, the reply forwarded to the shell's reply, the call site answered from
// the calling window. Main thread.
[[nodiscard]] CommandCall to_bridge_call(shell::CommandCall call, const ManagedStateProbe& probe);

} // namespace vorn
