/*
 * Checks how GDK key events become the window system's own key types. Tables go through the
 * lookups from keycodes and keysyms, and totals over whole ranges catch mappings that were added
 * or lost. Further tests cover the shared storage of key texts, including use from several
 * threads. Events built by hand then go through make_keyboard_event, which takes the base keysym
 * from the display's keymap, so those tests are skipped without a display. The modifier tests at
 * the end need no display.
 */
#include "vorn/window_system/keyboard.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::window_system {

// Readable failure messages for the key types.
void PrintTo(KeyCode code, std::ostream* os) { *os << to_string(code); }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the key types and not move into the unnamed one below.
void PrintTo(NamedKey key, std::ostream* os) { *os << to_string(key); }
void PrintTo(Unidentified key, std::ostream* os) { *os << "Unidentified(" << key.keycode << ")"; }

namespace {

struct KeycodeCase {
  std::uint32_t keycode;
  std::string_view code;  // empty: unidentified
};

// The cases sit mostly at the ends of runs and in the gaps beside them: 190 is unidentified, 191
// is F13, 202 is F24 and 203 is unidentified again. 300 lies beyond 255, the highest keycode of
// the X protocol.
TEST(PhysicalKeyFromKeycode, MapsTableAndEdges) {
  const std::vector<KeycodeCase> cases = {
      {0, ""}, {8, ""}, {9, "Escape"}, {10, "Digit1"}, {18, "Digit9"}, {19, "Digit0"},
      {22, "Backspace"}, {24, "KeyQ"}, {33, "KeyP"}, {36, "Enter"}, {37, "ControlLeft"},
      {38, "KeyA"}, {46, "KeyL"}, {49, "Backquote"}, {50, "ShiftLeft"}, {52, "KeyZ"},
      {58, "KeyM"}, {62, "ShiftRight"}, {63, "NumpadMultiply"}, {64, "AltLeft"}, {65, "Space"},
      {67, "F1"}, {76, "F10"}, {77, "NumLock"}, {79, "Numpad7"}, {82, "NumpadSubtract"},
      {90, "Numpad0"}, {91, "NumpadDecimal"}, {92, ""}, {93, ""}, {94, "IntlBackslash"},
      {95, "F11"}, {97, "IntlRo"}, {98, ""}, {99, ""}, {100, "Convert"}, {102, "NonConvert"},
      {103, ""}, {104, "NumpadEnter"}, {105, "ControlRight"}, {108, "AltRight"}, {109, ""},
      {110, "Home"}, {119, "Delete"}, {120, ""}, {123, "AudioVolumeUp"}, {124, ""},
      {125, "NumpadEqual"}, {126, ""}, {127, "Pause"}, {128, ""}, {129, "NumpadComma"},
      {132, "IntlYen"}, {133, "MetaLeft"}, {135, "ContextMenu"}, {136, "BrowserStop"},
      {146, "Help"}, {147, ""}, {148, "LaunchApp2"}, {151, "WakeUp"}, {152, "LaunchApp1"},
      {153, ""}, {163, "LaunchMail"}, {165, ""}, {169, "Eject"}, {170, ""},
      {171, "MediaTrackNext"}, {174, "MediaStop"}, {179, "MediaSelect"}, {181, "BrowserRefresh"},
      {190, ""}, {191, "F13"}, {202, "F24"}, {203, ""}, {224, ""}, {225, "BrowserSearch"},
      {226, ""}, {255, ""}, {300, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keycode);
    const PhysicalKey key = physical_key_from_keycode(c.keycode);
    if (c.code.empty()) {
      // An unmapped key keeps its keycode, so two unknown keys remain distinct. The field has 16
      // bits; the largest case, 300, fits, and the cast loses nothing.
      EXPECT_EQ(key, PhysicalKey{Unidentified{static_cast<std::uint16_t>(c.keycode)}});
    } else {
      // This must be an ASSERT: std::get on the next line would throw if the key were
      // unidentified.
      ASSERT_TRUE(std::holds_alternative<KeyCode>(key));
      EXPECT_EQ(to_string(std::get<KeyCode>(key)), c.code);
    }
  }
}

// `mapped` counts keycodes and `names` the distinct texts, so two totals of 156 prove that no two
// keycodes share a code. A new mapping changes both totals, and one outside 9 to 225 also needs
// new bounds.
TEST(PhysicalKeyFromKeycode, MapsExactly156KeycodesToDistinctCodes) {
  std::set<std::string_view> names;
  int mapped = 0;
  for (std::uint32_t keycode = 0; keycode < 512; ++keycode) {
    const PhysicalKey key = physical_key_from_keycode(keycode);
    if (const auto* code = std::get_if<KeyCode>(&key)) {
      ++mapped;
      EXPECT_GE(keycode, 9u);
      EXPECT_LE(keycode, 225u);
      EXPECT_FALSE(to_string(*code).empty());
      names.insert(to_string(*code));
    }
  }
  EXPECT_EQ(mapped, 156);
  EXPECT_EQ(names.size(), 156u);
}

struct KeyvalCase {
  std::uint32_t keyval;
  std::string_view key;  // empty: no named key
};

// Several keysyms may share one name, unlike keycodes: Tab, ISO_Left_Tab and KP_Tab all give
// "Tab". A keypad key is named by its function, so KP_Home is "Home", while KP_7 has no name
// because it types a character.
TEST(NamedKeyFromKeyval, MapsTableAndKeypadCounterparts) {
  const std::vector<KeyvalCase> cases = {
      {GDK_KEY_ISO_Level3_Shift, "AltGraph"}, {GDK_KEY_ISO_Left_Tab, "Tab"},
      {GDK_KEY_Tab, "Tab"}, {GDK_KEY_KP_Tab, "Tab"}, {GDK_KEY_BackSpace, "Backspace"},
      {GDK_KEY_Clear, "Clear"}, {GDK_KEY_KP_Begin, "Clear"}, {GDK_KEY_Return, "Enter"},
      {GDK_KEY_KP_Enter, "Enter"}, {GDK_KEY_Pause, "Pause"}, {GDK_KEY_Scroll_Lock, "ScrollLock"},
      {GDK_KEY_Escape, "Escape"}, {GDK_KEY_Muhenkan, "NonConvert"}, {GDK_KEY_Henkan, "Convert"},
      {GDK_KEY_Hiragana_Katakana, "HiraganaKatakana"}, {GDK_KEY_Zenkaku_Hankaku, "ZenkakuHankaku"},
      {GDK_KEY_Home, "Home"}, {GDK_KEY_KP_Home, "Home"}, {GDK_KEY_KP_Left, "ArrowLeft"},
      {GDK_KEY_Up, "ArrowUp"}, {GDK_KEY_KP_Right, "ArrowRight"}, {GDK_KEY_Down, "ArrowDown"},
      {GDK_KEY_KP_Page_Up, "PageUp"}, {GDK_KEY_Page_Down, "PageDown"}, {GDK_KEY_KP_End, "End"},
      {GDK_KEY_Print, "PrintScreen"}, {GDK_KEY_KP_Insert, "Insert"}, {GDK_KEY_Menu, "ContextMenu"},
      {GDK_KEY_Num_Lock, "NumLock"}, {GDK_KEY_KP_F1, "F1"}, {GDK_KEY_KP_F4, "F4"},
      {GDK_KEY_KP_Delete, "Delete"}, {GDK_KEY_Delete, "Delete"}, {GDK_KEY_F1, "F1"},
      {GDK_KEY_F12, "F12"}, {GDK_KEY_F24, "F24"}, {GDK_KEY_Shift_L, "Shift"},
      {GDK_KEY_Shift_R, "Shift"}, {GDK_KEY_Control_R, "Control"}, {GDK_KEY_Caps_Lock, "CapsLock"},
      {GDK_KEY_Alt_L, "Alt"}, {GDK_KEY_Super_R, "Super"}, {0x1008FF2B, "WakeUp"},
      {0x1008FF40, "LaunchApplication1"}, {0x1008FF41, "LaunchApplication2"},
      // No named key: characters, F25, Meta, Hyper, volume, keypad digits, nothing.
      {GDK_KEY_a, ""}, {GDK_KEY_space, ""}, {GDK_KEY_F25, ""}, {GDK_KEY_Meta_L, ""},
      {GDK_KEY_Meta_R, ""}, {GDK_KEY_Hyper_L, ""}, {GDK_KEY_Hyper_R, ""},
      {GDK_KEY_AudioRaiseVolume, ""}, {GDK_KEY_KP_7, ""}, {GDK_KEY_KP_Space, ""},
      {GDK_KEY_KP_Multiply, ""}, {0, ""}, {0x1008FF42, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyval);
    const auto key = named_key_from_keyval(c.keyval);
    if (c.key.empty()) {
      EXPECT_FALSE(key.has_value());
    } else {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(to_string(*key), c.key);
    }
  }
}

// The total counts keysyms and not names, so each alias adds one. Only two blocks are scanned, 0
// to 0xFFFF and 0x1008FF00 to 0x1008FFFF; a name given to a keysym outside them would not be
// noticed here.
TEST(NamedKeyFromKeyval, NamesExactly79Keysyms) {
  int named = 0;
  for (std::uint32_t keyval = 0; keyval <= 0xFFFF; ++keyval) {
    named += named_key_from_keyval(keyval).has_value() ? 1 : 0;
  }
  for (std::uint32_t keyval = 0x1008FF00; keyval <= 0x1008FFFF; ++keyval) {
    named += named_key_from_keyval(keyval).has_value() ? 1 : 0;
  }
  EXPECT_EQ(named, 79);
}

TEST(InternKeyText, EqualTextsShareOneStorage) {
  const std::string first = "\xC3\xA9";  // é
  const std::string second = first;
  const std::string_view a = intern_key_text(first);
  const std::string_view b = intern_key_text(second);
  EXPECT_EQ(a, "\xC3\xA9");
  EXPECT_EQ(a.data(), b.data());
  // The view must not point into the argument, which may be destroyed while the view is still in
  // use.
  EXPECT_NE(a.data(), first.data());
  EXPECT_NE(intern_key_text("e").data(), a.data());
}

TEST(InternKeyText, ConcurrentInternsAgreeAndSurviveGrowth) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 2000;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own element. The only state they share for writing is therefore the one behind
  // intern_key_text.
  std::vector<std::vector<const char*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kTexts; ++i) {
        // The argument is a temporary that dies at the end of this statement, so the stored
        // pointer stays valid only if the text was copied into lasting storage.
        seen[t].push_back(intern_key_text("kbd-test-" + std::to_string(i)).data());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Thread 0 serves as the reference for the others. The second check builds a view from the bare
  // pointer, so the stored text must also end with a zero byte.
  for (int i = 0; i < kTexts; ++i) {
    for (int t = 1; t < kThreads; ++t) {
      ASSERT_EQ(seen[t][i], seen[0][i]);
    }
    // Still readable and unchanged after the set grew past it.
    ASSERT_EQ(std::string_view(seen[0][i]), "kbd-test-" + std::to_string(i));
  }
}

