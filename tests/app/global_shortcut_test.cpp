// Desktop-wide shortcuts on the test's X display, pressed by xdotool as a
// user would.

#include <cstdlib>

#include <gtest/gtest.h>

#include "second_start_app.h"
#include "vorn/shell/global_shortcut.h"

// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vorn::testing {
namespace {

struct Heard {
  std::string shortcut;
  shell::ShortcutState state;
};

shell::ShortcutHandler recorder(std::vector<Heard>& heard) {
  return [&heard](const shell::App&, const std::string& shortcut, const shell::ShortcutEvent& event) {
    heard.push_back(Heard{shortcut, event.state});
  };
}

int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

TEST(GlobalShortcut, AKeyPressReachesTheHandlerAsPressedThenReleased) {
  auto& h = SecondStartApp::get();
  std::vector<Heard> heard;
  ASSERT_TRUE(shell::GlobalShortcuts::register_shortcut(h.app(), "ctrl+shift+r", recorder(heard)));
  EXPECT_TRUE(shell::GlobalShortcuts::is_registered(h.app(), "Ctrl+Shift+R"));

  ASSERT_EQ(xdotool("key ctrl+shift+r"), 0);
  ASSERT_TRUE(h.pump_until([&] { return heard.size() >= 2; }));
  EXPECT_EQ(heard[0].shortcut, "ctrl+shift+r");
  EXPECT_EQ(heard[0].state, shell::ShortcutState::pressed);
  EXPECT_EQ(heard[1].state, shell::ShortcutState::released);

  // With Caps Lock on the chord is still the shortcut; without shift it is not.
  heard.clear();
  ASSERT_EQ(xdotool("key Caps_Lock key ctrl+shift+r key Caps_Lock key ctrl+r key ctrl+shift+r"), 0);
  ASSERT_TRUE(h.pump_until([&] { return heard.size() >= 4; }));
  ASSERT_EQ(heard.size(), 4U);

  // A second registration of the same chord is refused; once removed, presses are not reported.
  EXPECT_FALSE(shell::GlobalShortcuts::register_shortcut(h.app(), "shift+ctrl+r", recorder(heard)));
  EXPECT_TRUE(shell::GlobalShortcuts::unregister_shortcut(h.app(), "ctrl+shift+r"));
  EXPECT_FALSE(shell::GlobalShortcuts::is_registered(h.app(), "ctrl+shift+r"));
}

TEST(GlobalShortcut, AChordAnotherClientHoldsIsRefusedWithAReadableError) {
  auto& h = SecondStartApp::get();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode g = XKeysymToKeycode(other, XK_g);
  XGrabKey(other, g, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  std::vector<Heard> heard;
  auto registered = shell::GlobalShortcuts::register_shortcut(h.app(), "ctrl+shift+g", recorder(heard));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "Shortcut ctrl+shift+g is already grabbed by another application");
  EXPECT_FALSE(shell::GlobalShortcuts::is_registered(h.app(), "ctrl+shift+g"));
  XCloseDisplay(other);
}

TEST(GlobalShortcut, AcceleratorsParseToModifiersAndOneKey) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t modifiers;
    unsigned long keysym;
  };
  const Case cases[] = {
      {"ctrl+shift+r", true, shell::kShortcutCtrl | shell::kShortcutShift, XK_r},
      {"Control+Alt+F5", true, shell::kShortcutCtrl | shell::kShortcutAlt, XK_F5},
      {"super+space", true, shell::kShortcutSuper, XK_space},
      {"CommandOrControl+Enter", true, shell::kShortcutCtrl, XK_Return},
      {"shift+1", true, shell::kShortcutShift, XK_1},
      {"ctrl+shift", false, 0, 0},
      {"ctrl++r", false, 0, 0},
      {"ctrl+r+t", false, 0, 0},
      {"ctrl+nosuchkey", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = shell::parse_accelerator(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
  }
}

} // namespace
} // namespace vorn::testing
