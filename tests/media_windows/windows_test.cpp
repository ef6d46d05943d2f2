// The media windows over the real shell and WebKitGTK (under Xvfb): the
// Twitch sign-in pop-up's redirect catch and cancel, the follower windows'
// lifecycle, portal layers, and the picture-in-picture viewer's control. Outside sites are unreachable here; only navigations are watched.

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_windows/child_windows.h"
#include "media_windows/following.h"
#include "media_windows/theater_window.h"
#include "media_windows/twitch_sign_in_window.h"
#include "media_windows/twitch_windows.h"
#include "shell_world.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using testing::settle;
using World = testing::ShellWorld;

// The application and its recorded events are shared by the tests below. A test that counts events
// clears them first, and each test removes the windows it made.
World& world() { return testing::shell_world(); }

constexpr const char* kAuth =
    "https://id.twitch.tv/oauth2/authorize?client_id=c&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s1";

TEST(TwitchSignInWindow, CatchesTheRedirectOnceAndAnEarlyCloseCancelsOnce) {
  World& w = world();
  ASSERT_TRUE(w.app);
  const shell::App& app = *w.app;
  w.events.clear();

  // A refused address is reported by the call itself, before any pop-up exists.
  EXPECT_EQ(open_twitch_sign_in(app, "https://id.twitch.tv/oauth2/authorize?redirect_uri=").error(),
            "auth_url redirect_uri is empty");
  EXPECT_FALSE(app.window(kTwitchSignInLabel));

  ASSERT_TRUE(open_twitch_sign_in(app, kAuth).has_value());
  auto popup = app.window(kTwitchSignInLabel);
  ASSERT_TRUE(popup);
  // A second call only focuses the open pop-up.
  ASSERT_TRUE(open_twitch_sign_in(app, kAuth).has_value());

  // The lookalike host comes first. If it were caught, the pop-up would finish with "stolen" and
  // the check of events[0] would fail.
  ASSERT_TRUE(popup->webview()->navigate("https://app.example.evil/cb?code=stolen&state=s1").ok());
  ASSERT_TRUE(popup->webview()->navigate("https://app.example/cb?code=a+b%21&state=s1").ok());
  // Nothing in the test closes the pop-up here; catching the redirect has to do it.
  ASSERT_TRUE(testing::pump_until([&] { return !app.window(kTwitchSignInLabel).has_value(); }));
  // Waits a little longer so that a late second callback, or a cancel sent by the pop-up's own
  // closing, would still be counted.
  settle();
  ASSERT_EQ(w.count("twitch-oauth:callback"), 1);
  EXPECT_EQ(w.events[0].second, (nlohmann::json{{"code", "a b!"}, {"state", "s1"}, {"error", nullptr}}));
  EXPECT_EQ(w.count("twitch-oauth:cancelled"), 0);

  w.events.clear();
  ASSERT_TRUE(open_twitch_sign_in(app, kAuth).has_value());
  ASSERT_TRUE(app.window(kTwitchSignInLabel)->close().ok());
  // The loop ends at the first cancel. The settle after it gives a repeated one time to arrive
  // before the exact count is checked.
  ASSERT_TRUE(testing::pump_until([&] { return w.count("twitch-oauth:cancelled") > 0; }));
  settle();
  EXPECT_EQ(w.count("twitch-oauth:cancelled"), 1);
  EXPECT_EQ(w.count("twitch-oauth:callback"), 0);
}