// Key events built by hand; the base keysym comes from the X server's default
// keymap (Xvfb's "us" layout: keycode 38 is a/A, 79 is KP_Home/KP_7, 108 is Alt_R).
class KeyboardEventTest : public testing::Test {
 protected:
  // gtk_init_check returns false where gtk_init would end the process, so a machine without a
  // display gets as far as SetUp, which skips each test.
  static void SetUpTestSuite() { (void)gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (gdk_display_get_default() == nullptr) {
      GTEST_SKIP() << "needs an X display";
    }
  }

  static GdkEventKey key_event(guint keyval, guint16 keycode) {
    // The braces zero what is not set below, so the window is null and the modifier state empty.
    // Shift is expressed only through the keysym, such as GDK_KEY_A in place of GDK_KEY_a.
    GdkEventKey event{};
    event.type = GDK_KEY_PRESS;
    event.keyval = keyval;
    event.hardware_keycode = keycode;
    return event;
  }

  static std::optional<KeyboardEvent> press(guint keyval, guint16 keycode) {
    const GdkEventKey event = key_event(keyval, keycode);
    // The arguments after the event are the repeat flag, an optional physical key that overrides
    // the one from the keycode, and the state. CarriesStateRepeatAndPhysicalOverride passes other
    // values for all three.
    return make_keyboard_event(&event, false, std::nullopt, ElementState::Pressed);
  }
};

