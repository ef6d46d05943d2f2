// Webview management against a real shell on a display: the native reload of
// the main webview (event first, reload after a main-loop timer that leaves the
// loop running), the missing-main-window case, closing the other webview
// windows while a child webview survives, and the pop-out checks.

#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vorn/core/log.h>
#include <vorn/shell/app.h>

#include "general/system_report.h"
#include "general/webview_management.h"
#include "temp_dir.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using testing::start_in_page;
using testing::pump_until;

// The page tells through its title what it has seen: "loaded" on every load,
// "prepared" once the prepare-reload event arrived.
constexpr const char* kPage = R"(<!doctype html><html><head><title>start</title></head><body><script>
  window.__VORN__.event.listen('vorn-prepare-reload', () => { document.title = 'prepared'; });
  document.title = 'loaded';
</script></body></html>)";

class WebviewManagement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xdg_ = new vorn::testing::TempDir();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(name, (xdg_->path() / name).c_str(), 1);
    }
    shell::AppBuilder builder;
    builder.assets([](const shell::AssetRequest&) {
      const std::string page = kPage;
      return shell::AssetResponse{200, {{"Content-Type", "text/html"}}, {page.begin(), page.end()}};
    });
    builder.on_page_load([](const shell::Webview& webview, const shell::PageLoadEvent& event) {
      if (webview.label() != "main") return;
      journal_.push_back(event.kind == shell::PageLoadEvent::Kind::started ? "load started" : "load finished");
    });
    auto app = builder.build();
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = new shell::App(app.value());
  }

  void SetUp() override {
    log_ = std::make_shared<core::CapturingLogSink>();
    core::process_logger().configure(core::LogFilter{}, {log_});
  }
  void TearDown() override {
    core::process_logger().configure(core::LogFilter{}, {});
    for (const auto& window : app_->windows()) {
      if (window.label() != "main") (void)window.destroy();
    }
    pump_until([] { return app_->windows().size() <= 1; });
  }

  static void destroy_main() {
    if (auto main = app_->window("main")) (void)main->destroy();
    ASSERT_TRUE(pump_until([] { return !app_->window("main").has_value(); }));
  }

  // The main window with its page loaded; its title changes go to the journal.
  static WebKitWebView* ensure_main() {
    if (!app_->window("main")) {
      journal_.clear();
      shell::WindowConfig config;
      config.label = "main";
      EXPECT_TRUE(app_->create_window(config).ok());
      WebKitWebView* view = app_->webview("main")->native();
      g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         const char* title = webkit_web_view_get_title(v);
                         journal_.push_back(std::string("title ") + (title != nullptr ? title : ""));
                       }),
                       nullptr);
    }
    WebKitWebView* view = app_->webview("main")->native();
    EXPECT_TRUE(pump_until([] { return title() == "loaded"; }));
    return view;
  }

  static std::string title() {
    auto webview = app_->webview("main");
    if (!webview || webview->native() == nullptr) return {};
    const char* text = webkit_web_view_get_title(webview->native());
    return text != nullptr ? text : "";
  }

  static int count(const std::string& entry) {
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), entry));
  }

  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_->records()) out.push_back(record.message);
    return out;
  }

  static inline vorn::testing::TempDir* xdg_ = nullptr;
  static inline shell::App* app_ = nullptr;
  static inline std::vector<std::string> journal_;
  std::shared_ptr<core::CapturingLogSink> log_;
};

TEST_F(WebviewManagement, ReloadWithoutMainWindowWarnsAndDoesNothingElse) {
  destroy_main();
  reload_main_webview(*app_);
  // Also the command body, which answers nothing itself.
  reload_main_webview_cmd(*app_);
  // Whatever the loop still had to do is done; nothing was scheduled.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  const auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "reload_main_webview: main window not found"), 2);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Reloading main webview natively"), 0);
  ASSERT_FALSE(log_->records().empty());
  EXPECT_EQ(log_->records().front().level, core::LogLevel::warn);
  EXPECT_EQ(log_->records().front().target, "vorn_desktop");
}

TEST_F(WebviewManagement, ReloadSendsTheEventThenReloadsAfterTheTimer) {
  ensure_main();
  journal_.clear();
  reload_main_webview(*app_);
  // Returned at once: the reload is still to come.
  EXPECT_EQ(count("load started"), 0);
  ASSERT_TRUE(pump_until([] { return count("load finished") == 1 && title() == "loaded"; }));

  // The page saw the event before the reload began, and reloaded exactly once.
  const auto prepared = std::find(journal_.begin(), journal_.end(), "title prepared");
  const auto started = std::find(journal_.begin(), journal_.end(), "load started");
  ASSERT_NE(prepared, journal_.end());
  ASSERT_NE(started, journal_.end());
  EXPECT_LT(prepared - journal_.begin(), started - journal_.begin());
  EXPECT_EQ(count("load started"), 1);
  const auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Reloading main webview natively"), 1);
}