TEST(TwitchFollowerWindows, CreateReuseResizeAndDestroy) {
  World& w = world();
  ASSERT_TRUE(w.app);
  const shell::App& app = *w.app;

  // The resize fails because there is no window, yet its label and rectangle are kept, as the next
  // check shows. A layout may thus arrive before the window it is meant for.
  EXPECT_EQ(twitch_resize(app, TwitchWindow::chat, {1, 2, 3, 4}, std::string("elsewhere"), {}, {}).error(),
            "twitch chat webview not found");
  EXPECT_EQ(twitch_follow(TwitchWindow::chat), (TwitchFollowState{"elsewhere", {1, 2, 3, 4}}));
  // The channel is refused, but the page width of 500 passed with it has been recorded under
  // "main" all the same.
  EXPECT_EQ(twitch_create(app, TwitchWindow::chat, {"bad channel", {}, {}, 500.0, {}, false}).error(),
            "invalid twitch channel: \"bad channel\"");
  EXPECT_EQ(viewport_width_for("main"), 500.0);
  // Showing and destroying succeed without a window, unlike resizing, so a page may send them at
  // any time.
  EXPECT_TRUE(twitch_set_visible(app, TwitchWindow::chat, true).has_value());
  EXPECT_TRUE(twitch_destroy(app, TwitchWindow::chat).has_value());

  // No owner is named, so the follow state goes from "elsewhere" back to "main". The last field is
  // true, which leaves the new window tracked but not visible.
  ASSERT_TRUE(twitch_create(app, TwitchWindow::chat, {"Foo_Bar", {10, 20, 10, 300}, {}, {}, {}, true}).has_value());
  auto chat = app.window(kTwitchChatLabel);
  ASSERT_TRUE(chat);
  EXPECT_EQ(twitch_follow(TwitchWindow::chat), (TwitchFollowState{"main", {10, 20, 10, 300}}));
  auto entry = child_window_entry(kTwitchChatLabel);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->visible);

  // The window is still there from the first create. This call with the last field false makes it
  // visible.
  ASSERT_TRUE(twitch_create(app, TwitchWindow::chat, {"other", {0, 0, 100, 100}, {}, {}, {}, false}).has_value());
  EXPECT_TRUE(child_window_entry(kTwitchChatLabel)->visible);
  ASSERT_TRUE(twitch_resize(app, TwitchWindow::chat, {5, 5, 50, 50}, {}, {}, {}).has_value());
  EXPECT_EQ(child_window_entry(kTwitchChatLabel)->placement->rect, (FollowerRect{5, 5, 50, 50}));

  // The main window's hide and show take the follower with it.
  follow_main_window_twitch(app);
  // Following a hidden main window and restoring both take effect in the tracked entry at once, so
  // neither check needs to pump.
  EXPECT_FALSE(child_window_entry(kTwitchChatLabel)->visible);
  restore_twitch_windows(app);
  EXPECT_TRUE(child_window_entry(kTwitchChatLabel)->visible);

  close_twitch_windows(app);
  // The follow state is reset to "main" and an empty rectangle as soon as close returns, while the
  // window itself may take a few turns of the main loop to go.
  EXPECT_EQ(twitch_follow(TwitchWindow::chat), (TwitchFollowState{"main", {}}));
  ASSERT_TRUE(testing::pump_until([&] { return !app.window(kTwitchChatLabel).has_value(); }));
}

// The widget's rectangle inside its parent (an overlay child sits at 0,0 of a
// window of its own, so its position is translated).
GdkRectangle allocation_of(GtkWidget* widget) {
  GdkRectangle out{};
  gtk_widget_get_allocation(widget, &out);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  // Only x and y are replaced, by the widget's own origin seen from the parent; width and height
  // stay as allocated. Without a parent the raw allocation is returned.
  if (parent != nullptr) (void)gtk_widget_translate_coordinates(widget, parent, 0, 0, &out.x, &out.y);
  return out;
}

