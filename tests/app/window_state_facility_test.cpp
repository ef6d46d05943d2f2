// The window-state facility, the program's debounced saves and the main-window
// bounds guard, on a real shell application under Xvfb (1280x1024, no window
// manager: windows go exactly where they are asked to).

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/bounds_guard.h"
#include "app/shell_hooks.h"
#include "desktop/window_state.h"
#include "temp_dir.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::TempDir;
using testing::write_plain;

// Saved before the application starts; "studio" is not a tracked window.
constexpr std::string_view kSavedStates = R"({
  "main": {"width": 500, "height": 400, "x": 100, "y": 80, "maximized": false, "visible": true},
  "studio": {"width": 700, "height": 600, "x": 30, "y": 40, "maximized": false, "visible": true}
})";

shell::AssetResponse serve(const shell::AssetRequest&) {
  const std::string page = "<!doctype html><title>window state</title>";
  return shell::AssetResponse{200, {{"Content-Type", "text/html"}}, std::vector<std::uint8_t>(page.begin(), page.end())};
}

// One application per process (GTK and the shell are process-wide), built on
// the test's main thread, which the tests pump by hand.
class StateApp {
 public:
  static StateApp& get() {
    static StateApp app;
    return app;
  }

  shell::App& app() { return *app_; }
  ShellHooks& hooks() { return *hooks_; }
  core::ManualClock& save_clock() { return *save_clock_; }
  int save_threads() const { return save_threads_.load(); }
  WindowStateSaveScheduler& saves() { return *saves_; }
  core::CapturingLogSink& log() { return *log_; }
  std::filesystem::path state_file() const { return dir_ / "config" / "chat.vorn.desktop" / ".window-state.json"; }

  std::optional<shell::WebviewWindow> create(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    config.url = "page.html";
    config.width = 320;
    config.height = 240;
    config.visible = false;
    auto window = app_->create_window(config);
    if (!window) {
      ADD_FAILURE() << window.error();
      return std::nullopt;
    }
    return *window;
  }

 private:
  StateApp() {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    write_plain(state_file(), std::string(kSavedStates));
    core::process_logger().configure(core::LogFilter::parse("debug").value(), {log_});
    runtime_ = std::make_unique<core::Runtime>(core::RuntimeConfig{2});

    auto slot = std::make_shared<std::optional<shell::App>>();
    saves_ = make_window_state_saves([slot] { return *slot; }, save_clock_, main_window_bounds_checked(),
                                     [this](const char* name, std::function<void()> body) {
                                       ++save_threads_;
                                       return start_named_detached_thread(name, std::move(body));
                                     });
    HookServices services = default_hook_services();
    services.save_window_state = [saves = saves_] { saves->schedule(); };
    hooks_ = std::make_shared<ShellHooks>(std::move(services), *runtime_, hook_clock_, close_quits_, hidden_at_login_);

    shell::AppBuilder builder;
    builder.plugin(make_window_state_plugin(registration_window_state_flags(CollapseRestartWindow::kNone)));
    install_shell_hooks(builder, hooks_);
    builder.assets(serve).on_setup([this](shell::App& app) -> shell::Result<void> {
      hooks_->bind(app);
      return {};
    });
    auto built = builder.build();
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    app_.emplace(std::move(*built));
    *slot = *app_;
  }

  TempDir dir_;
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  std::unique_ptr<core::Runtime> runtime_;
  std::shared_ptr<core::ManualClock> save_clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<core::ManualClock> hook_clock_ = std::make_shared<core::ManualClock>();
  std::atomic<bool> close_quits_{false};
  std::atomic<bool> hidden_at_login_{false};
  std::atomic<int> save_threads_{0};
  std::shared_ptr<WindowStateSaveScheduler> saves_;
  std::shared_ptr<ShellHooks> hooks_;
  std::optional<shell::App> app_;
};

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

Geometry geometry(const shell::WebviewWindow& window) {
  Geometry g;
  gtk_window_get_position(window.gtk_window(), &g.x, &g.y);
  gtk_window_get_size(window.gtk_window(), &g.width, &g.height);
  return g;
}

