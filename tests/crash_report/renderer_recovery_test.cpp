// The renderer watch on a real main webview: its web process is killed with
// SIGSEGV (or ended through the engine's API) and the watch must record it and
// reload the page within its budget. The budget window's clock is the test's.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash_report/renderer_watch.h"
#include "crash_report/session.h"
#include "renderer_process_finder.h"
#include "test_support.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::pump_until;
using testing::TempDir;
using testing::kill_with_sigsegv;
using testing::web_processes_under;

constexpr const char* kPage = "<!doctype html><html><body><p>renderer under test</p></body></html>";
// How long a test waits to be sure that no reload comes: well past the 500 ms delay.
constexpr auto kQuietPeriod = std::chrono::milliseconds(1500);

void pump_for(std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + period;
  (void)pump_until([&] { return std::chrono::steady_clock::now() >= end; });
}

void pump_a_moment() { pump_for(std::chrono::milliseconds(10)); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
}

class RendererRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (app_ != nullptr) return;  // one application per process, shared by the fixtures
    // Killed web processes must not leave core files behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    xdg_ = new TempDir();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(name, (xdg_->path() / name).c_str(), 1);
    }
    shell::AppBuilder builder;
    builder.assets([](const shell::AssetRequest&) {
      const std::string body = kPage;
      return shell::AssetResponse{200, {{"Content-Type", "text/html"}}, {body.begin(), body.end()}};
    });
    auto app = builder.build();
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = new shell::App(app.value());
  }

  void SetUp() override {
    open_main_window();
    ASSERT_TRUE(pump_until([&] { return loads_ >= 1 && !web_processes_under(::getpid()).empty(); }));
    start_watch();
  }

  void open_main_window() {
    clock_.set(1'700'000'000);
    session_.emplace(testing::test_session_deps(dir_.path(), clock_));
    session_->claim_session(false);
    shell::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    ASSERT_TRUE(app_->create_window(config).ok());
    view_ = app_->webview("main")->native();
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &loads_);
  }

  void start_watch() {
    RendererWatchDeps deps;
    deps.session = &*session_;
    deps.clock = clock_.fn();
    deps.monotonic_now = clock_.steady();
    deps.breadcrumb = [this](std::string_view line) { lines_.emplace_back(line); };
    deps.renderer_unresponsive = &unresponsive_;
    deps.note_gpu_render_failure = [](std::string_view) {};
    deps.spawn_live_crash_lookup = [](std::uint64_t) { return std::optional<std::string>(); };
    deps.start_renderer_sampler = [] {};
    deps.log_terminated = [](std::string_view) {};
    deps.arm_one_shot = default_renderer_watch_deps().arm_one_shot;
    watch_ = std::make_unique<RendererWatch>(std::move(deps));
    watch_->start(*app_);
    ASSERT_TRUE(seen("renderer watch: attached (webkit2gtk)"));
  }

  void TearDown() override {
    g_signal_handlers_disconnect_by_data(view_, &loads_);
    if (auto window = app_->window("main")) (void)window->destroy();
    pump_for(std::chrono::milliseconds(100));
    // Destroyed after the view: its handlers point at it.
    watch_.reset();
  }

  [[nodiscard]] bool seen(std::string_view line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  [[nodiscard]] long count(std::string_view line) const { return std::count(lines_.begin(), lines_.end(), line); }

  // Kills every web process of the test with SIGSEGV and waits for the watch
  // to hear of it.
  void kill_web_process() {
    const auto pids = web_processes_under(::getpid());
    ASSERT_FALSE(pids.empty());
    const long before = count("RENDERER TERMINATED: renderer process crashed");
    for (const pid_t pid : pids) ASSERT_TRUE(kill_with_sigsegv(pid, pump_a_moment));
    ASSERT_TRUE(pump_until([&] { return count("RENDERER TERMINATED: renderer process crashed") > before; }));
  }

  // Waits for reload `attempt` and for the reloaded page to finish loading.
  void expect_reload(int attempt) {
    const int loads_before = loads_;
    const std::string line = "renderer recovery: reload issued (attempt " + std::to_string(attempt) + ")";
    // The reload waits for its timer: never issued from inside the signal.
    EXPECT_FALSE(seen(line));
    ASSERT_TRUE(pump_until([&] { return seen(line); })) << line;
    ASSERT_TRUE(pump_until([&] { return loads_ > loads_before && !web_processes_under(::getpid()).empty(); }));
  }

  static inline TempDir* xdg_ = nullptr;
  static inline shell::App* app_ = nullptr;
  TempDir dir_;
  FakeClock clock_;
  std::optional<SessionState> session_;
  WebKitWebView* view_ = nullptr;
  int loads_ = 0;
  std::atomic<bool> unresponsive_{false};
  std::vector<std::string> lines_;
  std::unique_ptr<RendererWatch> watch_;
};

TEST_F(RendererRecovery, AKilledWebProcessIsRecordedAndThePageReloaded) {
  kill_web_process();
  expect_reload(1);
  const auto marker = parse_session_marker(testing::read_file(dir_.path() / kSessionMarkerFileName));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->renderer_termination, RendererTermination::kCrashed);
  EXPECT_EQ(marker->renderer_died_at, clock_.fn()());
  EXPECT_TRUE(marker->renderer_reload_issued);
}