// GdkRectangle is a plain C struct without an equality operator, so the four fields are compared
// by hand.
bool same(const GdkRectangle& a, const GdkRectangle& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(PortalLayers, ScaledRectangleFullscreenAndHostDestruction) {
  World& w = world();
  ASSERT_TRUE(w.app);
  shell::App app = *w.app;
  shell::WindowConfig host_config;
  host_config.label = "portal-host";
  host_config.url = "about:blank";
  host_config.width = 800;
  host_config.height = 600;
  auto host = app.create_window(host_config);
  ASSERT_TRUE(host.ok()) << host.error();
  shell::WindowConfig child_config;
  child_config.label = "portal-child";
  child_config.url = "about:blank";
  // The child's own window stays hidden, because its view is to be shown inside the host instead.
  child_config.visible = false;
  auto child = app.create_window(child_config);
  ASSERT_TRUE(child.ok()) << child.error();
  GtkWidget* view = GTK_WIDGET(child->webview()->native());
  // Read before tracking moves the view into the host, so that the end of the test can tell
  // whether the view came back to the same box.
  GtkWidget* home = gtk_widget_get_parent(view);
  GtkWidget* host_view = GTK_WIDGET(host->webview()->native());
  // The scale below needs the host's real width, and before its first layout the view does not
  // have 800 pixels yet.
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_allocated_width(host_view) == 800; }));

  ASSERT_TRUE(track_child_window(app, *child, "portal-host", true));
  record_viewport_width("portal-host", 400.0);  // the page is 400 CSS pixels wide in 800 widget pixels
  ASSERT_TRUE(update_child_window(app, *child, "portal-host", {10.25, 20, 100.5, 50}));
  ASSERT_TRUE(show_child_window(app, *child).has_value());
  // The scale is 800 / 400 = 2, so 10.25 becomes 20.5 and rounds up to 21, 20 becomes 40, 100.5
  // becomes 201 and 50 becomes 100. The quarter pixel is chosen so that the rounding shows.
  const GdkRectangle want{21, 40, 201, 100};
  ASSERT_TRUE(testing::pump_until([&] { return same(allocation_of(view), want); }))
      << allocation_of(view).x << "," << allocation_of(view).y << " " << allocation_of(view).width << "x"
      << allocation_of(view).height;

  // HTML fullscreen of the layer's page fills the host's overlay, leaving it restores the rectangle.
  GtkWidget* overlay = gtk_widget_get_parent(view);
  gboolean handled = FALSE;
  // The signal is emitted by hand, since about:blank has nothing that asks for fullscreen. Its
  // handlers return a gboolean, which is why a place for the result is passed.
  g_signal_emit_by_name(view, "enter-fullscreen", &handled);
  ASSERT_TRUE(testing::pump_until([&] {
    // The overlay is measured again on each turn, so a change of its size during the wait does not
    // spoil the comparison.
    const GdkRectangle o = allocation_of(overlay);
    return same(allocation_of(view), GdkRectangle{0, 0, o.width, o.height});
  }));
  g_signal_emit_by_name(view, "leave-fullscreen", &handled);
  ASSERT_TRUE(testing::pump_until([&] { return same(allocation_of(view), want); }))
      << allocation_of(view).x << "," << allocation_of(view).y << " " << allocation_of(view).width << "x"
      << allocation_of(view).height << " visible " << gtk_widget_get_visible(view);

  // The host goes away: the view returns to its own window's box.
  ASSERT_TRUE(host->destroy().ok());
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_parent(view) == home; }));
  // The entry outlives the host. It is marked unmounted, not dropped, so the child can still be
  // turned into a window of its own.
  auto entry = child_window_entry("portal-child");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mount, ChildMount::unmounted);

  // Only the newest tracking may turn the child into a window of its own.
  EXPECT_FALSE(demote_child_to_window("portal-child", entry->generation + 1));
  EXPECT_EQ(child_window_entry("portal-child")->mount, ChildMount::unmounted);
  auto demoted = demote_child_to_window("portal-child", entry->generation);
  ASSERT_TRUE(demoted);
  EXPECT_EQ(demoted->first->anchor, "portal-host");
  // The rectangle handed back is the one the page gave, in CSS pixels and not multiplied by 2, so
  // whoever places the window has to scale it again.
  EXPECT_EQ(demoted->first->rect, (FollowerRect{10.25, 20, 100.5, 50}));
  EXPECT_TRUE(demoted->second);
  EXPECT_EQ(child_window_entry("portal-child")->mount, ChildMount::window);
  // A window is placed by the follower code, not as a layer.
  EXPECT_FALSE(update_child_window(app, *child, "main", {1, 2, 3, 4}));
  (void)child->destroy();
}

// Rebuilds a window's content as a plain box holding its web view (and
// `extra`, when given), in place of the shell's own overlay; the shell's
// overlay is kept alive in `keep` for the window's record.
GtkWidget* put_view_in_box(const shell::WebviewWindow& window, GtkWidget* extra, GtkWidget** keep) {
  // Expects the shell's layout of view, overlay and content box, one inside the other. The caller
  // owns the reference left in `keep` and must release it once the window is done.
  GtkWidget* view = GTK_WIDGET(window.webview()->native());
  GtkWidget* shell_overlay = gtk_widget_get_parent(view);
  GtkWidget* content = gtk_widget_get_parent(shell_overlay);
  // Removing a widget from its container drops the container's reference. Without this extra one
  // the web view could be destroyed before the new box holds it.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(shell_overlay), view);
  *keep = GTK_WIDGET(g_object_ref(shell_overlay));
  gtk_container_remove(GTK_CONTAINER(content), shell_overlay);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The view takes all spare room, while `extra` gets just its natural height.
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  if (extra != nullptr) gtk_box_pack_start(GTK_BOX(box), extra, FALSE, FALSE, 0);
  g_object_unref(view);
  gtk_box_pack_start(GTK_BOX(content), box, TRUE, TRUE, 0);
  // A new GTK box starts hidden, and without this neither it nor the view inside would be laid
  // out.
  gtk_widget_show_all(box);
  return box;
}

