#pragma once

// The renderer watch: the main web view's page runs in a web process of its
// own; when that process dies the window goes blank, when it stops answering
// the interface freezes while the host keeps running.
//
// - A termination is recorded everywhere a later diagnosis looks: breadcrumbs
//   (with the memory trend and the last large thread summary of the shell
//   sampler), the live session marker, the desktop log and, for a crash, a
//   live crash-stack lookup on a `vorn-crash-record` thread.
// - After a crash or an out-of-memory kill the page is reloaded 500 ms later,
//   at most three times per 120-second window, so a page that dies on every
//   load is not reloaded forever. A reload needs a committed page: when the
//   process died before the first page committed, the main page's address is
//   loaded instead; and when no load starts after either (the engine was
//   still replacing the process and dropped it), the address is loaded again
//   once the view has its new process, within the same attempt. A process ended by the application itself is
//   recorded and left alone.
// - While the web process does not answer, `renderer_unresponsive` is set (the
//   watchdog reads it) and the renderer sampler runs; it is not reloaded.
// - Once an orderly exit has begun or an exit intent is recorded, nothing is
//   reloaded and a termination is only noted as happening during teardown.
//
// Thread use: the signal handlers, the reload timer and
// `record_renderer_termination` run on the GTK main thread. The budget window
// and count are atomics; the exit flags and `renderer_unresponsive` are read
// by other threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "records/run_files.h"
#include "crash_report/session.h"
#include "records/session_marker.h"
#include "crash_report/shell_sampler.h"

namespace vorn::shell {
class App;
} // namespace vorn::shell

namespace vorn {

inline constexpr std::uint64_t kRecoveryWindowSecs = 120;
inline constexpr std::uint32_t kRecoveryReloadsPerWindow = 3;
inline constexpr std::chrono::milliseconds kRecoveryReloadDelay{500};
// How long a recovery load may take to start before it is issued again, and
// how often within one attempt.
inline constexpr std::chrono::milliseconds kRecoveryLoadStartGuard{2000};
inline constexpr int kRecoveryLoadRetries = 3;

// What the watch needs from the rest of the process; `default_renderer_watch_deps`
// gives the process defaults.
struct RendererWatchDeps {
  SessionState* session = nullptr;
  UnixClock clock = system_unix_seconds;
  // The reload budget's window is measured on this clock, never on `clock`:
  // a wall clock set back must not keep a spent budget spent for as long as
  // it went back, nor one set forward open a new window at every crash.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  BreadcrumbSink breadcrumb;
  // `MemoryTrend` and `LargeReading`; may be null (then neither line is written).
  const ShellSamplerRecords* sampler_records = nullptr;
  std::atomic<bool>* renderer_unresponsive = nullptr;
  // The render policy's GPU failure trip, with the reason "crashed".
  std::function<void(std::string_view reason)> note_gpu_render_failure;
  // Starts the live crash-stack lookup for a death at `t` on a thread of its
  // own; the error text when the thread could not be started.
  std::function<std::optional<std::string>(std::uint64_t t)> spawn_live_crash_lookup;
  std::function<void()> start_renderer_sampler;
  // The error record "Webview render process terminated" with its `reason`.
  std::function<void(std::string_view reason)> log_terminated;
  // Runs `body` once after `delay` on the main loop. The default is a GLib
  // one-shot timeout at default priority on the default main context.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> body)> arm_one_shot;
};

[[nodiscard]] RendererWatchDeps default_renderer_watch_deps();

// The watch over one main web view. Lives on the GTK main thread; must
// outlive the web view it is attached to and every reload it has armed.
class RendererWatch {
 public:
  explicit RendererWatch(RendererWatchDeps deps);

  RendererWatch(const RendererWatch&) = delete;
  RendererWatch& operator=(const RendererWatch&) = delete;

  // Finds the window `main` and attaches to its web view on the main thread:
  // breadcrumb "renderer watch: attached (webkit2gtk)", or "renderer watch:
  // no main window". Main thread.
  void start(const shell::App& app);

  // Connects "web-process-terminated" and "notify::is-web-process-responsive".
  void attach_renderer_handlers(WebKitWebView* view);

  // Handler bodies; the view may be null only where no reload is armed for real
  // (tests with their own `arm_one_shot`).
  void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  void on_web_process_responsive(bool responsive);

  // Records a termination in breadcrumbs, the session marker and the log;
  // during an orderly exit only a teardown breadcrumb.
  void record_renderer_termination(RendererTermination kind, std::optional<std::string> detail = std::nullopt);

  // Applies the exit test and the budget; arms a reload of `view` after
  // 500 ms holding its own reference to it.
  void schedule_renderer_reload(WebKitWebView* view);

  // The budget alone: the attempt number (1 for the first reload of a window)
  // to arm, or none when an exit is under way or the window's budget is spent
  // (then the budget breadcrumb is written).
  [[nodiscard]] std::optional<std::uint32_t> take_reload_attempt();

  // The timer's body: reloads unless an exit is now under way.
  void reload_after_crash(WebKitWebView* view, std::uint32_t attempt);
  // A page load of the watched view started (load-changed: started).
  void note_load_started() { load_starts_.fetch_add(1); }

  // An orderly exit has begun or an exit intent is recorded.
  [[nodiscard]] bool exit_under_way() const;

  // The current budget window's start on `monotonic_now`, or none before the first.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> window_start() const;
  [[nodiscard]] std::uint32_t reloads() const { return reloads_.load(); }

 private:
  // Reloads, or loads the main page when no page has committed, and checks
  // that the load started.
  void restore_page(WebKitWebView* view);
  void load_main_page(WebKitWebView* view);
  void check_load_started(WebKitWebView* view, std::uint64_t starts_before, int retries_left);

  RendererWatchDeps deps_;
  // The main page's address, as the view was first asked to load it.
  std::string main_url_;
  std::atomic<std::uint64_t> load_starts_{0};
  // Expires with the watch: load checks still armed then do nothing.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  // Ticks of `monotonic_now` since its epoch; kNoWindow before the first window.
  static constexpr std::int64_t kNoWindow = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> window_start_{kNoWindow};
  std::atomic<std::uint32_t> reloads_{0};
};

// The process-wide watch over the process session, breadcrumbs and samplers.
[[nodiscard]] RendererWatch& renderer_watch();

// Starts the process-wide watch on the main window. Called once by setup on
// the main thread, after the main window exists.
void start_renderer_watch(const shell::App& app);

} // namespace vorn
