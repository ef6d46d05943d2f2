// The setup hook run for real in a test application (its own display, temp XDG
// directories whose log folder cannot be created), seen through the breadcrumb
// file, the main window and the log; and the start-up watch pieces beside it.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app_context/app_config.h"
#include "app/handshake_listeners.h"
#include "app/main_window.h"
#include "app/setup_app.h"
#include "desktop/show_main_window.h"
#include "app/startup_visibility.h"
#include "app/startup_watch.h"
#include "desktop/tray.h"
#include "temp_dir.h"
#include "vorn/core/clock.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::read_all;
using testing::TempDir;
using testing::write_plain;

// The process's own home: set up in main() before anything reads the environment.
TempDir* g_home = nullptr;

fs::path data_dir() { return *g_home / "data" / "chat.vorn.desktop"; }

// Breadcrumb messages in file order, without their time stamps.
std::vector<std::string> breadcrumbs() {
  std::vector<std::string> lines;
  std::istringstream in(read_all(data_dir() / ".vorn-breadcrumbs.txt"));
  for (std::string line; std::getline(in, line);) {
    const auto end = line.find("] ");
    lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return lines;
}

std::size_t count_breadcrumbs(const std::string& message) {
  std::size_t n = 0;
  for (const auto& line : breadcrumbs()) n += line == message ? 1 : 0;
  return n;
}

std::string window_title(const shell::App& app) {
  auto window = main_webview_window(app);
  if (!window || window->gtk_window() == nullptr) return {};
  const char* title = gtk_window_get_title(window->gtk_window());
  return title != nullptr ? title : "";
}

bool window_visible(const shell::App& app) {
  auto window = main_webview_window(app);
  return window && window->gtk_window() != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->gtk_window()));
}

// One application for the whole binary, set up by the real hook.
struct Started {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<core::CapturingLogSink> log = std::make_shared<core::CapturingLogSink>();
  AppContext context;
  std::optional<shell::App> app;
  std::string setup_error;
  std::chrono::steady_clock::time_point setup_at;

  Started() {
    context.config = application_config();
    context.package.name = context.config.product_name;
    context.default_window_icon = default_window_icon();
    SetupInputs inputs;
    inputs.clock = clock;
    shell::AppBuilder builder;
    builder.assets([](const shell::AssetRequest&) {
      shell::AssetResponse response;
      const std::string page = "<!doctype html><title>t</title><body>splash</body>";
      response.headers.emplace_back("Content-Type", "text/html");
      response.body.assign(page.begin(), page.end());
      return response;
    });
    builder.on_setup([this, inputs](shell::App& a) { return setup_app(a, context, inputs); });
    auto built = builder.build();
    setup_at = std::chrono::steady_clock::now();
    if (built) {
      app = built.value();
    } else {
      setup_error = built.error();
    }
    // Records after setup: the desktop log could not be set up here.
    core::process_logger().configure(core::LogFilter::parse("info").value(), {log});
  }

  bool logged(std::string_view message) const {
    for (const auto& record : log->records()) {
      if (record.message == message) return true;
    }
    return false;
  }
};

Started& started() {
  static Started instance;
  return instance;
}

// The deferred tray's set-up ran: a tray, or the record of why there is none.
bool tray_set_up_tried(const Started& s) {
  return tray_available(*s.app) || count_breadcrumbs("setup: no tray (libayatana-appindicator3 does not load)") > 0 ||
         s.logged("Tray unavailable; continuing without it") || s.logged("Tray init panicked (likely libappindicator missing or a GLib mismatch); continuing without it");
}

TEST(SetupSequence, RunsItsStepsInOrderDespiteAnUnwritableLogDirectory) {
  auto& s = started();
  ASSERT_TRUE(s.app) << s.setup_error;
  ASSERT_TRUE(main_webview_window(*s.app));
  EXPECT_FALSE(fs::is_directory(data_dir() / "logs"));

  std::vector<std::string> expected = {
      "logging: FAILED create_dir_all",  // prefix: the log is lost, the start goes on
      "setup: logging initialized",
      "setup: main window created with auth popup allowlist",
      "main-thread watchdog: armed",
      "shell sampler: armed",
  };
  for (const char* line : {"setup: vorn_splash_painted listener registered",
                           "setup after HUD teardown: 1 webview(s) [\"main\"]",
                           "setup: streamdeck bridge initialized",
                           "setup: deep-link on_open_url handler registered",
                           // the test application has no global-shortcut plugin
                           "setup: global reload shortcut NOT registered (ctrl+shift+r): "}) {
    expected.emplace_back(line);
  }
  const auto lines = breadcrumbs();
  std::size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && !lines[at].starts_with(want)) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
    ++at;
  }
  // The tray waits for the page's handshake: none yet.
  EXPECT_FALSE(tray_set_up_tried(s));
  // No promotion in an ordinary start; no scheme thread outside an AppImage.
  EXPECT_EQ(count_breadcrumbs("promoted to primary: reached setup, claiming the session marker"), 0u);
  EXPECT_EQ(s.app->windows().size(), 1u);
}

