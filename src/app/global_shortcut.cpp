#include "app/global_shortcut.h"

#include "app/handshake_listeners.h"

namespace vorn {

shell::ShortcutHandler reload_shortcut_handler() {
  return [](const shell::App& app, const std::string& shortcut, const shell::ShortcutEvent& event) {
    on_reload_shortcut(app, shortcut,
                       event.state == shell::ShortcutState::pressed ? ShortcutState::pressed : ShortcutState::released);
  };
}

} // namespace vorn
