/*
 * Turns GDK key events into keyboard events that no longer depend on GDK. The hardware keycode
 * gives the physical key through a table built at compile time, while keysyms give the logical
 * key: a named key if there is one, otherwise the printed character. Character texts are kept in
 * one locked set for the whole process, so events can hold plain views of them. Tables and enums
 * are parallel lists, and static_asserts stop the build when they drift apart.
 */
#include "vorn/window_system/keyboard.h"

#include <gdk/gdkkeysyms.h>

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "vorn/core/utf8.h"

namespace vorn::window_system {

namespace {

// Keycodes the X keyboard driver gives (Linux input event code plus 8).
constexpr std::uint32_t kFirstTableKeycode = 9;
// Also sets the size of the reverse lookup table, so it must equal the keycode of the last entry;
// codes_in_keycode_order checks this.
constexpr std::uint32_t kLastTableKeycode = 225;

// One row of the table below. The row's position, not a stored field, links it to its KeyCode.
struct CodeEntry {
  std::uint8_t keycode;
  std::string_view name;
};

// Indexed by `KeyCode`, whose enumerators follow the same keycode order.
constexpr std::array<CodeEntry, 156> kCodes{{
    {9, "Escape"},
    {10, "Digit1"}, {11, "Digit2"}, {12, "Digit3"}, {13, "Digit4"}, {14, "Digit5"},
    {15, "Digit6"}, {16, "Digit7"}, {17, "Digit8"}, {18, "Digit9"}, {19, "Digit0"},
    {20, "Minus"}, {21, "Equal"}, {22, "Backspace"}, {23, "Tab"},
    {24, "KeyQ"}, {25, "KeyW"}, {26, "KeyE"}, {27, "KeyR"}, {28, "KeyT"},
    {29, "KeyY"}, {30, "KeyU"}, {31, "KeyI"}, {32, "KeyO"}, {33, "KeyP"},
    {34, "BracketLeft"}, {35, "BracketRight"}, {36, "Enter"}, {37, "ControlLeft"},
    {38, "KeyA"}, {39, "KeyS"}, {40, "KeyD"}, {41, "KeyF"}, {42, "KeyG"},
    {43, "KeyH"}, {44, "KeyJ"}, {45, "KeyK"}, {46, "KeyL"},
    {47, "Semicolon"}, {48, "Quote"}, {49, "Backquote"}, {50, "ShiftLeft"}, {51, "Backslash"},
    {52, "KeyZ"}, {53, "KeyX"}, {54, "KeyC"}, {55, "KeyV"}, {56, "KeyB"}, {57, "KeyN"}, {58, "KeyM"},
    {59, "Comma"}, {60, "Period"}, {61, "Slash"}, {62, "ShiftRight"},
    {63, "NumpadMultiply"}, {64, "AltLeft"}, {65, "Space"}, {66, "CapsLock"},
    {67, "F1"}, {68, "F2"}, {69, "F3"}, {70, "F4"}, {71, "F5"},
    {72, "F6"}, {73, "F7"}, {74, "F8"}, {75, "F9"}, {76, "F10"},
    {77, "NumLock"}, {78, "ScrollLock"},
    {79, "Numpad7"}, {80, "Numpad8"}, {81, "Numpad9"}, {82, "NumpadSubtract"},
    {83, "Numpad4"}, {84, "Numpad5"}, {85, "Numpad6"}, {86, "NumpadAdd"},
    {87, "Numpad1"}, {88, "Numpad2"}, {89, "Numpad3"}, {90, "Numpad0"}, {91, "NumpadDecimal"},
    {94, "IntlBackslash"}, {95, "F11"}, {96, "F12"}, {97, "IntlRo"},
    {100, "Convert"}, {101, "KanaMode"}, {102, "NonConvert"},
    {104, "NumpadEnter"}, {105, "ControlRight"}, {106, "NumpadDivide"}, {107, "PrintScreen"},
    {108, "AltRight"},
    {110, "Home"}, {111, "ArrowUp"}, {112, "PageUp"}, {113, "ArrowLeft"}, {114, "ArrowRight"},
    {115, "End"}, {116, "ArrowDown"}, {117, "PageDown"}, {118, "Insert"}, {119, "Delete"},
    {121, "AudioVolumeMute"}, {122, "AudioVolumeDown"}, {123, "AudioVolumeUp"},
    {125, "NumpadEqual"}, {127, "Pause"}, {129, "NumpadComma"},
    {130, "Lang1"}, {131, "Lang2"}, {132, "IntlYen"},
    {133, "MetaLeft"}, {134, "MetaRight"}, {135, "ContextMenu"},
    {136, "BrowserStop"}, {137, "Again"}, {138, "Props"}, {139, "Undo"}, {140, "Select"},
    {141, "Copy"}, {142, "Open"}, {143, "Paste"}, {144, "Find"}, {145, "Cut"}, {146, "Help"},
    {148, "LaunchApp2"}, {151, "WakeUp"}, {152, "LaunchApp1"},
    {163, "LaunchMail"}, {164, "BrowserFavorites"}, {166, "BrowserBack"},
    {167, "BrowserForward"}, {169, "Eject"},
    {171, "MediaTrackNext"}, {172, "MediaPlayPause"}, {173, "MediaTrackPrevious"}, {174, "MediaStop"},
    {179, "MediaSelect"}, {180, "BrowserHome"}, {181, "BrowserRefresh"},
    {191, "F13"}, {192, "F14"}, {193, "F15"}, {194, "F16"}, {195, "F17"}, {196, "F18"},
    {197, "F19"}, {198, "F20"}, {199, "F21"}, {200, "F22"}, {201, "F23"}, {202, "F24"},
    {225, "BrowserSearch"},
}};

// BrowserSearch has to stay the last enumerator, because the number of keys is worked out from it.
// A key added to only one of the two lists breaks this equality.
static_assert(static_cast<std::size_t>(KeyCode::BrowserSearch) + 1 == kCodes.size(),
              "every KeyCode has one table entry");

// Demands strictly rising keycodes, which also rules out duplicates; with two rows for one keycode
// the reverse table would silently keep the later one. The end check ties the first and last rows
// to the range constants that physical_key_from_keycode relies on.
constexpr bool codes_in_keycode_order() {
  for (std::size_t i = 1; i < kCodes.size(); ++i) {
    if (kCodes[i - 1].keycode >= kCodes[i].keycode) {
      return false;
    }
  }
  return kCodes.front().keycode == kFirstTableKeycode && kCodes.back().keycode == kLastTableKeycode;
}
static_assert(codes_in_keycode_order(), "the keycode table must stay sorted");

// The enum and the table are two lists; anchors at every group keep them in step.
constexpr bool code_named(KeyCode code, std::string_view name) {
  return kCodes[static_cast<std::size_t>(code)].name == name;
}
// A row missing from or added to one list shifts what follows, so the next anchor fails. Put a new
// key at the same place in the enum and in the table.
static_assert(code_named(KeyCode::Escape, "Escape") && code_named(KeyCode::Digit0, "Digit0") &&
              code_named(KeyCode::Tab, "Tab") && code_named(KeyCode::KeyP, "KeyP") &&
              code_named(KeyCode::ControlLeft, "ControlLeft") && code_named(KeyCode::KeyL, "KeyL") &&
              code_named(KeyCode::Backslash, "Backslash") && code_named(KeyCode::KeyM, "KeyM") &&
              code_named(KeyCode::ShiftRight, "ShiftRight") && code_named(KeyCode::CapsLock, "CapsLock") &&
              code_named(KeyCode::F10, "F10") && code_named(KeyCode::ScrollLock, "ScrollLock") &&
              code_named(KeyCode::NumpadDecimal, "NumpadDecimal") && code_named(KeyCode::IntlRo, "IntlRo") &&
              code_named(KeyCode::NonConvert, "NonConvert") && code_named(KeyCode::AltRight, "AltRight") &&
              code_named(KeyCode::Delete, "Delete") && code_named(KeyCode::AudioVolumeUp, "AudioVolumeUp") &&
              code_named(KeyCode::NumpadComma, "NumpadComma") && code_named(KeyCode::IntlYen, "IntlYen") &&
              code_named(KeyCode::ContextMenu, "ContextMenu") && code_named(KeyCode::Help, "Help") &&
              code_named(KeyCode::LaunchApp1, "LaunchApp1") && code_named(KeyCode::Eject, "Eject") &&
              code_named(KeyCode::MediaStop, "MediaStop") &&
              code_named(KeyCode::BrowserRefresh, "BrowserRefresh") && code_named(KeyCode::F24, "F24"),
              "KeyCode enumerators and the keycode table disagree");

// Keycode -> index into kCodes, or kNoCode for an unmapped keycode.
constexpr std::uint8_t kNoCode = 0xFF;
// Inverts the table when compiling, so a lookup at run time is a single array read. Keycode 38
// holds 29, the row of "KeyA", while 92 and 93 have no row and keep the marker. With 156 rows the
// highest index is 155, so it fits a byte and can't be mistaken for the marker.
constexpr auto kCodeByKeycode = [] {
  std::array<std::uint8_t, kLastTableKeycode + 1> table{};
  table.fill(kNoCode);
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    table[kCodes[i].keycode] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// Indexed by `NamedKey`.
constexpr std::array<std::string_view, 57> kNamedKeyNames{
    "AltGraph", "Tab", "Backspace", "Clear", "Enter", "Pause", "ScrollLock", "Escape",
    "NonConvert", "Convert", "HiraganaKatakana", "ZenkakuHankaku", "Home", "ArrowLeft",
    "ArrowUp", "ArrowRight", "ArrowDown", "PageUp", "PageDown", "End", "PrintScreen", "Insert",
    "ContextMenu", "NumLock",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Delete", "Shift", "Control", "CapsLock", "Alt", "Super", "WakeUp",
    "LaunchApplication1", "LaunchApplication2",
};
// LaunchApplication2 must stay last for the same reason as the last KeyCode: the count is taken
// from it.
static_assert(static_cast<std::size_t>(NamedKey::LaunchApplication2) + 1 == kNamedKeyNames.size(),
              "every NamedKey has one name");

constexpr bool key_named(NamedKey key, std::string_view name) {
  return kNamedKeyNames[static_cast<std::size_t>(key)] == name;
}
// F1 and F24 are both pinned, so the span that function_key steps through has the right length.
static_assert(key_named(NamedKey::AltGraph, "AltGraph") && key_named(NamedKey::Escape, "Escape") &&
              key_named(NamedKey::ZenkakuHankaku, "ZenkakuHankaku") && key_named(NamedKey::End, "End") &&
              key_named(NamedKey::NumLock, "NumLock") && key_named(NamedKey::F1, "F1") &&
              key_named(NamedKey::F24, "F24") && key_named(NamedKey::Delete, "Delete") &&
              key_named(NamedKey::Super, "Super") && key_named(NamedKey::WakeUp, "WakeUp"),
              "NamedKey enumerators and their names disagree");

// Counts from 1 and needs the enumerators F1 to F24 to follow one another. F1 is at 24, so number
// 5 gives 24 + 5 - 1 = 28, which is F5. The number is not checked, so callers must keep it between
// 1 and 24.
constexpr NamedKey function_key(std::uint32_t number) {
  return static_cast<NamedKey>(static_cast<std::uint32_t>(NamedKey::F1) + number - 1);
}

// Unicode scalar values only: no surrogates, nothing above U+10FFFF.
constexpr std::uint32_t kLastScalarValue = 0x10FFFF;
constexpr std::uint32_t kFirstSurrogate = 0xD800;
constexpr std::uint32_t kLastSurrogate = 0xDFFF;

// GDK gives 0 for a keysym that stands for no character. Control characters are refused too, so a
// key such as Escape never yields text.
std::optional<char32_t> printable_character(std::uint32_t keyval) {
  const std::uint32_t code = gdk_keyval_to_unicode(keyval);
  if (code == 0 || code > kLastScalarValue || (code >= kFirstSurrogate && code <= kLastSurrogate)) {
    return std::nullopt;
  }
  if (code < 0x20 || code == 0x7F) {
    return std::nullopt;
  }
  return static_cast<char32_t>(code);
}

std::string utf8(char32_t c) {
  std::string out;
  core::append_utf8(out, c);
  return out;
}

// The string built here is gone when the function returns, so the view must come from the shared
// set, whose entries last as long as the process.
std::optional<std::string_view> printable_text(std::uint32_t keyval) {
  const auto c = printable_character(keyval);
  if (!c) {
    return std::nullopt;
  }
  return intern_key_text(utf8(*c));
}

// Named key, else printable character, else unidentified with the keycode.
LogicalKey logical_key_from_keyval(std::uint32_t keyval, std::uint16_t keycode) {
  // Names are tried first, so characters are only looked up for keys without one. The space bar
  // has no name in this mapping and therefore comes out as the text of a single blank.
  if (const auto named = named_key_from_keyval(keyval)) {
    return *named;
  }
  if (const auto text = printable_text(keyval)) {
    return *text;
  }
  return Unidentified{keycode};
}

// Sorts a keysym by where its key sits. The four keypad keysyms listed first lie outside the two
// ranges tested at the end, so they need cases of their own. A key without a left, right or keypad
// variant is Standard.
KeyLocation location_from_keyval(std::uint32_t keyval) {
  switch (keyval) {
    case GDK_KEY_KP_Space:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_KP_Equal:
      return KeyLocation::Numpad;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Control_L:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Alt_L:
    case GDK_KEY_Super_L:
      return KeyLocation::Left;
    case GDK_KEY_Shift_R:
    case GDK_KEY_Control_R:
    case GDK_KEY_Meta_R:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Super_R:
      return KeyLocation::Right;
    default:
      break;
  }
  // KP_F1 .. KP_Delete and KP_Multiply .. KP_9.
  if ((keyval >= GDK_KEY_KP_F1 && keyval <= GDK_KEY_KP_Delete) ||
      (keyval >= GDK_KEY_KP_Multiply && keyval <= GDK_KEY_KP_9)) {
    return KeyLocation::Numpad;
  }
  return KeyLocation::Standard;
}

// The keysym of the key's first keymap entry at group 0, level 0; the event's
// own keysym when the keymap has none (or there is no display to ask).
std::uint32_t base_keyval(std::uint16_t keycode, std::uint32_t event_keyval) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return event_keyval;
  }
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  gint count = 0;
  std::uint32_t base = event_keyval;
  // Fills two parallel arrays, where keyvals[i] is the keysym for the group and level in keys[i].
  // It returns false when the keycode has no entries, and `base` then keeps the event's keysym.
  if (gdk_keymap_get_entries_for_keycode(keymap, keycode, &keys, &keyvals, &count)) {
    for (gint i = 0; i < count; ++i) {
      // Group 0 is the first layout and level 0 means no Shift. On a US layout, Shift with the 1
      // key arrives as an exclamation mark, but the base found here is the digit 1.
      if (keys[i].group == 0 && keys[i].level == 0) {
        base = keyvals[i];
        break;
      }
    }
  }
  // The caller owns both arrays. They start as null, which g_free accepts, so the path without
  // entries needs no special case.
  g_free(keys);
  g_free(keyvals);
  return base;
}

// Texts of key events, kept for the whole process. Node-based, so a stored
// string never moves; deliberately leaked so late users at exit stay safe.
struct TextHash {
  using is_transparent = void;
  // Together with the transparent equality this lets the set be searched with a string_view,
  // without building a string first. It works because a string and a view of the same characters
  // have the same hash.
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The set and the lock that guards it. Code that reads or changes `texts` must hold `mutex`.
struct KeyTexts {
  std::mutex mutex;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

// A static local is initialised exactly once, even when several threads make the first call
// together.
KeyTexts& key_texts() {
  static auto* const texts = new KeyTexts;
  return *texts;
}

} // namespace

// Returns a view of the stored copy and not of the argument, so the caller's text may go away
// afterwards. One lock covers search and insertion, and the view stays valid after unlocking
// because entries are never removed. The set grows by one entry for each distinct text.
std::string_view intern_key_text(std::string_view text) {
  KeyTexts& store = key_texts();
  const std::lock_guard lock(store.mutex);
  // Known texts return here, so the string is allocated only the first time a text turns up.
  if (const auto found = store.texts.find(text); found != store.texts.end()) {
    return *found;
  }
  return *store.texts.emplace(text).first;
}

// A row index doubles as the KeyCode value, so keycode 38 reads index 29 and becomes KeyA. Keycode
// 92 is inside the range but unmapped, and 8 is below it; both come back as Unidentified with
// their number.
PhysicalKey physical_key_from_keycode(std::uint32_t keycode) noexcept {
  if (keycode >= kFirstTableKeycode && keycode <= kLastTableKeycode) {
    const std::uint8_t index = kCodeByKeycode[keycode];
    if (index != kNoCode) {
      return static_cast<KeyCode>(index);
    }
  }
  // X keycodes stay below 256, so the narrowing loses nothing in practice.
  return Unidentified{static_cast<std::uint16_t>(keycode)};
}

// Gives one name to all variants of a key: left and right Shift are both Shift, and keypad Enter
// is Enter. The side or the keypad can then only be told from location_from_keyval. Keys that
// print a character are not listed and give nullopt.
std::optional<NamedKey> named_key_from_keyval(std::uint32_t keyval) noexcept {
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) {
    // The distance from F1 plus one is the key's number: for F5 that is 4 + 1 = 5. The keypad
    // block below works alike and lands on the same F1 to F4.
    return function_key(keyval - GDK_KEY_F1 + 1);
  }
  if (keyval >= GDK_KEY_KP_F1 && keyval <= GDK_KEY_KP_F4) {
    return function_key(keyval - GDK_KEY_KP_F1 + 1);
  }
  switch (keyval) {
    case GDK_KEY_ISO_Level3_Shift: return NamedKey::AltGraph;
    // X keyboard layouts usually send this keysym for Shift with Tab, so it has to count as Tab as
    // well.
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab: return NamedKey::Tab;
    case GDK_KEY_BackSpace: return NamedKey::Backspace;
    case GDK_KEY_Clear:
    // The middle key of the keypad, 5, sends this while Num Lock is off.
    case GDK_KEY_KP_Begin: return NamedKey::Clear;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return NamedKey::Enter;
    case GDK_KEY_Pause: return NamedKey::Pause;
    case GDK_KEY_Scroll_Lock: return NamedKey::ScrollLock;
    case GDK_KEY_Escape: return NamedKey::Escape;
    case GDK_KEY_Muhenkan: return NamedKey::NonConvert;
    case GDK_KEY_Henkan: return NamedKey::Convert;
    case GDK_KEY_Hiragana_Katakana: return NamedKey::HiraganaKatakana;
    case GDK_KEY_Zenkaku_Hankaku: return NamedKey::ZenkakuHankaku;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return NamedKey::Home;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return NamedKey::ArrowLeft;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return NamedKey::ArrowUp;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return NamedKey::ArrowRight;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return NamedKey::ArrowDown;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: return NamedKey::PageUp;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: return NamedKey::PageDown;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return NamedKey::End;
    case GDK_KEY_Print: return NamedKey::PrintScreen;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert: return NamedKey::Insert;
    case GDK_KEY_Menu: return NamedKey::ContextMenu;
    case GDK_KEY_Num_Lock: return NamedKey::NumLock;
    case GDK_KEY_KP_Delete:
    case GDK_KEY_Delete: return NamedKey::Delete;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return NamedKey::Shift;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return NamedKey::Control;
    case GDK_KEY_Caps_Lock: return NamedKey::CapsLock;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R: return NamedKey::Alt;
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R: return NamedKey::Super;
    case GDK_KEY_WakeUp: return NamedKey::WakeUp;
    case GDK_KEY_Launch0: return NamedKey::LaunchApplication1;
    case GDK_KEY_Launch1: return NamedKey::LaunchApplication2;
    default: return std::nullopt;
  }
}

// Tells which modifier the pressed key itself is, not which modifiers are held down. AltGraph and
// Caps Lock fall under the default and count as none.
Modifiers key_modifier(const GdkEventKey* event) {
  const std::uint32_t keyval = event->keyval;
  if (const auto named = named_key_from_keyval(keyval)) {
    switch (*named) {
      case NamedKey::Shift: return Modifiers::Shift;
      case NamedKey::Control: return Modifiers::Control;
      case NamedKey::Alt: return Modifiers::Alt;
      case NamedKey::Super: return Modifiers::Super;
      default: return Modifiers::Empty;
    }
  }
  // A character key is no modifier; its text joins the shared set all the same.
  (void)printable_text(keyval);
  return Modifiers::Empty;
}

// Builds the event from two keysyms: the one GDK reported, which reflects the modifiers held, and
// the base one from the keymap. Shift with the A key thus has the logical key "A" and the base key
// "a". The result is empty when the base key is neither named nor printable, so callers must
// handle a key that makes no event.
std::optional<KeyboardEvent> make_keyboard_event(const GdkEventKey* event, bool repeat,
                                                 std::optional<PhysicalKey> physical_key_override,
                                                 ElementState state) {
  const std::uint16_t keycode = event->hardware_keycode;
  const std::uint32_t keyval = event->keyval;
  const std::uint32_t base = base_keyval(keycode, keyval);

  KeyboardEvent out;
  out.base_key = logical_key_from_keyval(base, keycode);
  // The decision rests on the base key alone, even if the reported keysym could have been
  // identified.
  if (std::holds_alternative<Unidentified>(out.base_key)) {
    return std::nullopt;
  }
  out.logical_key = logical_key_from_keyval(keyval, keycode);
  // An override from the caller beats the table, so the keycode is looked up only when none is
  // given.
  out.physical_key = physical_key_override ? *physical_key_override : physical_key_from_keycode(keycode);
  out.text = printable_text(base);
  out.text_with_all_modifiers = out.text;
  out.state = state;
  out.repeat = repeat;
  // Taken from the base keysym, so the location does not change with the modifiers held.
  out.location = location_from_keyval(base);
  return out;
}

// The view points into the constant table and stays valid for the whole run. A value beyond the
// table gives an empty view instead of a read past its end.
std::string_view to_string(KeyCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodes.size() ? kCodes[index].name : std::string_view{};
}

// Works like the KeyCode version, but reads the list of key names, whose order must match
// NamedKey.
std::string_view to_string(NamedKey key) noexcept {
  const auto index = static_cast<std::size_t>(key);
  return index < kNamedKeyNames.size() ? kNamedKeyNames[index] : std::string_view{};
}

} // namespace vorn::window_system