TEST(PortalLayers, AFullscreenLayerHidesItsNeighbourUntilItGoes) {
  World& w = world();
  ASSERT_TRUE(w.app);
  shell::App app = *w.app;
  std::vector<shell::WebviewWindow> made;
  for (const char* label : {"fs-host", "fs-a", "fs-b"}) {
    shell::WindowConfig config;
    config.label = label;
    config.url = "about:blank";
    // The host is made first and is the only one visible, so made[0] is the host and the loop
    // below starts at 1.
    config.visible = std::string_view(label) == "fs-host";
    auto window = app.create_window(config);
    ASSERT_TRUE(window.ok()) << window.error();
    made.push_back(*window);
  }
  for (std::size_t i = 1; i < made.size(); ++i) {
    ASSERT_TRUE(track_child_window(app, made[i], "fs-host", true));
    // The layers get x = 10 and x = 20 and are equally large, so they overlap, and the neighbour
    // could lie over the fullscreen one if it stayed visible.
    ASSERT_TRUE(update_child_window(app, made[i], "fs-host", {10.0 * static_cast<double>(i), 10, 50, 50}));
    ASSERT_TRUE(show_child_window(app, made[i]).has_value());
  }
  GtkWidget* a = GTK_WIDGET(made[1].webview()->native());
  GtkWidget* b = GTK_WIDGET(made[2].webview()->native());
  gboolean handled = FALSE;
  g_signal_emit_by_name(a, "enter-fullscreen", &handled);
  // Checked straight after the signal without pumping: the neighbour must be hidden within the
  // handler.
  EXPECT_TRUE(gtk_widget_get_visible(a));
  EXPECT_FALSE(gtk_widget_get_visible(b));
  (void)made[1].destroy();
  // The fullscreen layer went away without a leave-fullscreen signal, so its removal alone has to
  // bring the neighbour back.
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_visible(b); }));
  (void)made[2].destroy();
  (void)made[0].destroy();
}

// Until its first layout a layer sits where the overlay's own rule puts it
// (over the whole overlay, for a web view), and a layer that leaves
// fullscreen without ever having had a layout keeps filling the overlay.
TEST(PortalLayers, ALayerWithoutALayoutKeepsTheOverlaysPlacement) {
  World& w = world();
  ASSERT_TRUE(w.app);
  shell::App app = *w.app;
  shell::WindowConfig host_config;
  host_config.label = "early-host";
  host_config.url = "about:blank";
  host_config.width = 640;
  host_config.height = 480;
  auto host = app.create_window(host_config);
  ASSERT_TRUE(host.ok()) << host.error();
  shell::WindowConfig child_config;
  child_config.label = "early-child";
  child_config.url = "about:blank";
  child_config.visible = false;
  auto child = app.create_window(child_config);
  ASSERT_TRUE(child.ok()) << child.error();
  GtkWidget* view = GTK_WIDGET(child->webview()->native());
  GtkWidget* host_view = GTK_WIDGET(host->webview()->native());
  // The overlay must have its real size first, because the comparisons below are made with it.
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_allocated_width(host_view) == 640; }));

  ASSERT_TRUE(track_child_window(app, *child, "early-host", true));
  ASSERT_TRUE(show_child_window(app, *child).has_value());
  // Read after tracking, when the view's parent is the host's overlay and no longer the child
  // window's own.
  GtkWidget* overlay = gtk_widget_get_parent(view);
  const auto fills = [&] {
    const GdkRectangle o = allocation_of(overlay);
    // A widget without a layout reports a width of 1. The guard keeps such a placeholder from
    // counting as a filled overlay.
    return o.width > 1 && same(allocation_of(view), GdkRectangle{0, 0, o.width, o.height});
  };
  ASSERT_TRUE(testing::pump_until(fills)) << allocation_of(view).x << "," << allocation_of(view).y << " "
                                          << allocation_of(view).width << "x" << allocation_of(view).height;

  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "enter-fullscreen", &handled);
  // Both signals come with no turn of the main loop between them, so leaving has no earlier
  // rectangle to go back to.
  g_signal_emit_by_name(view, "leave-fullscreen", &handled);
  // A fixed wait is used because the condition already holds: pump_until would return at once and
  // miss a wrong layout that comes later.
  testing::settle(std::chrono::milliseconds(200));
  EXPECT_TRUE(fills()) << allocation_of(view).width << "x" << allocation_of(view).height;

  // The first layout places it.
  ASSERT_TRUE(update_child_window(app, *child, "early-host", {5, 6, 70, 80}));
  // No page width was recorded for this host in the test, and the rectangle arrives one to one.
  ASSERT_TRUE(testing::pump_until([&] { return same(allocation_of(view), GdkRectangle{5, 6, 70, 80}); }));
  (void)child->destroy();
  (void)host->destroy();
}

