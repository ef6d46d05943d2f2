#include "media_publish/commands.h"

#include "bridge/command_binder.h"

namespace vorn {

namespace {

using Deps = MediaPublishCommandDeps;
using Inv = CommandInvocation;

// Window capture is chosen through the desktop portal here, so there is no list to offer.
std::nullptr_t list_capture_windows_body(const Deps&, const Inv&) { return nullptr; }

} // namespace

core::Expected<void, std::string> register_media_publish_commands(CommandBodies& bodies,
                                                                  const MediaPublishCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&list_capture_windows_body>("list_capture_windows");
  return bind.result();
}

} // namespace vorn