TEST_F(KeyboardEventTest, ShiftAGivesCapitalLogicalKeyAndLowerBaseKey) {
  const auto event = press(GDK_KEY_A, 38);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->logical_key, LogicalKey{std::string_view("A")});
  EXPECT_EQ(event->base_key, LogicalKey{std::string_view("a")});
  // The text follows the base key and not the logical key: keycode 38 has `a` at its base level,
  // so the text is "a" although the logical key is "A".
  EXPECT_EQ(event->text, std::optional<std::string_view>("a"));
  EXPECT_EQ(event->text_with_all_modifiers, event->text);
  EXPECT_EQ(event->physical_key, PhysicalKey{KeyCode::KeyA});
  EXPECT_EQ(event->location, KeyLocation::Standard);
  EXPECT_EQ(event->state, ElementState::Pressed);
  EXPECT_FALSE(event->repeat);
}

TEST_F(KeyboardEventTest, SameCharacterTwiceSharesOneText) {
  const auto first = press(GDK_KEY_a, 38);
  const auto second = press(GDK_KEY_a, 38);
  ASSERT_TRUE(first && second && first->text && second->text);
  // Comparing addresses shows that the texts are interned, which the views need in order to
  // outlive the event. The logical key shares the same storage.
  EXPECT_EQ(first->text->data(), second->text->data());
  EXPECT_EQ(std::get<std::string_view>(first->logical_key).data(), first->text->data());
}

