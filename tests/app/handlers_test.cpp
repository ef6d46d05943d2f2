// The page-load and window-event hooks, the frontend-ready handshake and the
// global reload shortcut, on a real shell application under Xvfb.

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "crash_report/render_policy.h"
#include "app/devtools_gate.h"
#include "hooks_app.h"
#include "app/handshake_listeners.h"
#include "app/shell_hooks.h"
#include "temp_dir.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using testing::HooksApp;
using testing::pump_until;
using Kind = shell::WindowEvent::Kind;

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.wait_loaded("main"));
    ASSERT_TRUE(h.wait_loaded("other"));
    (void)main().show();
    h.close_quits() = false;
    h.hidden_at_login() = false;
    h.tray_available() = true;
    h.clear_calls();
    h.clear_events();
    h.log().clear();
  }
  shell::WebviewWindow main() { return *h.app().window("main"); }
  shell::WebviewWindow other() { return *h.app().window("other"); }
  shell::WindowEvent send(const shell::WebviewWindow& window, Kind kind) {
    shell::WindowEvent event;
    event.kind = kind;
    event.focused = true;
    h.hooks().on_window_event(window, event);
    return event;
  }
  int records(std::string_view message) {
    auto all = h.log().records();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.message == message; }));
  }
  HooksApp& h = HooksApp::get();
};

TEST_F(HandlersTest, ClosingMainHidesToTheTrayOrQuits) {
  struct Case {
    bool close_quits;
    bool tray;
    std::vector<std::string> calls;
    int hidden_events;
    int no_tray_records;
  };
  const Case cases[] = {
      {false, true, {"save_state", "note_close:hide", "follow_twitch", "mb_state:main"}, 1, 0},
      {true, true, {"save_state", "note_close:quit", "quit", "follow_twitch", "mb_state:main"}, 0, 0},
      // Without a tray a hidden window could not come back: the close quits.
      {false, false,
       {"save_state", "note_close:quit:no tray to hide the window in", "quit", "follow_twitch", "mb_state:main"}, 0, 1},
      {true, false, {"save_state", "note_close:quit", "quit", "follow_twitch", "mb_state:main"}, 0, 0},
  };
  for (const auto& c : cases) {
    (void)main().show();
    h.clear_calls();
    h.clear_events();
    h.log().clear();
    h.close_quits() = c.close_quits;
    h.tray_available() = c.tray;
    auto event = send(main(), Kind::close_requested);
    EXPECT_TRUE(event.close_prevented());
    EXPECT_EQ(h.calls(), c.calls);
    EXPECT_EQ(h.events("vorn-window-hidden"), c.hidden_events);
    EXPECT_EQ(records("Closing the main window quits: there is no tray to bring a hidden window back"),
              c.no_tray_records);
    ASSERT_TRUE(h.app().window("main"));
    EXPECT_FALSE(main().is_visible().value());
  }
}

TEST_F(HandlersTest, ClosingAnotherWindowGoesAhead) {
  auto event = send(other(), Kind::close_requested);
  EXPECT_FALSE(event.close_prevented());
  EXPECT_TRUE(h.calls().empty());
  EXPECT_EQ(h.events("vorn-window-hidden"), 0);
}

TEST_F(HandlersTest, FocusOfTheHiddenMainWindowRestoresItUnlessHiddenAtLogin) {
  (void)main().hide();
  h.hidden_at_login() = true;
  send(main(), Kind::focused);
  EXPECT_EQ(h.count("show_main"), 0);
  EXPECT_EQ(records("Ignored focus on the main window hidden at login"), 1);

  h.hidden_at_login() = false;
  send(main(), Kind::focused);
  EXPECT_EQ(h.count("show_main"), 1);
  EXPECT_EQ(records("Restoring main window after focus while tray-hidden"), 1);

  // A visible main window, another window, or a lost focus: nothing.
  (void)main().show();
  send(main(), Kind::focused);
  send(other(), Kind::focused);
  shell::WindowEvent lost;
  lost.kind = Kind::focused;
  lost.focused = false;
  (void)main().hide();
  h.hooks().on_window_event(main(), lost);
  EXPECT_EQ(h.count("show_main"), 1);
}