// A layer whose web view is destroyed while its own window stays is gone at
// once: the neighbour its fullscreen hid is drawn again.
TEST(PortalLayers, ALayersOwnWebViewDestroyedLeavesNoLayerBehind) {
  World& w = world();
  ASSERT_TRUE(w.app);
  shell::App app = *w.app;
  std::vector<shell::WebviewWindow> made;
  for (const char* label : {"gone-host", "gone-a", "gone-b"}) {
    shell::WindowConfig config;
    config.label = label;
    config.url = "about:blank";
    config.visible = std::string_view(label) == "gone-host";
    auto window = app.create_window(config);
    ASSERT_TRUE(window.ok()) << window.error();
    made.push_back(*window);
  }
  for (std::size_t i = 1; i < made.size(); ++i) {
    ASSERT_TRUE(track_child_window(app, made[i], "gone-host", true));
    ASSERT_TRUE(update_child_window(app, made[i], "gone-host", {10.0 * static_cast<double>(i), 10, 50, 50}));
    ASSERT_TRUE(show_child_window(app, made[i]).has_value());
  }
  GtkWidget* a = GTK_WIDGET(made[1].webview()->native());
  GtkWidget* b = GTK_WIDGET(made[2].webview()->native());
  // Read now, because `a` is about to be destroyed and can no longer be asked for its parent.
  GtkWidget* overlay = gtk_widget_get_parent(a);
  gboolean handled = FALSE;
  g_signal_emit_by_name(a, "enter-fullscreen", &handled);
  ASSERT_FALSE(gtk_widget_get_visible(b));
  // Destroys the web view alone; the window it belongs to lives on until further down.
  gtk_widget_destroy(a);
  // No pumping here either: the layer must be cleaned up while the widget is being destroyed.
  EXPECT_TRUE(gtk_widget_get_visible(b));
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  // g_list_find compares pointers and does not look into `a`, which may already be freed. The list
  // is a fresh copy, so g_list_free releases its nodes and not the widgets.
  EXPECT_EQ(g_list_find(children, a), nullptr);
  g_list_free(children);
  // Its window goes later without finding the layer again; the other layer stays.
  (void)made[1].destroy();
  // Gives delayed clean-up time to run, so that a second removal which also took the other layer
  // would be seen.
  testing::settle(std::chrono::milliseconds(200));
  EXPECT_EQ(gtk_widget_get_parent(b), overlay);
  EXPECT_TRUE(gtk_widget_get_visible(b));
  (void)made[2].destroy();
  (void)made[0].destroy();
}

