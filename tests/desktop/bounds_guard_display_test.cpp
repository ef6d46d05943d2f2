// The bounds guard on a real display (Xvfb, one 1280x1024 monitor, no window
// manager, so windows go exactly where they are asked to and the work area is
// the screen). Smaller monitors and other scales are checked on recorded
// geometry in bounds_plan_test.cpp: Xvfb gives GDK neither a second monitor
// nor a scale factor.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "desktop/bounds_guard.h"
#include "desktop/window_state.h"
#include "temp_dir.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn::testing {
namespace {

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

Geometry geometry(GtkWindow* window) {
  Geometry g;
  gtk_window_get_position(window, &g.x, &g.y);
  gtk_window_get_size(window, &g.width, &g.height);
  return g;
}

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class GuardApp {
 public:
  static GuardApp& get() {
    static GuardApp app;
    return app;
  }
  shell::App& app() { return *app_; }
  GtkWindow* main() { return app_->window("main")->gtk_window(); }
  core::CapturingLogSink& log() { return *log_; }
  const TempDir& dir() const { return dir_; }
  int count(std::string_view message) {
    int n = 0;
    for (const auto& record : log_->records()) n += record.message == message ? 1 : 0;
    return n;
  }

 private:
  GuardApp() {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    core::process_logger().configure(core::LogFilter::parse("debug").value(), {log_});
    shell::AppBuilder builder;
    builder.assets([](const shell::AssetRequest&) {
      const std::string page = "<!doctype html><title>guard</title>";
      return shell::AssetResponse{200, {{"Content-Type", "text/html"}},
                                  std::vector<std::uint8_t>(page.begin(), page.end())};
    });
    auto built = builder.build();
    if (!built) std::abort();
    app_.emplace(std::move(*built));
    shell::WindowConfig config;
    config.label = "main";
    config.url = "page.html";
    config.width = 640;
    config.height = 480;
    if (auto window = app_->create_window(config); !window) ADD_FAILURE() << window.error();
    (void)app_->window("main")->show();
    pump_for(std::chrono::milliseconds(300));
  }

  TempDir dir_;
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  std::optional<shell::App> app_;
};

// Places the window and waits until the display reports it there.
bool place(GtkWindow* window, int x, int y, int width, int height) {
  gtk_window_move(window, x, y);
  gtk_window_resize(window, width, height);
  return pump_until([&] {
    const Geometry g = geometry(window);
    return g.x == x && g.y == y && g.width == width && g.height == height;
  });
}

bool settles(GtkWindow* window, const std::function<bool(const Geometry&)>& done) {
  return pump_until([&] { return done(geometry(window)); });
}

class BoundsGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_EQ(gdk_display_get_n_monitors(display), 1);
    g.log().clear();
  }
  GuardApp& g = GuardApp::get();
};

// First: the repair sets the minimum size, which holds for the later tests.
TEST_F(BoundsGuard, ATooNarrowRestoredWindowIsRepairedForItsMonitor) {
  GtkWindow* window = g.main();
  ASSERT_TRUE(place(window, 100, 100, 300, 700));
  repair_restore_bounds(*g.app().window("main"));
  EXPECT_TRUE(settles(window, [](const Geometry& r) { return r.width == 1280 && r.height == 800; }))
      << geometry(window).width << "x" << geometry(window).height;
  EXPECT_EQ(g.count("Main window restore bounds repaired in logical units"), 1);

  // The minimum size that fits the monitor holds from now on.
  gtk_window_resize(window, 200, 200);
  pump_for(std::chrono::milliseconds(300));
  const Geometry after = geometry(window);
  EXPECT_EQ(after.width, 960);
  EXPECT_EQ(after.height, 600);
}

// While the guard has not yet seen the window, its first pass clamps.
TEST_F(BoundsGuard, AWindowWiderThanItsWorkAreaIsShrunkAndMovedToItsLeftEdge) {
  ASSERT_FALSE(main_window_bounds_checked().load());
  GtkWindow* window = g.main();
  ASSERT_TRUE(place(window, 100, 50, 1380, 700));
  main_window_bounds_guard(g.app());
  EXPECT_TRUE(settles(window, [](const Geometry& r) { return r.x == 0 && r.width == 1280; }))
      << geometry(window).x << " " << geometry(window).width;
  EXPECT_TRUE(main_window_bounds_checked().load());
  EXPECT_EQ(g.count("Main window clamped to its monitor's work area"), 1);
}

TEST_F(BoundsGuard, AWindowOnAMonitorThatIsGoneIsCentredWithAWarning) {
  GtkWindow* window = g.main();
  ASSERT_TRUE(place(window, 100, 100, 1000, 700));
  // Saved on a monitor that is gone: restoring it still leaves the window off-screen.
  auto file = window_state_path(g.app().path());
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file.value().parent_path());
  write_plain(file.value(),
              R"({"main":{"width":1000,"height":700,"x":4000,"y":3000,"maximized":false,"visible":true}})");
  ASSERT_TRUE(place(window, 5000, 5000, 1000, 700));
  main_window_bounds_guard(g.app());
  EXPECT_TRUE(settles(window, [](const Geometry& r) { return r.x < 1280 && r.x + r.width > 0 && r.y < 1024; }))
      << geometry(window).x << "," << geometry(window).y;
  EXPECT_EQ(g.count("Main window was off-screen; centered on primary monitor"), 1);
  EXPECT_EQ(g.count("Main window position restored after monitor re-enumeration"), 0);
}

} // namespace
} // namespace vorn::testing