TEST_F(HandlersTest, BurstOfMainResizesRunsTheBoundsGuardOnce) {
  const auto before = h.hooks().layout_generation();
  send(main(), Kind::moved);
  EXPECT_EQ(h.hooks().layout_generation(), before);
  for (int i = 0; i < 9; ++i) send(main(), Kind::resized);
  send(main(), Kind::scale_factor_changed);
  EXPECT_EQ(h.hooks().layout_generation(), before + 10);
  ASSERT_TRUE(pump_until([&] { return h.clock().sleeper_count() == 10; }));
  h.clock().advance(kBoundsGuardSettle);
  ASSERT_TRUE(pump_until([&] { return h.clock().sleeper_count() == 0 && h.count("bounds_guard") >= 1; }));
  // Every other wait saw a later change and ended.
  EXPECT_EQ(h.count("bounds_guard"), 1);
  // Each layout event of any window also moves its followers.
  EXPECT_EQ(h.count("followers:main"), 11);
}

TEST_F(HandlersTest, LayoutEventsOfOtherWindowsMoveFollowersOnly) {
  send(other(), Kind::resized);
  send(other(), Kind::moved);
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"mb_window:other", "children:other", "followers:other",
                                                 "mb_window:other", "children:other", "followers:other"}));
  EXPECT_EQ(h.clock().sleeper_count(), 0u);
}

TEST_F(HandlersTest, FileDragsLeaveRecordsOnlyWhenEnteredOrDropped) {
  shell::WindowEvent event;
  event.paths = {"/tmp/a.png", "/tmp/b.png"};
  for (Kind kind : {Kind::file_drag_over, Kind::file_drag_left, Kind::theme_changed}) {
    event.kind = kind;
    h.hooks().on_window_event(main(), event);
  }
  EXPECT_TRUE(h.log().records().empty());
  EXPECT_TRUE(h.calls().empty());
  for (Kind kind : {Kind::file_drag_entered, Kind::file_drag_dropped}) {
    event.kind = kind;
    h.hooks().on_window_event(other(), event);
  }
  auto all = h.log().records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, "native file drag entered");
  EXPECT_EQ(all[1].message, "native file drag dropped");
  EXPECT_EQ(all[1].fields.at(0).value, "other");
  EXPECT_EQ(all[1].fields.at(1).value, "2");
}

TEST_F(HandlersTest, NewWebviewsGetDeveloperExtrasOnlyWhileTheGateIsOpen) {
  auto extras = [&](const char* label) {
    auto webview = h.app().webview(label);
    return webview && webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(webview->native())) != FALSE;
  };
  auto make = [&](const char* label) {
    shell::WindowConfig config;
    config.label = label;
    config.url = "page.html";
    config.visible = false;
    EXPECT_TRUE(h.app().create_window(config));
  };
  make("devtools-shut");
  EXPECT_FALSE(extras("devtools-shut"));
  EXPECT_TRUE(process_devtools_gate().set_devtools_access(true, [](bool) {}));
  make("devtools-open");
  EXPECT_TRUE(extras("devtools-open"));
  EXPECT_FALSE(process_devtools_gate().set_devtools_access(false, [](bool) {}));
  for (const char* label : {"devtools-shut", "devtools-open"}) (void)h.app().window(label)->destroy();
}