TEST(PortalLayers, ABoxHostBecomesALayerHostAndASharedBoxDoesNot) {
  World& w = world();
  ASSERT_TRUE(w.app);
  shell::App app = *w.app;
  auto make = [&](const char* label, bool visible) {
    shell::WindowConfig config;
    config.label = label;
    config.url = "about:blank";
    config.width = 640;
    config.height = 480;
    config.visible = visible;
    auto window = app.create_window(config);
    EXPECT_TRUE(window.ok()) << window.error();
    return *window;
  };
  auto host = make("box-host", true);
  auto child = make("box-child", false);
  GtkWidget* kept = nullptr;
  // The host now has a plain box where the shell's overlay was, so tracking has no overlay to use
  // and must put one in.
  GtkWidget* box = put_view_in_box(host, nullptr, &kept);
  GtkWidget* content = gtk_widget_get_parent(box);
  GtkWidget* host_view = GTK_WIDGET(host.webview()->native());
  GtkWidget* view = GTK_WIDGET(child.webview()->native());

  ASSERT_TRUE(track_child_window(app, child, "box-host", true));
  GtkWidget* overlay = gtk_widget_get_parent(host_view);
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  // The new overlay has to stand directly in the content, with the box gone from between; wrapping
  // it inside the box would fail here.
  EXPECT_EQ(gtk_widget_get_parent(overlay), content);  // in the box's place
  EXPECT_EQ(gtk_widget_get_parent(view), overlay);
  ASSERT_TRUE(update_child_window(app, child, "box-host", {12, 34, 200, 100}));
  ASSERT_TRUE(show_child_window(app, child).has_value());
  const GdkRectangle want{12, 34, 200, 100};
  ASSERT_TRUE(testing::pump_until([&] { return same(allocation_of(view), want); }));
  // Tracked again, the host is recognised and left as it is.
  ASSERT_TRUE(track_child_window(app, child, "box-host", false));
  // Tracking twice must not wrap the host again, so its view keeps the very same overlay as
  // parent.
  EXPECT_EQ(gtk_widget_get_parent(host_view), overlay);
  EXPECT_EQ(child_window_entry("box-child")->mount, ChildMount::layer);
  (void)child.destroy();
  (void)host.destroy();
  // Released only after the host is destroyed, because its record may still refer to the overlay.
  // The variable is then used again for the second host.
  g_object_unref(kept);

  // A box that holds another widget beside the web view is left alone; the child stays a window of its own.
  auto shared = make("shared-host", true);
  auto follower = make("shared-child", false);
  GtkWidget* shared_box = put_view_in_box(shared, gtk_label_new("status"), &kept);
  // False means no layer could be made. The child is tracked nonetheless, with its mount set to
  // window, as the entry check shows.
  EXPECT_FALSE(track_child_window(app, follower, "shared-host", true));
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(shared.webview()->native())), shared_box);
  EXPECT_EQ(child_window_entry("shared-child")->mount, ChildMount::window);
  EXPECT_FALSE(update_child_window(app, follower, "shared-host", {1, 2, 3, 4}));
  // A child that stays a window is refused by update_child_window but accepted here, so this is
  // the call that completes it.
  EXPECT_TRUE(finish_child_window(app, "shared-host", follower, {1, 2, 3, 4}).has_value());
  (void)follower.destroy();
  (void)shared.destroy();
  g_object_unref(kept);
}

} // namespace
} // namespace vorn

