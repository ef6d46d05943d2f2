// Key names to X keycodes and portal triggers, checked against the kernel's
// input codes and the X library's keysym names.

#include <string>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "desktop/global_keys/hotkey_names.h"

// Last: its macros clash with the test framework.
#include <X11/Xlib.h>

namespace vorn::global_keys {
namespace {

TEST(HotkeyNames, ParsesModifiersAndKey) {
  struct Case {
    const char* text;
    std::optional<ParsedHotkey> want;
  };
  const Case cases[] = {
      {"KeyA", ParsedHotkey{"KeyA", 0}},
      {"Ctrl+Shift+KeyM", ParsedHotkey{"KeyM", 5}},
      {"Shift+Ctrl+Alt+Meta+KeyQ", ParsedHotkey{"KeyQ", 15}},
      {"Alt+Alt+KeyQ", ParsedHotkey{"KeyQ", 2}},
      {"Ctrl+Ctrl+KeyA", ParsedHotkey{"KeyA", 1}},
      {"Ctrl+Shift", ParsedHotkey{"Shift", 1}},
      {"ctrl+KeyA", std::nullopt},
      {"Control+KeyA", std::nullopt},
      {"KeyA+", std::nullopt},
      {"+KeyA", std::nullopt},
      {"Ctrl++KeyA", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hotkey(c.text), c.want) << c.text;
}

TEST(HotkeyNames, KeycodesAreKernelCodesPlusEight) {
  struct Case {
    const char* name;
    unsigned kernel;
  };
  const Case cases[] = {
      {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E}, {"KeyF", KEY_F},
      {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J}, {"KeyK", KEY_K}, {"KeyL", KEY_L},
      {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O}, {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R},
      {"KeyS", KEY_S}, {"KeyT", KEY_T}, {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X},
      {"KeyY", KEY_Y}, {"KeyZ", KEY_Z}, {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2},
      {"Digit3", KEY_3}, {"Digit4", KEY_4}, {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7},
      {"Digit8", KEY_8}, {"Digit9", KEY_9}, {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4},
      {"F5", KEY_F5}, {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10},
      {"F11", KEY_F11}, {"F12", KEY_F12}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15},
      {"F16", KEY_F16}, {"F17", KEY_F17}, {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20},
      {"F21", KEY_F21}, {"F22", KEY_F22}, {"F23", KEY_F23}, {"F24", KEY_F24}, {"F024", KEY_F24},
      {"F01", KEY_F1}, {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2},
      {"Numpad3", KEY_KP3}, {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6},
      {"Numpad7", KEY_KP7}, {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9},
      {"NumpadSubtract", KEY_KPMINUS}, {"NumpadAdd", KEY_KPPLUS}, {"NumpadDecimal", KEY_KPDOT},
      {"NumpadEnter", KEY_KPENTER}, {"NumpadDivide", KEY_KPSLASH}, {"NumpadMultiply", KEY_KPASTERISK},
      {"NumpadEqual", KEY_KPEQUAL}, {"NumpadComma", KEY_KPCOMMA}, {"Escape", KEY_ESC},
      {"Minus", KEY_MINUS}, {"Equal", KEY_EQUAL}, {"Backspace", KEY_BACKSPACE}, {"Tab", KEY_TAB},
      {"BracketLeft", KEY_LEFTBRACE}, {"BracketRight", KEY_RIGHTBRACE}, {"Enter", KEY_ENTER},
      {"ControlLeft", KEY_LEFTCTRL}, {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE},
      {"Backquote", KEY_GRAVE}, {"ShiftLeft", KEY_LEFTSHIFT}, {"Backslash", KEY_BACKSLASH},
      {"Comma", KEY_COMMA}, {"Period", KEY_DOT}, {"Slash", KEY_SLASH}, {"ShiftRight", KEY_RIGHTSHIFT},
      {"AltLeft", KEY_LEFTALT}, {"Space", KEY_SPACE}, {"CapsLock", KEY_CAPSLOCK}, {"NumLock", KEY_NUMLOCK},
      {"ScrollLock", KEY_SCROLLLOCK}, {"IntlBackslash", KEY_102ND}, {"IntlRo", KEY_RO},
      {"ControlRight", KEY_RIGHTCTRL}, {"PrintScreen", KEY_SYSRQ}, {"AltRight", KEY_RIGHTALT},
      {"Home", KEY_HOME}, {"ArrowUp", KEY_UP}, {"PageUp", KEY_PAGEUP}, {"ArrowLeft", KEY_LEFT},
      {"ArrowRight", KEY_RIGHT}, {"End", KEY_END}, {"ArrowDown", KEY_DOWN}, {"PageDown", KEY_PAGEDOWN},
      {"Insert", KEY_INSERT}, {"Delete", KEY_DELETE}, {"Pause", KEY_PAUSE}, {"IntlYen", KEY_YEN},
      {"MetaLeft", KEY_LEFTMETA}, {"OSLeft", KEY_LEFTMETA}, {"MetaRight", KEY_RIGHTMETA},
      {"OSRight", KEY_RIGHTMETA}, {"ContextMenu", KEY_COMPOSE}, {"BrowserBack", KEY_BACK},
      {"BrowserForward", KEY_FORWARD},
  };
  std::size_t fixed_names = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(x11_keycode_for_code(c.name), c.kernel + 8) << c.name;
    for (const auto& named : named_keycodes()) fixed_names += named.name == c.name;
  }
  // Every fixed name of the table is among the cases checked here.
  EXPECT_EQ(fixed_names, named_keycodes().size());
  EXPECT_EQ(x11_keycode_for_code("F024"), 202u);
  for (const char* unknown : {"Digit10", "KeyAA", "Numpad10", "Numpad5x", "F0", "F25", "keya", "Fn",
                              "NumpadParenLeft", "AudioVolumeUp", "F", ""}) {
    EXPECT_EQ(x11_keycode_for_code(unknown), std::nullopt) << unknown;
  }
}

TEST(HotkeyNames, PortalTriggers) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Ctrl+KeyA", "CTRL+a"},
      {"Shift+Ctrl+KeyM", "CTRL+SHIFT+m"},
      {"Alt+Numpad5", "ALT+KP_5"},
      {"Meta+Space", "LOGO+space"},
      {"Ctrl+Alt+Shift+Meta+Backquote", "CTRL+ALT+SHIFT+LOGO+grave"},
      {"F5", "F5"},
      {"Ctrl+F024", "CTRL+F24"},
      {"Shift+Pause", "SHIFT+Pause"},
      {"ScrollLock", "Scroll_Lock"},
      {"Ctrl+Ctrl+KeyA", "CTRL+a"},
      {"KeyA", std::nullopt},
      {"Shift+KeyA", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+CapsLock", std::nullopt},
      {"Ctrl+Mouse4", std::nullopt},
      {"ctrl+KeyA", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_trigger_for_hotkey(c.text), c.want) << c.text;
}

// Every keysym name a trigger can end in is one the X library knows.
TEST(HotkeyNames, EveryTriggerKeysymResolves) {
  std::vector<std::string> names;
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) {
    names.push_back(std::string("Digit") + c);
    names.push_back(std::string("Numpad") + c);
  }
  for (int f = 1; f <= 24; ++f) names.push_back("F" + std::to_string(f));
  for (const auto& named : named_keycodes()) names.emplace_back(named.name);
  std::size_t resolved = 0;
  for (const auto& name : names) {
    auto trigger = portal_trigger_for_hotkey("Ctrl+" + name);
    if (!trigger) continue;
    const std::string keysym = trigger->substr(std::string("CTRL+").size());
    EXPECT_NE(XStringToKeysym(keysym.c_str()), static_cast<KeySym>(NoSymbol)) << name << " -> " << keysym;
    ++resolved;
  }
  EXPECT_GT(resolved, 100u);
}

} // namespace
} // namespace vorn::global_keys