TEST_F(HandlersTest, DestroyedWindowLeavesABreadcrumb) {
  send(other(), Kind::destroyed);
  const auto crumbs = testing::read_all(h.data_home() / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt");
  EXPECT_NE(crumbs.find("window destroyed: other"), std::string::npos);
}

TEST_F(HandlersTest, MainPageStartResetsPerPageStateAndClosesTheHuds) {
  shell::WindowConfig hud;
  hud.label = "portal-popout-vorn-voice-hud";
  hud.url = "page.html";
  ASSERT_TRUE(h.app().create_window(hud));
  ASSERT_TRUE(h.wait_loaded(hud.label));
  h.clear_calls();

  h.hooks().on_page_load(*h.app().webview("main"), {shell::PageLoadEvent::Kind::finished, "vorn-app://localhost/x"});
  EXPECT_TRUE(h.calls().empty());

  h.hooks().on_page_load(*h.app().webview("main"), {shell::PageLoadEvent::Kind::started, "vorn-app://localhost/x"});
  ASSERT_TRUE(pump_until([&] { return h.count("media_publish") == 1; }));
  EXPECT_EQ(h.calls(),
            (std::vector<std::string>{"youtube:main", "service_changed", "tor", "links", "call_media", "update_policy",
                                      "attenuation_end", "mini_browser", "twitch",
                                      "inventory:main page load after HUD teardown", "media_publish"}));
  ASSERT_TRUE(pump_until([&] { return !h.app().window(hud.label); }));

  // A pop-out's page start tears down only its own players; a player's own page nothing.
  h.clear_calls();
  h.hooks().on_page_load(*h.app().webview("other"), {shell::PageLoadEvent::Kind::started, "vorn-app://localhost/x"});
  EXPECT_EQ(h.calls(), std::vector<std::string>{"youtube:other"});
}

TEST(FrontendReady, DeletesTheGpuSentinelStampsAndSetsTheFlag) {
  (void)HooksApp::get();  // breadcrumbs go to the private data home
  testing::TempDir dir;
  struct Case {
    bool gpu_trial;
    bool sentinel_left;
  };
  for (const auto& c : {Case{true, false}, Case{false, true}}) {
    testing::write_plain(dir / kNvidiaGpuPendingFileName, "driver 590.1");
    int stamps = 0;
    FrontendReadyServices services;
    services.gpu_trial_pending = [&] { return c.gpu_trial; };
    services.diagnostics_dir = [&] { return std::optional<std::filesystem::path>(dir.path()); };
    services.mark_frontend_ready = [&] { ++stamps; };
    std::atomic<bool> received{false};
    on_frontend_ready(received, services);
    EXPECT_TRUE(received.load());
    EXPECT_EQ(stamps, 1);
    EXPECT_EQ(std::filesystem::exists(dir / kNvidiaGpuPendingFileName), c.sentinel_left);
    // A second handshake repeats everything; the sentinel being gone is fine.
    on_frontend_ready(received, services);
    EXPECT_EQ(stamps, 2);
  }
}

TEST_F(HandlersTest, ReloadShortcutActsOnlyOnAPressWhileMainHasFocus) {
  on_reload_shortcut(h.app(), "ctrl+shift+r", ShortcutState::released);
  EXPECT_TRUE(h.log().records().empty());

  (void)other().set_focus();
  ASSERT_TRUE(pump_until([&] { return other().is_focused().value(); }));
  on_reload_shortcut(h.app(), "ctrl+shift+r", ShortcutState::pressed);
  EXPECT_EQ(records("Global reload shortcut ignored — main window not focused"), 1);
  EXPECT_EQ(records("Global shortcut: reload main webview"), 0);

  (void)main().set_focus();
  ASSERT_TRUE(pump_until([&] { return main().is_focused().value(); }));
  h.reset_loaded("main");
  on_reload_shortcut(h.app(), "ctrl+shift+r", ShortcutState::pressed);
  EXPECT_EQ(records("Global shortcut: reload main webview"), 1);
  // The page really reloads (its start resets the per-page state).
  ASSERT_TRUE(h.wait_loaded("main"));
  EXPECT_EQ(h.count("service_changed"), 1);
}

} // namespace
} // namespace vorn
