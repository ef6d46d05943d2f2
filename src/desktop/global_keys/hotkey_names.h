#pragma once

// Hotkey names: the web interface names voice keys by the physical key (the
// KeyboardEvent `code` names such as KeyV, Digit5, F13), optionally after the
// modifiers Ctrl, Alt, Shift and Meta joined by "+", as in Ctrl+Shift+KeyM.
// These pure functions read such texts and translate a key name into the X
// keycode the X11 key reader compares against, and into the preferred-trigger
// text the GlobalShortcuts portal is offered.
//
// Thread-safety: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::global_keys {

// Modifier bits, shared with the key reader and the engine.
inline constexpr std::uint32_t kModCtrl = 1;
inline constexpr std::uint32_t kModAlt = 2;
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModMeta = 8;

struct ParsedHotkey {
  std::string key;
  std::uint32_t modifiers = 0;
  bool operator==(const ParsedHotkey&) const = default;
};

// Zero or more of "Ctrl", "Alt", "Shift", "Meta" (case-sensitive, repeats
// allowed) then a non-empty key name, joined by "+". The key name itself is not
// checked. None for an empty piece or an unknown modifier.
[[nodiscard]] std::optional<ParsedHotkey> parse_hotkey(std::string_view text);

// The X keycode of the standard X keyboard driver (the evdev code plus 8) of a
// key name; none for names without one. "F" numbers accept leading zeros.
[[nodiscard]] std::optional<std::uint32_t> x11_keycode_for_code(std::string_view name);

// The trigger in the XDG shortcuts text form ("CTRL+SHIFT+m"), or none when the
// hotkey is invalid, its key has no keysym name here, or it lacks Ctrl, Alt or
// Meta (Pause, ScrollLock and F1 to F24 may stand alone).
[[nodiscard]] std::optional<std::string> portal_trigger_for_hotkey(std::string_view text);

// Every fixed name with its keycode (letters, digits and F keys excluded), for checks.
struct NamedKeycode {
  std::string_view name;
  std::uint32_t keycode;
};
[[nodiscard]] std::span<const NamedKeycode> named_keycodes();

} // namespace vorn::global_keys