TEST_F(KeyboardEventTest, KeypadSevenFollowsNumLockButKeepsBaseKeyAndLocation) {
  const auto num_lock_off = press(GDK_KEY_KP_Home, 79);
  ASSERT_TRUE(num_lock_off.has_value());
  EXPECT_EQ(num_lock_off->logical_key, LogicalKey{NamedKey::Home});
  EXPECT_EQ(num_lock_off->base_key, LogicalKey{NamedKey::Home});
  EXPECT_EQ(num_lock_off->text, std::nullopt);
  EXPECT_EQ(num_lock_off->location, KeyLocation::Numpad);
  EXPECT_EQ(num_lock_off->physical_key, PhysicalKey{KeyCode::Numpad7});

  const auto num_lock_on = press(GDK_KEY_KP_7, 79);
  ASSERT_TRUE(num_lock_on.has_value());
  EXPECT_EQ(num_lock_on->logical_key, LogicalKey{std::string_view("7")});
  EXPECT_EQ(num_lock_on->base_key, LogicalKey{NamedKey::Home});
  // The logical key is "7", but the text comes from the base key, which is still Home and types
  // nothing. Code that wants the digit has to read the logical key.
  EXPECT_EQ(num_lock_on->text, std::nullopt);
  EXPECT_EQ(num_lock_on->location, KeyLocation::Numpad);
}

struct LocationCase {
  guint keyval;
  guint16 keycode;
  KeyLocation location;
};

