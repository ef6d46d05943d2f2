#pragma once

// The handler of the desktop-wide reload shortcut as the global-shortcut
// plugin calls it: each press and release goes on to on_reload_shortcut.
//
// Thread-safety: the handler runs on the GTK main thread.

#include "vorn/shell/global_shortcut.h"

namespace vorn {

[[nodiscard]] shell::ShortcutHandler reload_shortcut_handler();

} // namespace vorn