// While the reload waits, the main loop keeps serving: the event reaches the
// page and a script round trip to the old page completes before the reload.
TEST_F(WebviewManagement, MainLoopKeepsRunningWhileTheReloadWaits) {
  // Longer than the product's pause so that a slow machine still shows it.
  constexpr auto kLongPause = std::chrono::milliseconds(3000);
  WebKitWebView* view = ensure_main();
  journal_.clear();
  reload_main_webview(*app_, kLongPause);
  ASSERT_TRUE(pump_until([] { return title() == "prepared"; }));

  const std::string body = "return document.title + ':' + String(performance.timeOrigin);";
  const auto result = start_in_page(view, body);
  ASSERT_TRUE(pump_until([&] { return result->done; }));
  ASSERT_TRUE(result->value.has_value());
  EXPECT_TRUE(result->value->get<std::string>().starts_with("prepared:"));
  EXPECT_EQ(count("load started"), 0) << "the loop answered while the reload was pending";

  ASSERT_TRUE(pump_until([] { return count("load finished") == 1 && title() == "loaded"; }));
}

// Called from another thread, the reload is handed to the main thread.
TEST_F(WebviewManagement, ReloadFromAnotherThreadRunsOnTheMainThread) {
  ensure_main();
  journal_.clear();
  std::thread caller([] { reload_main_webview(*app_, std::chrono::milliseconds(10)); });
  caller.join();
  ASSERT_TRUE(pump_until([] { return count("load finished") == 1 && title() == "loaded"; }));
  EXPECT_EQ(count("title prepared"), 1);
}

TEST_F(WebviewManagement, CloseOrphansKeepsMainAndItsChildAndReportsBeforeClosing) {
  ensure_main();
  shell::WindowConfig popout;
  popout.label = "dm-popout-7";
  popout.url = "about:blank";
  ASSERT_TRUE(app_->create_window(popout).ok());
  shell::WindowConfig child;
  child.label = "main-child";
  child.url = "about:blank";
  child.x = 0;
  child.y = 0;
  child.width = 100;
  child.height = 100;
  ASSERT_TRUE(app_->create_child_webview("main", child).ok());

  EXPECT_EQ(webview_window_labels(*app_), (std::vector<std::string>{"dm-popout-7", "main"}));
  EXPECT_TRUE(has_user_popout_windows(*app_));
  EXPECT_TRUE(background_activity_present(*app_));

  auto report = close_orphan_shell_webviews(*app_, [] {
    SystemReportInputs inputs;
    inputs.webview_labels = webview_window_labels(*app_);
    return collect_system_report(inputs);
  });
  // The close is queued: the report still lists the pop-out.
  EXPECT_EQ(report.webview_labels, (std::vector<std::string>{"dm-popout-7", "main"}));
  ASSERT_TRUE(pump_until([] { return !app_->window("dm-popout-7").has_value(); }));
  EXPECT_TRUE(app_->window("main").has_value());
  EXPECT_TRUE(app_->webview("main-child").has_value());
  EXPECT_FALSE(has_user_popout_windows(*app_));

  // With only the main window there is nothing to close.
  report = close_orphan_shell_webviews(*app_, [] {
    SystemReportInputs inputs;
    inputs.webview_labels = webview_window_labels(*app_);
    return collect_system_report(inputs);
  });
  EXPECT_EQ(report.webview_labels, (std::vector<std::string>{"main"}));
  (void)app_->webview("main-child")->close();
}

TEST_F(WebviewManagement, BackgroundActivityCountsViewersButNotHostHuds) {
  ensure_main();
  struct Case {
    const char* label;
    bool background;
  };
  const std::vector<Case> cases = {
      {"portal-popout-vorn-voice-hud", false},
      {"theater-popout-viewer", true},
      {"stream-pip-viewer", true},
      {"chat-popout-3", true},
  };
  for (const auto& c : cases) {
    shell::WindowConfig config;
    config.label = c.label;
    config.url = "about:blank";
    ASSERT_TRUE(app_->create_window(config).ok()) << c.label;
    EXPECT_EQ(background_activity_present(*app_), c.background) << c.label;
    (void)app_->window(c.label)->destroy();
    ASSERT_TRUE(pump_until([&] { return !app_->window(c.label).has_value(); }));
  }
  // The tray seam counts first.
  set_webview_management_seams({[](const shell::App&) { return true; }});
  EXPECT_TRUE(background_activity_present(*app_));
  set_webview_management_seams({});
  EXPECT_FALSE(background_activity_present(*app_));
}

// A focus change or close request advances the generation: a check started
// before it ends without looking at the window.
TEST_F(WebviewManagement, IdleCheckEndsWhenTheGenerationMovedOn) {
  ensure_main();
  const std::uint64_t started = idle_check_generation().load();
  EXPECT_EQ(run_idle_check(*app_, started), IdleCheckOutcome::checked);
  advance_idle_check_generation();
  EXPECT_EQ(run_idle_check(*app_, started), IdleCheckOutcome::superseded);
  EXPECT_EQ(run_idle_check(*app_, started + 1), IdleCheckOutcome::checked);
}

TEST_F(WebviewManagement, MemoryTargetAsksTheMainWindow) {
  ensure_main();
  auto low = webview_memory_target_override(*app_, "low");
  ASSERT_TRUE(low);
  EXPECT_TRUE(low->effective_low);
  auto wrong = webview_memory_target_override(*app_, "Low");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "mode must be automatic, normal, or low");
  // Without a main window, "automatic" counts the window as focused.
  destroy_main();
  auto automatic = webview_memory_target_override(*app_, "automatic");
  ASSERT_TRUE(automatic);
  EXPECT_FALSE(automatic->effective_low);
}

} // namespace
} // namespace vorn
