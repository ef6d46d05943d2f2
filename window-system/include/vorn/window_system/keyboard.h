#pragma once

// Keyboard: turns GDK key events into the layer's keyboard events.
//
// Key names follow the W3C UI Events standards: a physical key is a
// KeyboardEvent `code` value (where the key sits), a named logical key is a
// KeyboardEvent `key` value (what the key means). X keysyms and keycodes are
// those of the X Window System; a keycode is the Linux input event code plus 8.
//
// The table functions (`physical_key_from_keycode`, `named_key_from_keyval`,
// `to_string`) are pure and may run on any thread; the input-device thread maps
// its raw keycodes with `physical_key_from_keycode`. `key_modifier` and
// `make_keyboard_event` run on the GTK main thread. Character texts of key
// events live in one process-wide set that is never emptied, so a text is a
// `std::string_view` that stays valid for the rest of the process.

#include <gdk/gdk.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace vorn::window_system {

// Pressed or released, for keys (and buttons).
enum class ElementState : std::uint8_t { Pressed, Released };

// A key that no table knows; carries the raw X keycode.
struct Unidentified {
  std::uint16_t keycode = 0;

  friend constexpr bool operator==(Unidentified, Unidentified) = default;
};

// UI Events KeyboardEvent `code` values of the keys the keycode table knows,
// in the order of their X keycodes.
enum class KeyCode : std::uint8_t {
  Escape,
  Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9, Digit0,
  Minus, Equal, Backspace, Tab,
  KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP,
  BracketLeft, BracketRight, Enter, ControlLeft,
  KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL,
  Semicolon, Quote, Backquote, ShiftLeft, Backslash,
  KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM,
  Comma, Period, Slash, ShiftRight,
  NumpadMultiply, AltLeft, Space, CapsLock,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10,
  NumLock, ScrollLock,
  Numpad7, Numpad8, Numpad9, NumpadSubtract, Numpad4, Numpad5, Numpad6, NumpadAdd,
  Numpad1, Numpad2, Numpad3, Numpad0, NumpadDecimal,
  IntlBackslash, F11, F12, IntlRo,
  Convert, KanaMode, NonConvert,
  NumpadEnter, ControlRight, NumpadDivide, PrintScreen, AltRight,
  Home, ArrowUp, PageUp, ArrowLeft, ArrowRight, End, ArrowDown, PageDown, Insert, Delete,
  AudioVolumeMute, AudioVolumeDown, AudioVolumeUp,
  NumpadEqual, Pause, NumpadComma,
  Lang1, Lang2, IntlYen,
  MetaLeft, MetaRight, ContextMenu,
  BrowserStop, Again, Props, Undo, Select, Copy, Open, Paste, Find, Cut, Help,
  LaunchApp2, WakeUp, LaunchApp1,
  LaunchMail, BrowserFavorites, BrowserBack, BrowserForward, Eject,
  MediaTrackNext, MediaPlayPause, MediaTrackPrevious, MediaStop,
  MediaSelect, BrowserHome, BrowserRefresh,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  BrowserSearch,
};

// UI Events KeyboardEvent `key` values that a keysym can name.
enum class NamedKey : std::uint8_t {
  AltGraph,
  Tab,
  Backspace,
  Clear,
  Enter,
  Pause,
  ScrollLock,
  Escape,
  NonConvert,
  Convert,
  HiraganaKatakana,
  ZenkakuHankaku,
  Home,
  ArrowLeft,
  ArrowUp,
  ArrowRight,
  ArrowDown,
  PageUp,
  PageDown,
  End,
  PrintScreen,
  Insert,
  ContextMenu,
  NumLock,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Delete,
  Shift,
  Control,
  CapsLock,
  Alt,
  Super,
  WakeUp,
  LaunchApplication1,
  LaunchApplication2,
};

// The key's place on the keyboard: a `code` value, or unidentified.
using PhysicalKey = std::variant<KeyCode, Unidentified>;

// The key's meaning: a named key, a character (one Unicode scalar value as
// UTF-8, interned by `intern_key_text`), or unidentified.
using LogicalKey = std::variant<NamedKey, std::string_view, Unidentified>;

enum class KeyLocation : std::uint8_t { Standard = 0, Left = 1, Right = 2, Numpad = 3 };

// A set of modifier flags; `Modifiers::Empty` is the empty set.
enum class Modifiers : std::uint32_t {
  Empty = 0,
  Shift = 0x4,
  Control = 0x20,
  Alt = 0x100,
  Super = 0x800,
};

[[nodiscard]] constexpr Modifiers operator|(Modifiers a, Modifiers b) noexcept {
  return static_cast<Modifiers>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
[[nodiscard]] constexpr Modifiers operator&(Modifiers a, Modifiers b) noexcept {
  return static_cast<Modifiers>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
// True when every flag of `flags` is in `set` (and `flags` is not empty).
[[nodiscard]] constexpr bool contains(Modifiers set, Modifiers flags) noexcept {
  return flags != Modifiers::Empty && (set & flags) == flags;
}
[[nodiscard]] constexpr bool is_empty(Modifiers set) noexcept { return set == Modifiers::Empty; }

struct KeyboardEvent {
  // From the event's keysym, modifiers applied ("A" for Shift+A).
  LogicalKey logical_key;
  // From the keysym at group 0, level 0 of the key ("a" for Shift+A).
  LogicalKey base_key;
  // The character of the base keysym when it is printable.
  std::optional<std::string_view> text;
  PhysicalKey physical_key;
  // Always the same value as `text`.
  std::optional<std::string_view> text_with_all_modifiers;
  ElementState state = ElementState::Pressed;
  bool repeat = false;
  KeyLocation location = KeyLocation::Standard;

  friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

// The modifier that the event's key is: one flag for Shift, Control, Alt or
// Super keys (left or right), the empty set for every other key, including
// AltGraph, Meta and Hyper. Main thread.
[[nodiscard]] Modifiers key_modifier(const GdkEventKey* event);

// The keyboard event of a GDK key event, or nothing when the key at level 0
// of the default keymap is neither named nor a printable character. The
// event's own modifier state is not read. Main thread (asks the default
// GdkKeymap; without a display the event's keysym serves as the base keysym).
[[nodiscard]] std::optional<KeyboardEvent> make_keyboard_event(
    const GdkEventKey* event, bool repeat, std::optional<PhysicalKey> physical_key_override,
    ElementState state);

// The `code` of an X keycode; unidentified (with the keycode) for keycodes the
// table does not know. Pure; any thread.
[[nodiscard]] PhysicalKey physical_key_from_keycode(std::uint32_t keycode) noexcept;

// The named `key` of an X keysym, or nothing. Keypad keysyms give the same
// key as their main-block counterparts. Pure; any thread.
[[nodiscard]] std::optional<NamedKey> named_key_from_keyval(std::uint32_t keyval) noexcept;

// The shared copy of `text` in the process-wide key-text set, added on first
// use. Equal texts give the same storage; it is never freed. Any thread.
[[nodiscard]] std::string_view intern_key_text(std::string_view text);

// UI Events names: "KeyA", "ShiftLeft", "Enter", "AltGraph"...
[[nodiscard]] std::string_view to_string(KeyCode code) noexcept;
[[nodiscard]] std::string_view to_string(NamedKey key) noexcept;

} // namespace vorn::window_system
