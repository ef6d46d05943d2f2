// The theater viewer over the real shell and WebKitGTK (under Xvfb), in an
// application of its own so that its main window can be missing or without
// an address: the refusals and their records, the main window's address as
// the only origin of the pop-out page, the viewer's title, and a viewer that
// opens where no monitor shows it brought back onto one.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_windows/theater_window.h"
#include "temp_dir.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

// The asset handler returns this page for whatever path is asked, so index.html and the pop-out
// page load the same content.
constexpr const char* kPage = "<!doctype html><html><head><title>app</title></head><body>app</body></html>";
// The query and fragment are there on purpose: the tests expect this address to open, so neither
// may count against the page's path.
constexpr const char* kTheaterPage = "vorn-app://localhost/theater-popout.html?stream=7#live";

struct ViewerWorld {
  testing::TempDir data;
  std::optional<shell::App> app;
  std::shared_ptr<core::CapturingLogSink> log = std::make_shared<core::CapturingLogSink>();
  // Where a new viewer is put before it is first shown, as a saved window
  // state from another set of monitors would put it.
  std::optional<std::pair<int, int>> viewer_starts_at;

  // The data directory is set before the application is built, so that the build already sees the
  // temporary one. If the build fails, app stays empty, and the tests stop at their check of
  // w.app.
  ViewerWorld() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The refusals are read back from this sink, so the level must let their records through.
    core::process_logger().configure(core::LogFilter::from_env_value("info"), {log});
    shell::AppBuilder builder;
    builder.assets([](const shell::AssetRequest&) {
      const std::string page = kPage;
      return shell::AssetResponse{200, {{"Content-Type", "text/html"}}, {page.begin(), page.end()}};
    });
    shell::Plugin placement;
    placement.name = "viewer-placement";
    placement.on_webview_created = [this](const shell::Webview& webview) {
      // The hook is called for the windows the tests make as well, so it acts on the viewer's
      // label alone, and only while a test has set a starting place.
      if (webview.label() != kTheaterViewerLabel || !viewer_starts_at) return;
      if (auto window = webview.window()) (void)window->set_position(viewer_starts_at->first, viewer_starts_at->second);
    };
    builder.plugin(std::move(placement));
    auto built = builder.build();
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    app = *built;
  }

  // Records of `message`, each as its fields "name=value" joined by spaces.
  std::vector<std::string> records(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& record : log->records()) {
      if (record.message != message) continue;
      std::string fields;
      for (const auto& field : record.fields) fields += (fields.empty() ? "" : " ") + field.name + "=" + field.value;
      out.push_back(fields);
    }
    return out;
  }

  shell::NewWindowResponse open(const std::string& url, const shell::Webview& opener) {
    return open_theater_window(*app, shell::NewWindowRequest{url, opener});
  }

  // Waits until the application no longer knows the window, because a viewer that is still open
  // makes the next request be refused.
  void close_viewer() {
    if (auto viewer = app->window(kTheaterViewerLabel)) (void)viewer->destroy();
    ASSERT_TRUE(testing::pump_until([&] { return !app->window(kTheaterViewerLabel); }));
  }
};

// The tests share one application, so a window or starting place left behind by one is seen by the
// next.
ViewerWorld& world() {
  static ViewerWorld instance;
  return instance;
}

shell::WebviewWindow make_window(const std::string& label, const std::string& url,
                                 std::optional<shell::Webview> related = std::nullopt) {
  shell::WindowConfig config;
  config.label = label;
  config.url = url;
  shell::CreateOptions options;
  options.related_to = std::move(related);
  auto window = world().app->create_window(config, options);
  EXPECT_TRUE(window.ok()) << window.error();
  return *window;
}

TEST(TheaterViewerOpen, RefusedWithoutAMainWindowOrItsAddress) {
  ViewerWorld& w = world();
  ASSERT_TRUE(w.app);
  auto opener = make_window("opener", "index.html");
  // The opener has to be a live page of its own, because the first request is made while no window
  // is labelled "main".
  ASSERT_TRUE(testing::wait_page_loaded(opener.webview()->native()));

  w.log->clear();
  EXPECT_EQ(w.open(kTheaterPage, *opener.webview()).kind, shell::NewWindowResponse::Kind::deny);
  EXPECT_EQ(w.records("Theater pop-out refused"), std::vector<std::string>{"reason=no main window"});

  // A main window whose page the engine has not been given yet has no address.
  auto main = make_window("main", "index.html", opener.webview());
  // The main loop has not run since the window was made, so the address is still empty. Pumping
  // before this line could let the page start and take away the case being tested.
  ASSERT_TRUE(main.webview()->url().empty()) << main.webview()->url();
  w.log->clear();
  EXPECT_EQ(w.open(kTheaterPage, *opener.webview()).kind, shell::NewWindowResponse::Kind::deny);
  EXPECT_EQ(w.records("Theater pop-out refused"), std::vector<std::string>{"reason=main window has no url"});
  EXPECT_FALSE(w.app->window(kTheaterViewerLabel));
  (void)main.destroy();
  (void)opener.destroy();
  // The label "main" must be free again before the next test creates its own main window.
  ASSERT_TRUE(testing::pump_until([&] { return !w.app->window("main") && !w.app->window("opener"); }));
}