TEST_F(KeyboardEventTest, LocationComesFromBaseKeysym) {
  const std::vector<LocationCase> cases = {
      {GDK_KEY_Shift_L, 50, KeyLocation::Left},      {GDK_KEY_Shift_R, 62, KeyLocation::Right},
      {GDK_KEY_Control_L, 37, KeyLocation::Left},    {GDK_KEY_Control_R, 105, KeyLocation::Right},
      {GDK_KEY_Alt_L, 64, KeyLocation::Left},        {GDK_KEY_Alt_R, 108, KeyLocation::Right},
      {GDK_KEY_Super_L, 133, KeyLocation::Left},     {GDK_KEY_Super_R, 134, KeyLocation::Right},
      // Shift+Alt_L gives Meta_L at level 1; the base keysym Alt_L decides.
      {GDK_KEY_Meta_L, 64, KeyLocation::Left},       {GDK_KEY_KP_Enter, 104, KeyLocation::Numpad},
      {GDK_KEY_Escape, 9, KeyLocation::Standard},    {GDK_KEY_a, 38, KeyLocation::Standard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keycode);
    const auto event = press(c.keyval, c.keycode);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->location, c.location);
  }
}

// Keycode 108 is also the Alt_R row of the location table. With this keysym the logical key
// becomes AltGraph and no modifier is reported, while the physical key stays AltRight because it
// depends on the keycode alone.
TEST_F(KeyboardEventTest, RightAltAsLevel3ShiftIsAltGraphAndNoModifier) {
  const GdkEventKey event = key_event(GDK_KEY_ISO_Level3_Shift, 108);
  EXPECT_EQ(key_modifier(&event), Modifiers::Empty);
  const auto keyboard = make_keyboard_event(&event, false, std::nullopt, ElementState::Pressed);
  ASSERT_TRUE(keyboard.has_value());
  EXPECT_EQ(keyboard->logical_key, LogicalKey{NamedKey::AltGraph});
  EXPECT_EQ(keyboard->physical_key, PhysicalKey{KeyCode::AltRight});
}

TEST_F(KeyboardEventTest, KeysWithoutNameOrCharacterGiveNoEvent) {
  // Volume up: no named key, no character.
  EXPECT_FALSE(press(GDK_KEY_AudioRaiseVolume, 123).has_value());
  // The keycode is known, so the missing event above is due to the keysym and not to an
  // unidentified physical key.
  EXPECT_EQ(physical_key_from_keycode(123), PhysicalKey{KeyCode::AudioVolumeUp});
  // Keycode 204 has NoSymbol at level 0, even though level 1 is Alt_L.
  EXPECT_FALSE(press(GDK_KEY_Alt_L, 204).has_value());
}

struct TextCase {
  guint keyval;
  std::optional<std::string_view> text;  // nullopt: no event at all
};

// A Unicode keysym is 0x01000000 plus the code point. So 0x01110000 stands for 0x110000, one past
// the last valid code point, and must give no event, just like the surrogate 0xD800.
TEST_F(KeyboardEventTest, TextOfUnmappedKeycodeComesFromEventKeysym) {
  // Keycode 8 has no keymap entries, so the event's keysym is the base keysym.
  const std::vector<TextCase> cases = {
      {GDK_KEY_eacute, "\xC3\xA9"},
      {GDK_KEY_EuroSign, "\xE2\x82\xAC"},
      {0x0101F600, "\xF0\x9F\x98\x80"},  // U+1F600 as a Unicode keysym
      {GDK_KEY_space, " "},
      {0x01000001, std::nullopt},  // control character
      {0x0100007F, std::nullopt},  // DEL
      {0x0100D800, std::nullopt},  // surrogate
      {0x01110000, std::nullopt},  // beyond U+10FFFF
      {GDK_KEY_VoidSymbol, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyval);
    const auto event = press(c.keyval, 8);
    if (!c.text) {
      EXPECT_FALSE(event.has_value());
      continue;
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->text, c.text);
    // Base keysym and event keysym are the same here, so logical key and text agree, unlike in the
    // Shift+A test.
    EXPECT_EQ(event->logical_key, LogicalKey{*c.text});
    EXPECT_EQ(event->physical_key, PhysicalKey{Unidentified{8}});
  }
}

