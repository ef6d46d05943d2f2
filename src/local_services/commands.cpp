#include "local_services/commands.h"

#include "bridge/command_binder.h"

namespace vorn {

namespace {

using Deps = LocalServicesCommandDeps;
using Inv = CommandInvocation;

// No radio title watch runs until the watcher is built, so there is nothing to stop.
std::nullptr_t stop_radio_icy_watch_body(const Deps&, const Inv&) { return nullptr; }

} // namespace

core::Expected<void, std::string> register_local_services_commands(CommandBodies& bodies,
                                                                   const LocalServicesCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&stop_radio_icy_watch_body>("stop_radio_icy_watch");
  return bind.result();
}

} // namespace vorn