namespace vorn {
namespace {

// The control as its command runs it: on a worker, while this (main) thread
// serves the window steps.
core::Expected<bool, std::string> control(const shell::App& app, std::string caller, std::string action) {
  // The lambda copies its arguments, so the worker does not depend on references held by this
  // frame. Calling the control directly would keep the main thread busy while the control waits
  // for steps that this thread has to run.
  auto result = std::async(std::launch::async, [=] { return control_stream_pip(app, caller, action); });
  // A wait of zero seconds merely polls the future, so the main loop keeps turning between looks.
  EXPECT_TRUE(testing::pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return result.get();
}

// The JSON the page would get for a success, or the error text.
std::string error_of(const core::Expected<bool, std::string>& answer) {
  if (!answer) return answer.error();
  return answer.value() ? "true" : "false";
}

// Opens the viewer by the same route as the theater page, the address deciding which one it
// becomes. The main window must exist, since its web view is the opener.
PipViewerRef open_pip_viewer(const shell::App& app) {
  const auto response =
      open_theater_window(app, shell::NewWindowRequest{"vorn-app://localhost/stream-pip.html", *app.webview("main")});
  EXPECT_EQ(response.kind, shell::NewWindowResponse::Kind::create);
  return current_pip_viewer();
}

TEST(PipViewer, ControlFromTheMainPageOnly) {
  World& w = world();
  ASSERT_TRUE(w.app);
  const shell::App& app = *w.app;
  // A viewer left by an earlier test would change the answers below.
  ASSERT_FALSE(current_pip_viewer());

  // Caller and action are refused before anything is looked at.
  EXPECT_EQ(error_of(control(app, "studio", "probe-follow")), kOnlyMainControlsViewer);
  // Actions are matched with their case: "Close" is invalid although "close" is known.
  EXPECT_EQ(error_of(control(app, "main", "Close")), kInvalidPipAction);
  // No viewer: probing and closing succeed, anything else finds it closed.
  EXPECT_EQ(error_of(control(app, "main", "probe-follow")), "false");
  EXPECT_EQ(error_of(control(app, "main", "close")), "false");
  EXPECT_EQ(error_of(control(app, "main", "drag")), kViewerClosed);

  const auto state = open_pip_viewer(app);
  ASSERT_TRUE(state);
  ASSERT_TRUE(app.window(kStreamPipViewerLabel));
  // The call fails, but the wish is still stored: follow turns automatic on, and the show after it
  // turns it off.
  EXPECT_EQ(error_of(control(app, "main", "follow")), kAutomaticPipUnavailable);
  EXPECT_TRUE(state->automatic);
  EXPECT_EQ(error_of(control(app, "main", "show")), kAutomaticPipUnavailable);
  EXPECT_FALSE(state->automatic);
  EXPECT_EQ(error_of(control(app, "main", "drag")), "false");

  // A closing viewer refuses every other action while its window is still there.
  state->closing = true;
  EXPECT_EQ(error_of(control(app, "main", "drag")), kViewerClosing);
  state->closing = false;

  EXPECT_EQ(error_of(control(app, "main", "close")), "false");
  // The close answers only once the window is gone, so nothing needs to be pumped here. The state
  // held by the test remains readable and stays marked as closing.
  EXPECT_FALSE(app.window(kStreamPipViewerLabel));
  EXPECT_TRUE(state->closing);
  EXPECT_FALSE(current_pip_viewer());
  EXPECT_EQ(error_of(control(app, "main", "drag")), kViewerClosed);
}

TEST(PipViewer, AStaleStateAndTheUsersOwnClose) {
  World& w = world();
  ASSERT_TRUE(w.app);
  const shell::App& app = *w.app;
  const auto first = open_pip_viewer(app);
  ASSERT_TRUE(first);
  // Closes the window directly, without the control, as a user would. The state must be marked and
  // dropped on this path too.
  ASSERT_TRUE(app.window(kStreamPipViewerLabel)->close().ok());
  ASSERT_TRUE(testing::pump_until([&] { return !app.window(kStreamPipViewerLabel); }));
  EXPECT_TRUE(first->closing);
  EXPECT_FALSE(current_pip_viewer());

  // A request that carries the state of a viewer that is no longer current.
  const auto second = open_pip_viewer(app);
  // Each viewer needs a state object of its own; comparing the two is how a late request is
  // recognised.
  ASSERT_TRUE(second && second != first);
  std::vector<std::optional<std::string>> answers;
  for (const char* action : {"show", "close"}) {
    // The request names the first viewer while the second is open. Showing is answered as closed,
    // whereas closing succeeds with nullopt, since the viewer it meant has already gone. Both
    // answers arrive before run_pip_control returns, as nothing is pumped before they are
    // compared.
    run_pip_control(app, PipControlRequest{action, std::string_view(action) == "close", first,
                                           [&](std::optional<std::string> a) { answers.push_back(std::move(a)); },
                                           [] { return true; }});
  }
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::string(kViewerClosed), std::nullopt}));
  EXPECT_TRUE(app.window(kStreamPipViewerLabel));  // the current viewer is left alone
  EXPECT_EQ(error_of(control(app, "main", "close")), "false");
}

TEST(PipViewer, TheaterOverlayNeverApplies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* caller;
    double opacity;
    std::string_view error;
  };
  // The cases fix the order of the checks: studio with NaN gets the caller's error, so the caller
  // is looked at first, then whether the number is finite. A finite 7 is not called invalid; it
  // gets the same answer as 0.5.
  for (const Case& c : {Case{"main", 0.5, kViewerOverlaysUnavailable}, Case{"main", 7, kViewerOverlaysUnavailable},
                        Case{"main", nan, kInvalidViewerOpacity}, Case{"main", -inf, kInvalidViewerOpacity},
                        Case{"studio", nan, kOnlyMainControlsViewer}}) {
    const auto answer = set_theater_overlay(c.caller, c.opacity);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error) << c.caller << " " << c.opacity;
  }
}