TEST(TheaterViewerOpen, OnlyTheMainWindowsOriginOpensItTitledVorn) {
  ViewerWorld& w = world();
  ASSERT_TRUE(w.app);
  auto main = make_window("main", "index.html");
  // The main window has an address only once its page has loaded, and the viewer's page is
  // compared with it.
  ASSERT_TRUE(testing::wait_page_loaded(main.webview()->native()));
  const shell::Webview page = *main.webview();

  w.log->clear();
  for (const char* url : {"https://example.org/theater-popout.html", "vorn-app://other/theater-popout.html",
                          "vorn-app://localhost:9/theater-popout.html", "vorn-app://me@localhost/theater-popout.html",
                          "vorn-app://localhost/theater-popout.html/"}) {
    EXPECT_EQ(w.open(url, page).kind, shell::NewWindowResponse::Kind::deny) << url;
  }
  // The record names scheme and host without port, user info or path. The last three requests
  // therefore show the same origin on both sides although they were refused.
  EXPECT_EQ(w.records("Theater pop-out refused: not the app's own pop-out page"),
            (std::vector<std::string>{"requested=https://example.org owner=vorn-app://localhost",
                                      "requested=vorn-app://other owner=vorn-app://localhost",
                                      "requested=vorn-app://localhost owner=vorn-app://localhost",
                                      "requested=vorn-app://localhost owner=vorn-app://localhost",
                                      "requested=vorn-app://localhost owner=vorn-app://localhost"}));
  EXPECT_FALSE(w.app->window(kTheaterViewerLabel));

  const auto opened = w.open(kTheaterPage, page);
  ASSERT_EQ(opened.kind, shell::NewWindowResponse::Kind::create);
  ASSERT_TRUE(opened.window);
  GtkWindow* native = opened.window->gtk_window();
  ASSERT_NE(native, nullptr);
  // The title is the application's name, not the "app" that the served page carries in its title
  // element.
  EXPECT_STREQ(gtk_window_get_title(native), "Vorn");
  EXPECT_TRUE(gtk_window_get_decorated(native));
  EXPECT_TRUE(gtk_window_get_resizable(native));

  // A second request leaves the open viewer alone.
  w.log->clear();
  EXPECT_EQ(w.open(kTheaterPage, page).kind, shell::NewWindowResponse::Kind::deny);
  EXPECT_EQ(w.records("Theater pop-out refused"), std::vector<std::string>{"reason=a pop-out window is already open"});
  // The native pointer shows that the refused request neither replaced nor rebuilt the viewer.
  EXPECT_EQ(w.app->window(kTheaterViewerLabel)->gtk_window(), native);
  w.close_viewer();
  (void)main.destroy();
  ASSERT_TRUE(testing::pump_until([&] { return !w.app->window("main"); }));
}

TEST(TheaterViewerOpen, AViewerNoMonitorShowsIsCenteredBeforeItIsShown) {
  ViewerWorld& w = world();
  ASSERT_TRUE(w.app);
  auto main = make_window("main", "index.html");
  ASSERT_TRUE(testing::wait_page_loaded(main.webview()->native()));
  // These are the same areas the check below uses, so the test does not depend on the size of the
  // display.
  auto monitors = main.monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());

  struct Case {
    std::pair<int, int> at;
    bool centered;
  };
  // Left of every monitor, above every monitor, and well inside the first one.
  for (const Case& c : {Case{{-5000, 40}, true}, Case{{40, -600}, true}, Case{{40, 60}, false}}) {
    // Must be set before open, because the placement hook reads it while the viewer's web view is
    // being created.
    w.viewer_starts_at = c.at;
    const auto opened = w.open(kTheaterPage, *main.webview());
    ASSERT_EQ(opened.kind, shell::NewWindowResponse::Kind::create);
    auto viewer = *opened.window;
    // The position is read straight after open returns, with no pumping between, so a correction
    // made only after the viewer was shown would fail here.
    auto at = viewer.outer_position();
    auto size = viewer.outer_size();
    ASSERT_TRUE(at.ok() && size.ok());
    if (c.centered) {
      // Asserts only that the viewer can be seen, since the exact centre depends on the monitor.
      // The start at 40,60 is already visible and must be kept to the pixel.
      EXPECT_TRUE(viewer_on_screen(at->first, at->second, size->first, *monitors))
          << c.at.first << "," << c.at.second << " left at " << at->first << "," << at->second;
    } else {
      EXPECT_EQ(*at, c.at);
    }
    w.close_viewer();
  }
  // The world outlives this test, and a place left set would move viewers opened later.
  w.viewer_starts_at.reset();
  (void)main.destroy();
}

} // namespace
} // namespace vorn
