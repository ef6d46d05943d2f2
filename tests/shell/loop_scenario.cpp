#include "loop_scenario.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "vorn/shell/app.h"
#include "vorn/shell/ipc.h"

namespace vorn::shell::testing {

namespace {

constexpr int kGuardSeconds = 20;

enum ExitCode {
  kPassed = 0,
  kBuildFailed = 10,
  kWrongThread = 11,
  kNoResize = 12,
  kCloseNotPrevented = 13,
  kTimedOut = 14,
  kSecondWindowFailed = 15,
};

constexpr std::string_view kPage =
    "<!doctype html><html><body><script>"
    "window.addEventListener('load', () => __VORN__.core.invoke('loaded', {}));"
    "</script></body></html>";

struct Seen {
  std::atomic<int> close_requests{0};
  std::atomic<int> resizes{0};
  std::atomic<bool> destroyed{false};
  std::optional<App> app;  // main thread
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

} // namespace

void run_loop_scenario() {
  static Seen seen;
  const auto main_id = std::this_thread::get_id();
  AppBuilder builder;
  Plugin exit_probe;
  exit_probe.name = "exit-probe";
  exit_probe.on_exit = [main_id](const App&) {
    if (std::this_thread::get_id() == main_id) say("exit hook ran on the main thread");
  };
  builder.plugin(std::move(exit_probe));
  builder.on_run_event([](const App&, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit_requested) {
      say("run event: exit requested with code " + std::to_string(event.code.value_or(-1)));
    } else {
      say("run event: exit");
    }
  });
  builder
      .assets([](const AssetRequest&) {
        return AssetResponse{200, {{"Content-Type", "text/html"}}, std::vector<std::uint8_t>(kPage.begin(), kPage.end())};
      })
      .on_setup([](App& app) -> Result<void> {
        WindowConfig config;
        config.label = "main";
        config.url = "index.html";
        config.width = 320;
        config.height = 240;
        config.center = true;
        auto window = app.create_window(config);
        if (!window) return make_error(window.error());
        return {};
      })
      .on_window_event([](const WebviewWindow& window, WindowEvent& event) {
        switch (event.kind) {
          case WindowEvent::Kind::resized:
            ++seen.resizes;
            break;
          case WindowEvent::Kind::close_requested:
            // The first close is kept, as a hide-to-tray handler would.
            if (++seen.close_requests == 1) event.prevent_close();
            say("close requested " + window.label());
            break;
          case WindowEvent::Kind::destroyed:
            say("destroyed " + window.label());
            if (window.label() == "main") {
              seen.destroyed = true;
              // Ends the loop from the main thread, inside the loop's own dispatch.
              if (auto app = seen.app) app->exit(seen.resizes.load() > 0 ? kPassed : kNoResize);
            }
            break;
          default:
            break;
        }
      })
      .invoke_handler([main_id](CommandCall call) {
        if (call.request.command != "loaded") return false;
        (void)call.reply.ok(nullptr);
        App app = call.request.app;
        say("loaded " + call.request.webview_label);
        if (call.request.webview_label == "main") {
          // A window made while the loop runs, hidden until its page has loaded.
          WindowConfig config;
          config.label = "second";
          config.url = "index.html";
          config.visible = false;
          if (auto second = app.create_window(config); !second) {
            say("second window: " + second.error());
            app.exit(kSecondWindowFailed);
          }
          return true;
        }
        auto second = app.window("second");
        if (!second || !second->show() || !second->is_visible().value()) {
          app.exit(kSecondWindowFailed);
          return true;
        }
        say("second window shown");
        (void)second->destroy();
        // From a worker: a closure through the event-loop proxy, waited for with a reply.
        std::thread([app, main_id] {
          auto ran_on = app.run_on_main_thread_wait([] { return std::this_thread::get_id(); });
          if (!ran_on || ran_on.value() != main_id) {
            say("closure did not run on the main thread");
            app.exit(kWrongThread);
            return;
          }
          say("closure ran on the main thread");
          app.run_on_main_thread([app] {
            auto window = app.window("main");
            // Two real close requests through GTK: the first is prevented by the hook.
            gtk_window_close(window->gtk_window());
          });
          // Let the loop deliver the first close before asking again.
          while (seen.close_requests.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          auto still_open = app.run_on_main_thread_wait([app] { return app.window("main").has_value(); });
          if (!still_open || !still_open.value()) {
            app.exit(kCloseNotPrevented);
            return;
          }
          // The second close goes ahead; the destroyed hook then ends the run.
          app.run_on_main_thread([app] { gtk_window_close(app.window("main")->gtk_window()); });
        }).detach();
        return true;
      });
  auto app = builder.build();
  if (!app) {
    say("build failed: " + app.error());
    std::exit(kBuildFailed);
  }
  seen.app = *app;
  g_timeout_add_seconds(
      kGuardSeconds, [](gpointer) -> gboolean { std::_Exit(kTimedOut); }, nullptr);
  app->run();
}

} // namespace vorn::shell::testing
