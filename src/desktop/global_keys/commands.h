#pragma once

// The voice key commands: bind and unbind push-to-talk and the mute, deafen
// and screen-share toggles, and read the global keys' status. On Wayland they
// become requests to the GlobalShortcuts portal session; on X11 the keys are
// translated here and written into the engine once the X11 key reader runs.
// Which windows may call them is the capability tables' business.

#include <memory>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/shell/app.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "desktop/global_keys/engine.h"

namespace vorn {

struct GlobalKeysCommandDeps {
  // The running application, whose emit carries the voice key events.
  std::shared_ptr<AppHandleSlot> app;
  // Where events go instead of the application (tests); may be null.
  global_keys::EventSink sink;
};

// The voice key events and the status event to every page, with their keys
// in the order the engine wrote them.
[[nodiscard]] global_keys::EventSink shell_voice_key_sink(shell::App app);

[[nodiscard]] core::Expected<void, std::string> register_global_keys_commands(CommandBodies& bodies,
                                                                              const GlobalKeysCommandDeps& deps);

} // namespace vorn
