#pragma once

// Desktop-wide keyboard shortcuts ("ctrl+shift+r"), reported while another application
// has the focus too.
//
// On X11 each shortcut is a passive key grab on the root window, taken once for every
// combination of the Caps Lock and Num Lock states so that those locks do not hide a
// press. The grab is held only while one of this program's windows is active, so other
// programs receive the key whenever the user works in them. The focus changes that the
// grab itself causes when the key is pressed (grab-mode focus events) are dropped, so a
// window keeps reading as focused while its shortcut runs. A press and the release of the same key reach the shortcut's handler as two
// events. Wayland offers no such grab: registration fails there with an error text.
//
// Accelerator text: modifiers and one key joined by "+", in any letter case. Modifiers:
// ctrl/control, shift, alt/option, super/meta/cmd/command/commandorcontrol (the last is
// ctrl here). Keys: a letter, a digit, F1..F24, or a key name (space, enter/return, tab,
// escape/esc, backspace, delete, insert, home, end, pageup, pagedown, up, down, left,
// right, and the X keysym names).
//
// Threads: GlobalShortcuts lives in the application's managed state and is used on the
// main thread only; handlers run on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/shell/app.h"
#include "vorn/shell/result.h"

namespace vorn::shell {

inline constexpr std::string_view kGlobalShortcutPluginName = "global-shortcut";

enum class ShortcutState { pressed, released };

struct ShortcutEvent {
  std::string shortcut;  // as registered
  ShortcutState state = ShortcutState::pressed;
};

using ShortcutHandler = std::function<void(const App& app, const std::string& shortcut, const ShortcutEvent& event)>;

// Modifier bits of an accelerator.
enum ShortcutModifier : std::uint32_t {
  kShortcutShift = 1U << 0,
  kShortcutCtrl = 1U << 1,
  kShortcutAlt = 1U << 2,
  kShortcutSuper = 1U << 3,
};

struct Accelerator {
  std::uint32_t modifiers = 0;
  unsigned long keysym = 0;  // X keysym of the key
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Parses the accelerator text; the error names what is wrong.
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

class GlobalShortcuts {
 public:
  GlobalShortcuts() = default;
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;
  ~GlobalShortcuts();

  // Through the app's "global-shortcut" plugin. Fails for an accelerator that does not
  // parse, one already registered here, one another program holds, a display that is not
  // X11, or when the plugin is not registered.
  [[nodiscard]] static Result<void> register_shortcut(const App& app, std::string_view accelerator,
                                                      ShortcutHandler handler);
  // Releases the grab; false when it was not registered.
  static bool unregister_shortcut(const App& app, std::string_view accelerator);
  [[nodiscard]] static bool is_registered(const App& app, std::string_view accelerator);

  // From the X event filter: a key press or release on the root window. True when it
  // belonged to a shortcut (the handler has run).
  bool dispatch(bool pressed, unsigned int keycode, unsigned int state);
  // From the X event filter: a window's focus changed; the grabs follow once GTK has
  // seen it (from an idle callback), held while a window of this program is active.
  void schedule_follow_active_window();
  void follow_active_window();

  struct Entry;

 private:
  [[nodiscard]] Result<void> add(const App& app, std::string_view text, ShortcutHandler handler);
  bool remove(const Accelerator& accelerator);

  std::map<std::pair<std::uint32_t, unsigned long>, std::unique_ptr<Entry>> entries_;  // by modifiers, keysym
  bool filter_installed_ = false;
  unsigned int follow_source_ = 0;  // pending idle callback of follow_active_window
};

// The "global-shortcut" plugin: no shortcut until one is registered.
[[nodiscard]] Plugin global_shortcut_plugin();

} // namespace vorn::shell