TEST_F(RendererRecovery, FourCrashesInAWindowSpendTheBudgetAndALaterOneStartsAgain) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    clock_.set(clock_.fn()() + 10);
    kill_web_process();
    expect_reload(attempt);
  }
  clock_.set(clock_.fn()() + 10);
  kill_web_process();
  pump_for(kQuietPeriod);
  EXPECT_EQ(count("renderer recovery: reload budget spent, leaving the window alone."), 1);
  EXPECT_FALSE(seen("renderer recovery: reload issued (attempt 4)"));

  // The user reloads by hand (the reload shortcut); a crash 121 s after the
  // window began is reloaded as the first attempt of a new window.
  ASSERT_TRUE(watch_->window_start().has_value());
  const auto window_start =
      std::chrono::duration_cast<std::chrono::seconds>(watch_->window_start()->time_since_epoch()).count();
  clock_.set(static_cast<std::uint64_t>(window_start) + 121);
  const int loads_before = loads_;
  webkit_web_view_reload(view_);
  ASSERT_TRUE(pump_until([&] { return loads_ > loads_before && !web_processes_under(::getpid()).empty(); }));
  lines_.clear();
  kill_web_process();
  expect_reload(1);
}

TEST_F(RendererRecovery, NoReloadWhileTheUserQuits) {
  session_->mark_exit_intent("user-quit");
  const auto pids = web_processes_under(::getpid());
  ASSERT_FALSE(pids.empty());
  for (const pid_t pid : pids) ASSERT_TRUE(kill_with_sigsegv(pid, pump_a_moment));
  ASSERT_TRUE(pump_until(
      [&] { return seen("renderer terminated during teardown (not reported): renderer process crashed"); }));
  pump_for(kQuietPeriod);
  EXPECT_FALSE(seen("renderer recovery: reload issued (attempt 1)"));
  EXPECT_FALSE(session_->live_marker()->renderer_termination.has_value());
}

TEST_F(RendererRecovery, AProcessEndedByTheApplicationIsRecordedNotReloaded) {
  webkit_web_view_terminate_web_process(view_);
  ASSERT_TRUE(pump_until([&] { return seen("RENDERER TERMINATED: renderer process was terminated by the app"); }));
  pump_for(kQuietPeriod);
  EXPECT_FALSE(seen("renderer recovery: reload issued (attempt 1)"));
  EXPECT_EQ(session_->live_marker()->renderer_termination, RendererTermination::kTerminatedByApi);
}

// A web process that dies while the first page is still on its way (nothing
// committed yet, or the engine still replacing the process) leaves no page to
// reload: the watch must bring the main page back all the same.
class EarlyRendererDeath : public RendererRecovery, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // Web processes of earlier windows may linger a while; they are not this page's.
    earlier_ = web_processes_under(::getpid());
    open_main_window();
    start_watch();
  }

  // The connected web processes started for this test's window.
  [[nodiscard]] std::vector<pid_t> new_connected_processes() const {
    std::vector<pid_t> found;
    for (const pid_t pid : web_processes_under(::getpid())) {
      if (std::find(earlier_.begin(), earlier_.end(), pid) == earlier_.end() && testing::web_process_connected(pid)) {
        found.push_back(pid);
      }
    }
    return found;
  }

  std::vector<pid_t> earlier_;
};

TEST_P(EarlyRendererDeath, TheMainPageComesBack) {
  ASSERT_TRUE(pump_until([&] { return !new_connected_processes().empty(); }));
  pump_for(std::chrono::milliseconds(GetParam()));
  // Only processes that came up: the engine aborts the host for a launching one.
  for (const pid_t pid : new_connected_processes()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(pump_until([&] { return count("RENDERER TERMINATED: renderer process crashed") > 0 || loads_ > 0; }));
  // Whether the kill came before or after the first page, the page is there at the end.
  ASSERT_TRUE(pump_until([&] {
    const gchar* uri = webkit_web_view_get_uri(view_);
    return loads_ > 0 && !webkit_web_view_is_loading(view_) && uri != nullptr &&
           std::string_view(uri) == "vorn-app://localhost/index.html" && !web_processes_under(::getpid()).empty() &&
           count("RENDERER TERMINATED: renderer process crashed") ==
               count("renderer recovery: reload issued (attempt 1)");
  })) << "loads " << loads_ << ", lines:\n" << [&] {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }();
  // The page is alive: it runs script. Asked again while the answer is an
  // error: the recovery reload may start just after the page looked idle.
  std::optional<std::string> text;
  auto ask = [&] {
    text.reset();
    webkit_web_view_evaluate_javascript(
        view_, "document.body.textContent", -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          auto& out = *static_cast<std::optional<std::string>*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          if (value == nullptr) {
            out = "";
            return;
          }
          gchar* chars = jsc_value_to_string(value);
          out = chars != nullptr ? chars : "";
          g_free(chars);
          g_object_unref(value);
        },
        &text);
  };
  ask();
  ASSERT_TRUE(pump_until([&] {
    if (text && text->empty() && !webkit_web_view_is_loading(view_)) ask();
    return text && !text->empty();
  }));
  EXPECT_EQ(*text, "renderer under test");
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, EarlyRendererDeath, ::testing::Values(0, 100, 300),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

} // namespace
} // namespace vorn
