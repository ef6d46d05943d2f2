// Desktop-wide shortcuts on the test's X display, pressed by xdotool as a
// user would.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.h"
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

// Whether another client could take ctrl+shift+r now, asked on a connection
// of its own: the server refuses a key someone holds with BadAccess.
bool another_client_can_take_the_key() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  static bool refused = false;
  refused = false;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) refused = true;
    return 0;
  });
  const KeyCode key = XKeysymToKeycode(display, XK_r);
  const Window root = DefaultRootWindow(display);
  XGrabKey(display, key, ControlMask | ShiftMask, root, True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  const bool taken = !refused;
  if (taken) XUngrabKey(display, key, ControlMask | ShiftMask, root);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return taken;
}

int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

TEST(GlobalShortcut, AKeyPressReachesTheHandlerAsPressedThenReleased) {
  auto& h = SecondStartApp::get();
  auto main = h.app().window("main");
  ASSERT_TRUE(main);
  auto focused = [&] {
    auto answer = main->is_focused();
    return answer && *answer;
  };
  std::vector<Heard> heard;
  std::vector<bool> focused_when_heard;
  auto record = recorder(heard);
  ASSERT_TRUE(shell::GlobalShortcuts::register_shortcut(
      h.app(), "ctrl+shift+r",
      [&](const shell::App& app, const std::string& shortcut, const shell::ShortcutEvent& event) {
        focused_when_heard.push_back(focused());
        record(app, shortcut, event);
      }));
  // Released whatever happens below: a grab left behind would keep the key from the host of later tests.
  struct Unregister {
    shell::App app;
    ~Unregister() { (void)shell::GlobalShortcuts::unregister_shortcut(app, "ctrl+shift+r"); }
  } unregister{h.app()};
  EXPECT_TRUE(shell::GlobalShortcuts::is_registered(h.app(), "Ctrl+Shift+R"));

  // The key is held only while a window of the program is active (earlier
  // tests may have shown `main`: hidden, it loses the focus).
  (void)main->hide();
  ASSERT_TRUE(h.pump_until([&] { return !focused(); }));
  // The grab follows the focus from an idle callback: once it has let go,
  // other programs can take the key, and a press is not ours.
  ASSERT_TRUE(h.pump_until(another_client_can_take_the_key)) << "the key stayed grabbed while no window is active";
  ASSERT_EQ(xdotool("key ctrl+shift+r"), 0);
  EXPECT_FALSE(h.pump_until([&] { return !heard.empty(); }, std::chrono::milliseconds(500)));
  (void)main->show();
  (void)main->set_focus();
  ASSERT_TRUE(h.pump_until(focused));
  // The grab follows the focus from an idle callback, which a loaded machine
  // may run late: a press before it goes to the window, so press again.
  for (int attempt = 0; attempt < 10 && heard.empty(); ++attempt) {
    (void)h.pump_until([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(xdotool("key ctrl+shift+r"), 0);
    (void)h.pump_until([&] { return heard.size() >= 2; }, std::chrono::milliseconds(1000));
  }
  ASSERT_TRUE(h.pump_until([&] { return heard.size() >= 2; }));
  // The grab's own focus change is not a focus change for the window.
  EXPECT_EQ(focused_when_heard, (std::vector<bool>{true, true}));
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
  (void)main->hide();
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

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A plain X client of the test's own: one mapped window that takes the focus
// and reports the key presses it receives.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent event; XWindowEvent(display_, window_, StructureNotifyMask, &event), event.type != MapNotify;) {
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~OtherClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  [[nodiscard]] bool ready() const { return display_ != nullptr; }

  // Key presses of `keysym` with ctrl and shift received so far.
  int chords_received(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    XEvent event;
    while (XCheckWindowEvent(display_, window_, KeyPressMask, &event)) {
      if (event.xkey.keycode == code && (event.xkey.state & (ControlMask | ShiftMask)) == (ControlMask | ShiftMask)) {
        ++chords_;
      }
    }
    return chords_;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int chords_ = 0;
};

// The real host: ctrl+shift+r reloads its page once while `main` has the
// focus, and is left to the program the user works in otherwise.
TEST(HostReloadShortcut, ReloadsOnceWhileMainIsFocusedAndLeavesTheKeyToOthers) {
  TempDir root;
  const auto crumbs_file = root.path() / "data" / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt";
  auto crumbs = [&] { return read_text(crumbs_file); };
  constexpr std::string_view kHandshake = "frontend_ready: handshake received";
  HostProcess host(root.path());
  ASSERT_TRUE(wait_until([&] { return count_of(crumbs(), kHandshake) >= 1 || !host.running(); })) << crumbs();
  ASSERT_TRUE(wait_until([&] { return crumbs().find("setup: global reload shortcut registered") != std::string::npos; }))
      << crumbs();
  std::string id;
  ASSERT_TRUE(wait_until([&] {
    const auto windows = visible_vorn_windows();
    if (windows.size() == 1) id = windows.front().id;
    return !id.empty();
  })) << crumbs();
  ASSERT_EQ(xdotool("windowfocus --sync " + id), 0);
  // The grab follows the focus from an idle callback of the host.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ASSERT_EQ(xdotool("key ctrl+shift+r"), 0);
  ASSERT_TRUE(wait_until([&] { return count_of(crumbs(), kHandshake) >= 2; })) << crumbs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count_of(crumbs(), kHandshake), 2U) << crumbs();

  // Another client takes the focus: no Vorn window is active, and the chord is its.
  OtherClient other;
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(wait_until([&] {
    if (xdotool("key ctrl+shift+r") != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return other.chords_received(XK_r) > 0;
  })) << "the other client never received ctrl+shift+r";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count_of(crumbs(), kHandshake), 2U) << crumbs();
  EXPECT_TRUE(host.running());
}

} // namespace
} // namespace vorn::testing