TEST(SetupSequence, ShowsTheMainWindowOnceAtTheSplashReport) {
  auto& s = started();
  ASSERT_TRUE(s.app);
  EXPECT_FALSE(window_visible(*s.app));
  ASSERT_TRUE(s.app->emit(kSplashPaintedEvent));
  ASSERT_TRUE(pump_until([&] { return window_visible(*s.app); }));
  // Let the 1.5 s fallback come and find the window already shown.
  ASSERT_TRUE(pump_until([&] { return std::chrono::steady_clock::now() > s.setup_at + kSplashFallbackDelay + 300ms; }));
  EXPECT_EQ(count_breadcrumbs("main window shown (vorn_splash_painted)"), 1u);
  EXPECT_EQ(count_breadcrumbs("main window shown (splash show fallback (1.5s))"), 0u);
}

// Runs before the watchdog's own test, which then still finds no handshake.
TEST(SetupSequence, HandshakesFromAPopOutAreIgnoredAndCostNoMemory) {
  auto& s = started();
  ASSERT_TRUE(s.app);
  shell::WindowConfig config;
  config.label = "popout-test";
  config.url = "index.html";
  config.visible = false;
  auto popout = s.app->create_window(config);
  ASSERT_TRUE(popout.ok()) << popout.error();
  auto webview = s.app->webview(config.label);
  ASSERT_TRUE(webview && testing::wait_page_loaded(webview->native()));
  const auto emit_from_popout = [&](int count) {
    const std::string body = "const sent = []; for (let i = 0; i < " + std::to_string(count) +
                             "; i++) sent.push(__VORN__.event.emit('" + std::string(kFrontendReadyEvent) +
                             "', null)); await Promise.all(sent); return sent.length;";
    return testing::call_in_page(webview->native(), body);
  };
  // A second splash listener with flags of its own: the first event it acts on
  // sets its shown flag. The pop-out's splash is not one; the host's is.
  SplashFlags probe;
  const auto probe_listener = listen_splash_painted(*s.app, probe);
  ASSERT_EQ(testing::call_in_page(webview->native(), "await __VORN__.event.emit('" +
                                                        std::string(kSplashPaintedEvent) + "', null); return 1;"),
            nlohmann::json(1));
  pump_until([] { return g_main_context_pending(nullptr) == FALSE; });
  EXPECT_FALSE(probe.already_shown->load());
  ASSERT_TRUE(s.app->emit(kSplashPaintedEvent));
  EXPECT_TRUE(pump_until([&] { return probe.already_shown->load(); }));
  s.app->unlisten(probe_listener);

  ASSERT_EQ(emit_from_popout(200), nlohmann::json(200));  // warms the engine's own caches
  const std::size_t before = ::mallinfo2().uordblks;
  ASSERT_EQ(emit_from_popout(2000), nlohmann::json(2000));
  pump_until([] { return g_main_context_pending(nullptr) == FALSE; });
  const std::size_t after = ::mallinfo2().uordblks;
  constexpr std::size_t kSlack = 2 * 1024 * 1024;
  EXPECT_LE(after, before + kSlack) << "grew by " << (after - before) << " bytes";
  EXPECT_EQ(count_breadcrumbs("frontend_ready: handshake received, sentinels cleared"), 0u);
  EXPECT_FALSE(s.logged("Received frontend-ready handshake"));
  EXPECT_FALSE(tray_set_up_tried(s));
  ASSERT_TRUE(popout->destroy().ok());
  ASSERT_TRUE(pump_until([&] { return s.app->windows().size() == 1; }));
}

TEST(SetupSequence, FrontendReadyWatchdogFlagsAStartWithoutHandshake) {
  auto& s = started();
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(pump_until([&] { return s.clock->sleeper_count() >= 1; }));
  s.clock->advance(kFrontendReadyTimeout - 1s);
  EXPECT_EQ(count_breadcrumbs(std::string(kFrontendReadyTimeoutBreadcrumb)), 0u);
  s.clock->advance(1s);
  ASSERT_TRUE(pump_until([&] { return window_title(*s.app) == kStartupIssueTitle; }));
  EXPECT_EQ(count_breadcrumbs(std::string(kFrontendReadyTimeoutBreadcrumb)), 1u);
  EXPECT_TRUE(s.logged(kFrontendReadyTimeoutRecord));
  // A page that never shakes hands still gets its tray once the wait is over.
  EXPECT_TRUE(pump_until([&] { return tray_set_up_tried(s); }));
}