TEST(PopoutWindows, AllClosedAtOnceTheRestLeftAlone) {
  World& w = world();
  ASSERT_TRUE(w.app);
  shell::App app = *w.app;
  const std::vector<std::string> popouts = {"portal-popout-hud", "dm-popout-7", "chat-popout-general",
                                            "theater-popout-viewer"};
  // "popout-dm-7" contains the word but starts with it, unlike the labels to be closed, so a
  // search for "popout" anywhere in the label would wrongly take it.
  const std::vector<std::string> others = {"studio", "twitch-chat", "popout-dm-7"};
  // The picture-in-picture viewer has a label of its own, outside the list above, and must be
  // closed along with the rest.
  ASSERT_TRUE(open_pip_viewer(app));
  for (const auto& labels : {popouts, others}) {
    for (const auto& label : labels) {
      shell::WindowConfig config;
      config.label = label;
      config.url = "about:blank";
      ASSERT_TRUE(app.create_window(config).ok()) << label;
    }
  }
  close_popout_windows(app);
  ASSERT_TRUE(testing::pump_until([&] {
    if (app.window(kStreamPipViewerLabel)) return false;
    for (const auto& label : popouts)
      if (app.window(label)) return false;
    return true;
  }));
  // Looked at after the pop-outs have gone, so a wrong close begun in the same call has had time
  // to show. The windows are then destroyed for the sake of later tests.
  for (const auto& label : others) {
    EXPECT_TRUE(app.window(label)) << label;
    (void)app.window(label)->destroy();
  }
  EXPECT_TRUE(app.window("main"));
}

} // namespace
} // namespace vorn

namespace vorn {
namespace {

TEST(TheaterViewer, ViewersNoMonitorShowsAreCentered) {
  // Two monitors side by side: the first ends at x = 1280 and y = 1024, the second reaches x =
  // 3200 and y = 1080.
  const std::vector<shell::ScreenArea> two = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
  struct Case {
    int x;
    int y;
    unsigned width;
    bool on_screen;
  };
  // At least 100 pixels of width must lie on one monitor: -860 + 960 leaves 100 and passes, -900
  // leaves 60 and fails, and at 3101 just 99 remain before 3200. The top edge may not be above the
  // monitor and needs more than 40 rows below it: 983 + 40 is under 1024, 984 + 40 is not. At
  // 1250,1030 the second monitor alone is enough.
  for (const Case& c : {Case{0, 0, 960, true}, Case{-900, 10, 960, false}, Case{-860, 10, 960, true},
                        Case{10, -1, 960, false}, Case{10, 983, 960, true}, Case{10, 984, 960, false},
                        Case{1250, 1030, 960, true}, Case{3100, 0, 960, true}, Case{3101, 0, 960, false},
                        Case{-5000, -5000, 960, false}}) {
    EXPECT_EQ(viewer_on_screen(c.x, c.y, c.width, two), c.on_screen) << c.x << "," << c.y << " " << c.width;
  }
  // With no monitors in the list nothing can show the window, so the answer is false.
  EXPECT_FALSE(viewer_on_screen(0, 0, 960, {}));

  // Centering brings a window that is off every monitor back onto one.
  World& w = world();
  ASSERT_TRUE(w.app);
  shell::App app = *w.app;
  shell::WindowConfig config;
  config.label = "lost-viewer";
  config.url = "about:blank";
  config.width = 480;
  config.height = 320;
  auto window = app.create_window(config);
  ASSERT_TRUE(window.ok()) << window.error();
  ASSERT_TRUE(window->set_position(-5000, -5000).ok());
  auto monitors = window->monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  // The move takes effect some time after the call. Without this wait the last check could pass on
  // the window's old place, before centering had done anything.
  ASSERT_TRUE(testing::pump_until([&] {
    auto at = window->outer_position();
    return at.ok() && at->first == -5000;
  }));
  ASSERT_TRUE(window->center().ok());
  ASSERT_TRUE(testing::pump_until([&] {
    auto at = window->outer_position();
    auto size = window->outer_size();
    return at.ok() && size.ok() && viewer_on_screen(at->first, at->second, size->first, *monitors);
  }));
  (void)window->destroy();
}

} // namespace
} // namespace vorn