bool settles_at(const shell::WebviewWindow& window, int x, int y) {
  return pump_until([&] {
    const Geometry g = geometry(window);
    return g.x == x && g.y == y;
  });
}

// On the 1280x1024 screen of the test display.
bool on_screen(const Geometry& g) { return g.x + g.width > 0 && g.x < 1280 && g.y + g.height > 0 && g.y < 1024; }

int records(StateApp& s, std::string_view message) {
  auto all = s.log().records();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.message == message; }));
}

class WindowStateFacilityTest : public ::testing::Test {
 protected:
  StateApp& s = StateApp::get();

  shell::WebviewWindow main() {
    if (auto window = s.app().window("main")) return *window;
    return *s.create("main");
  }
};

TEST_F(WindowStateFacilityTest, TrackedWindowGetsItsSavedStateBackAndOthersDoNot) {
  const auto window = main();
  EXPECT_TRUE(window.is_visible().value());
  EXPECT_TRUE(pump_until([&] {
    const Geometry g = geometry(window);
    return g.x == 100 && g.y == 80 && g.width == 500 && g.height == 400;
  })) << geometry(window).x << "," << geometry(window).y << " " << geometry(window).width << "x"
      << geometry(window).height;

  auto studio = s.create("studio");
  ASSERT_TRUE(studio);
  EXPECT_FALSE(studio->is_visible().value());
  const Geometry g = geometry(*studio);
  EXPECT_EQ(g.width, 320);
  EXPECT_EQ(g.height, 240);
  (void)studio->destroy();
}

TEST_F(WindowStateFacilityTest, ResizeBurstAfterTheGuardSawMainGivesOneSave) {
  const auto window = main();
  (void)window.show();
  shell::WindowEvent resized;
  resized.kind = shell::WindowEvent::Kind::resized;
  if (!main_window_bounds_checked().load()) {
    // Nothing is saved before the guard has seen the main window on screen.
    s.hooks().on_window_event(window, resized);
    EXPECT_EQ(s.save_threads(), 0);
    main_window_bounds_guard(s.app());
  }
  ASSERT_TRUE(main_window_bounds_checked().load());

  std::filesystem::remove(s.state_file());
  const int threads_before = s.save_threads();
  for (int i = 0; i < 10; ++i) {
    shell::WindowEvent event = resized;
    s.hooks().on_window_event(window, event);
  }
  EXPECT_EQ(s.save_threads(), threads_before + 1);
  ASSERT_TRUE(pump_until([&] { return s.save_clock().sleeper_count() == 1; }));
  s.save_clock().advance(kWindowStateSaveDelay);
  ASSERT_TRUE(pump_until([&] { return !s.saves().pending(); }));

  const auto saved = read_window_state_file(s.state_file());
  ASSERT_TRUE(saved.contains("main"));
  const Geometry g = geometry(window);
  EXPECT_EQ(saved.at("main").x, g.x);
  EXPECT_EQ(saved.at("main").width, static_cast<std::uint32_t>(g.width));
  EXPECT_EQ(s.save_threads(), threads_before + 1);
}

TEST_F(WindowStateFacilityTest, WindowMovedOffEveryMonitorIsBroughtBack) {
  const auto window = main();
  (void)window.show();
  main_window_bounds_guard(s.app());  // the first pass, on screen
  struct Case {
    bool saved_on_screen;
    std::string_view message;
  };
  const Case cases[] = {
      {true, "Main window position restored after monitor re-enumeration"},
      {false, "Main window was off-screen; centered on primary monitor"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(s.state_file());
    if (c.saved_on_screen) {
      ASSERT_TRUE(save_all_window_states(s.app(), kAllWindowStateFlags));
    }
    const Geometry before = geometry(window);
    gtk_window_move(window.gtk_window(), 5000, 5000);
    ASSERT_TRUE(settles_at(window, 5000, 5000));
    s.log().clear();

    main_window_bounds_guard(s.app());
    EXPECT_TRUE(pump_until([&] { return on_screen(geometry(window)); })) << c.message;
    EXPECT_EQ(records(s, c.message), 1);
    if (c.saved_on_screen) {
      EXPECT_TRUE(settles_at(window, before.x, before.y));
    }
  }
}

} // namespace
} // namespace vorn