TEST(SetupSequence, FrontendReadyWatchdogStaysQuietAfterTheHandshake) {
  auto& s = started();
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(main_webview_window(*s.app)->set_title("Vorn"));
  const auto timeouts_before = count_breadcrumbs(std::string(kFrontendReadyTimeoutBreadcrumb));
  core::ManualClock clock;
  auto handshake = std::make_shared<std::atomic<bool>>(false);
  std::thread watchdog([&] { frontend_ready_watchdog(*s.app, handshake, clock); });
  ASSERT_TRUE(pump_until([&] { return clock.sleeper_count() == 1; }));
  handshake->store(true);  // the handshake arrives before the 20 s are up
  clock.advance(kFrontendReadyTimeout);
  watchdog.join();
  pump_until([] { return g_main_context_pending(nullptr) == FALSE; });
  EXPECT_EQ(window_title(*s.app), "Vorn");
  EXPECT_EQ(count_breadcrumbs(std::string(kFrontendReadyTimeoutBreadcrumb)), timeouts_before);
}

TEST(StartVisibility, DecisionTable) {
  using C = CollapseRestartWindow;
  struct Case {
    C collapse;
    bool start_minimized;
    bool autostart;
    bool hide_now;
    bool stay_hidden;
    std::optional<std::string_view> breadcrumb;
    bool autostart_asked;
  };
  const Case cases[] = {
      {C::kHidden, true, true, true, true, kCollapseHiddenBreadcrumb, false},
      {C::kHidden, false, false, true, true, kCollapseHiddenBreadcrumb, false},
      {C::kMinimized, true, true, false, true, kCollapseMinimizedBreadcrumb, false},
      {C::kNone, true, true, true, true, kAutostartHiddenBreadcrumb, true},
      {C::kNone, true, false, false, false, kManualLaunchBreadcrumb, true},
      {C::kNone, false, true, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const auto decision = decide_start_visibility(c.collapse, c.start_minimized, [&] {
      asked = true;
      return c.autostart;
    });
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.collapse) << c.start_minimized << c.autostart);
    EXPECT_EQ(decision.hide_now, c.hide_now);
    EXPECT_EQ(decision.stay_hidden, c.stay_hidden);
    EXPECT_EQ(decision.breadcrumb, c.breadcrumb);
    EXPECT_EQ(asked, c.autostart_asked);
  }
}

TEST(StartVisibility, AutostartWithStartMinimizedKeepsTheWindowHidden) {
  auto& s = started();
  ASSERT_TRUE(s.app);
  write_plain(data_dir() / "startup.json", R"({"start_minimized":true,"close_quits":false})");
  auto inputs = process_start_visibility_inputs(*s.app, CollapseRestartWindow::kNone);
  inputs.is_autostart_launch = [] { return true; };
  const SplashFlags flags = apply_start_visibility(*s.app, inputs);
  pump_until([] { return g_main_context_pending(nullptr) == FALSE; });
  EXPECT_FALSE(window_visible(*s.app));
  EXPECT_TRUE(hidden_at_login_flag().load());
  EXPECT_TRUE(flags.stay_hidden->load());
  EXPECT_FALSE(flags.already_shown->load());
  EXPECT_TRUE(s.logged("Main window hidden at startup"));
  EXPECT_EQ(count_breadcrumbs(std::string(kAutostartHiddenBreadcrumb)), 1u);

  // Neither the splash nor the fallback brings it back.
  for (std::string_view source : {kSplashPaintedEvent, kSplashFallbackSource}) {
    show_main_window_after_splash(*s.app, *flags.stay_hidden, *flags.already_shown, source);
    EXPECT_EQ(count_breadcrumbs("main window show skipped (" + std::string(source) + "): staying out of sight"), 1u);
  }
  EXPECT_FALSE(window_visible(*s.app));
  fs::remove(data_dir() / "startup.json");
}