// The override wins over the keycode: 9 alone would give Escape, but the physical key is F13. The
// logical key still comes from the keysym and stays Escape.
TEST_F(KeyboardEventTest, CarriesStateRepeatAndPhysicalOverride) {
  const GdkEventKey event = key_event(GDK_KEY_Escape, 9);
  const auto keyboard =
      make_keyboard_event(&event, true, PhysicalKey{KeyCode::F13}, ElementState::Released);
  ASSERT_TRUE(keyboard.has_value());
  EXPECT_EQ(keyboard->state, ElementState::Released);
  EXPECT_TRUE(keyboard->repeat);
  EXPECT_EQ(keyboard->physical_key, PhysicalKey{KeyCode::F13});
  EXPECT_EQ(keyboard->logical_key, LogicalKey{NamedKey::Escape});
}

struct ModifierCase {
  guint keyval;
  Modifiers modifiers;
};

// The keycode stays 0 and no keymap is needed, so this is a plain TEST that also runs without a
// display. Shift and Control are set in the event state, so a function that read it would fail on
// the row for `a`, which expects Empty.
TEST(KeyModifier, OneFlagForModifierKeysOnly) {
  const std::vector<ModifierCase> cases = {
      {GDK_KEY_Shift_L, Modifiers::Shift},     {GDK_KEY_Shift_R, Modifiers::Shift},
      {GDK_KEY_Control_L, Modifiers::Control}, {GDK_KEY_Control_R, Modifiers::Control},
      {GDK_KEY_Alt_L, Modifiers::Alt},         {GDK_KEY_Alt_R, Modifiers::Alt},
      {GDK_KEY_Super_L, Modifiers::Super},     {GDK_KEY_Super_R, Modifiers::Super},
      {GDK_KEY_ISO_Level3_Shift, Modifiers::Empty}, {GDK_KEY_Meta_L, Modifiers::Empty},
      {GDK_KEY_Meta_R, Modifiers::Empty},      {GDK_KEY_Hyper_L, Modifiers::Empty},
      {GDK_KEY_Hyper_R, Modifiers::Empty},     {GDK_KEY_Caps_Lock, Modifiers::Empty},
      {GDK_KEY_a, Modifiers::Empty},           {GDK_KEY_Return, Modifiers::Empty},
      {GDK_KEY_VoidSymbol, Modifiers::Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyval);
    GdkEventKey event{};
    event.type = GDK_KEY_PRESS;
    event.keyval = c.keyval;
    // The event's own modifier state is not read.
    event.state = GDK_SHIFT_MASK | GDK_CONTROL_MASK;
    EXPECT_EQ(key_modifier(&event), c.modifiers);
  }
}

TEST(Modifiers, FlagValuesAndSetOperations) {
  // The numbers themselves are part of the contract checked here, so renumbering the flags fails
  // this test even if the set operations still work.
  EXPECT_EQ(static_cast<std::uint32_t>(Modifiers::Shift), 0x4u);
  EXPECT_EQ(static_cast<std::uint32_t>(Modifiers::Control), 0x20u);
  EXPECT_EQ(static_cast<std::uint32_t>(Modifiers::Alt), 0x100u);
  EXPECT_EQ(static_cast<std::uint32_t>(Modifiers::Super), 0x800u);
  const Modifiers set = Modifiers::Shift | Modifiers::Alt;
  EXPECT_TRUE(contains(set, Modifiers::Shift));
  EXPECT_FALSE(contains(set, Modifiers::Control));
  // Empty is never contained, not even in a set with flags. A plain mask test such as (set & flag)
  // == flag would give true here, so `contains` needs more than that.
  EXPECT_FALSE(contains(set, Modifiers::Empty));
  EXPECT_TRUE(is_empty(Modifiers::Empty));
  EXPECT_FALSE(is_empty(set));
}

} // namespace
} // namespace vorn::window_system