TEST(StartupCleanup, RemovesOnlyOwnStaleUpdateEntriesWithoutFollowingLinks) {
  TempDir tmp;
  TempDir elsewhere;
  const fs::path precious = elsewhere / "precious";
  write_plain(precious, "keep");
  write_plain(tmp / "Vorn-0.9.1-updater-abc" / "payload", "x");
  write_plain(tmp / "Vorn-0.9.1-updater-AbC124", "a file under a stale name is kept");
  fs::create_directory(tmp / "Vorn-1.0-updater-");
  fs::create_directory(tmp / "Vorn-1.0-updater-a.b");
  fs::create_directory(tmp / "Vorn-0.9.543-beta-updater-x");
  fs::create_directory(tmp / "VornX-1.0-updater-a");
  write_plain(tmp / "Vorn-1.2-updater-dir" / "inner" / "payload", "x");
  fs::create_symlink(precious, tmp / "Vorn-1.2-updater-dir" / "inner" / "link");
  fs::create_directory_symlink(elsewhere.path(), tmp / "Vorn-1.2-updater-dir" / "dirlink");
  fs::create_symlink(precious, tmp / "Vorn-0.9.2-updater-planted");
  write_plain(tmp / "Vorn-updater-x", "x");
  write_plain(tmp / "Other-1.0-updater-a", "x");
  // The updater's own directories left by a crash go, the backup too (a second
  // link to an image still, or no longer, needed at its path); a look-alike stays.
  write_plain(tmp / "vornupd_deb_updateAbC123" / "package.deb", "x");
  write_plain(tmp / "vornupd_current_appAbC123" / "current_app.AppImage", "x");
  write_plain(tmp / "vornupd_rpm_updateAbC12" / "package.rpm", "x");
  write_plain(data_dir() / kStartupDiagFileName, "stale");

  // A stale entry of another user stays: the owner does not match.
  remove_stale_update_files(tmp.path(), "Vorn", ::geteuid() + 1);
  EXPECT_TRUE(fs::exists(tmp / "Vorn-0.9.1-updater-abc"));

  run_startup_cleanup(data_dir(), tmp.path(), "Vorn");
  EXPECT_FALSE(fs::exists(data_dir() / kStartupDiagFileName));
  EXPECT_EQ(testing::file_names(tmp.path()),
            (std::set<std::string>{"Vorn-0.9.2-updater-planted", "Vorn-updater-x", "Other-1.0-updater-a",
                                   "Vorn-0.9.1-updater-AbC124", "Vorn-1.0-updater-", "Vorn-1.0-updater-a.b",
                                   "Vorn-0.9.543-beta-updater-x", "VornX-1.0-updater-a",
                                   "vornupd_rpm_updateAbC12"}));
  EXPECT_TRUE(fs::is_symlink(tmp / "Vorn-0.9.2-updater-planted"));
  EXPECT_EQ(read_all(precious), "keep");
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST(StartupCleanup, StaleUpdateNames) {
  for (const char* name : {"Vorn-0.9.543-updater-AbC123", "Vorn-..-updater-y", "Vorn-1-updater-a_b-c",
                           "Vorn-1.0-updater-x-updater-y"}) {
    EXPECT_TRUE(is_stale_update_name(name, "Vorn")) << name;
  }
  // Nothing after the marker, a dot in the suffix, a version that is not only
  // digits and points before the first marker: not an updater directory.
  for (const char* name : {"Vorn-1.0-updater-", "Vorn-1.0-updater-a.b", "Vorn-1-updater-x.AppImage",
                           "Vorn-0.9.543-beta-updater-x", "Vorn-1.0-updater-a b", "Vorn--updater-x",
                           "Vorn-1.0a-updater-x", "vorn-1.0-updater-x", "Vorn-1.0-update-x", "Vorn1.0-updater-x",
                           "XVorn-1.0-updater-x", "VornX-1.0-updater-a", ""}) {
    EXPECT_FALSE(is_stale_update_name(name, "Vorn")) << name;
  }
  EXPECT_FALSE(is_stale_update_name("-1.0-updater-x", ""));
}

TEST(Tray, MissingIndicatorLibraryIsAnErrorNamingTheFailure) {
  const char* const names[] = {"libvorn-no-such-indicator.so.1"};
  auto library = load_appindicator_library(names);
  if (library) GTEST_SKIP() << "an indicator library was loaded earlier in this run";
  EXPECT_NE(library.error().find("libvorn-no-such-indicator.so.1"), std::string::npos);
}

} // namespace
} // namespace vorn

int main(int argc, char** argv) {
  vorn::testing::TempDir home;
  vorn::g_home = &home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::unsetenv("APPIMAGE");
  // The log folder cannot be made: a file sits where it belongs.
  vorn::testing::write_plain(vorn::data_dir() / "logs", "not a directory");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
