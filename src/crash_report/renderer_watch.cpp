#include "crash_report/renderer_watch.h"

#include <sys/prctl.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <glib.h>

#include "vorn/core/threads.h"
#include "app_context/app_config.h"
#include "records/breadcrumbs.h"
#include "crash_report/journal_lookup.h"
#include "crash_report/previous_run.h"
#include "crash_report/render_policy.h"
#include "crash_report/watchdog.h"
#include "vorn/core/log.h"
#include "vorn/shell/app.h"

namespace vorn {

namespace {

constexpr const char* kLogTarget = "vorn_desktop";
constexpr const char* kCrashRecordThreadName = "vorn-crash-record";
constexpr std::uint64_t kTrendReadingSecs = 10;

bool is_weak(RendererTermination kind) {
  return kind == RendererTermination::kUnresponsive || kind == RendererTermination::kSupportProcessCrashed;
}

std::string memory_trend_line(const std::vector<MemoryReading>& trend) {
  std::string values;
  for (const auto& reading : trend) {
    if (!values.empty()) values += ' ';
    values += std::to_string(reading.rss_mb);
  }
  return "renderer memory trend (largest web process, MB, " + std::to_string(kTrendReadingSecs) +
         " s apart, oldest first): " + values;
}

// A heap closure handed to GLib; deleted (with the view reference it holds)
// when the source is destroyed after firing.
gboolean run_one_shot(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_one_shot(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void glib_one_shot(std::chrono::milliseconds delay, std::function<void()> body) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_one_shot,
                     new std::function<void()>(std::move(body)), delete_one_shot);
}

void on_terminated_signal(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<RendererWatch*>(data)->on_web_process_terminated(view, reason);
}

void on_load_changed_signal(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<RendererWatch*>(data)->note_load_started();
}

// A held reference to the view for a closure on the main loop.
std::shared_ptr<WebKitWebView> hold_view(WebKitWebView* view) {
  return std::shared_ptr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view)), [](WebKitWebView* v) { g_object_unref(v); });
}

void on_responsive_notify(GObject* object, GParamSpec*, gpointer data) {
  const bool responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(object)) != FALSE;
  static_cast<RendererWatch*>(data)->on_web_process_responsive(responsive);
}

std::optional<std::string> spawn_crash_record_thread(std::uint64_t t) {
  try {
    std::thread([t] {
      core::name_current_thread(kCrashRecordThreadName);
      run_live_crash_lookup(t);
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

} // namespace

RendererWatchDeps default_renderer_watch_deps() {
  RendererWatchDeps deps;
  deps.session = &session_state();
  deps.clock = system_unix_seconds;
  deps.breadcrumb = [](std::string_view line) { append_breadcrumb(line); };
  deps.sampler_records = &shell_sampler_records();
  deps.renderer_unresponsive = &vorn::renderer_unresponsive();
  deps.note_gpu_render_failure = [](std::string_view reason) {
    nvidia_render_policy().note_gpu_render_failure(reason);
  };
  deps.spawn_live_crash_lookup = spawn_crash_record_thread;
  deps.start_renderer_sampler = [] { vorn::start_renderer_sampler(); };
  deps.log_terminated = [](std::string_view reason) {
    VORN_ERROR(kLogTarget, "Webview render process terminated", {"reason", reason});
  };
  deps.arm_one_shot = glib_one_shot;
  return deps;
}

RendererWatch::RendererWatch(RendererWatchDeps deps) : deps_(std::move(deps)) {}

std::optional<std::chrono::steady_clock::time_point> RendererWatch::window_start() const {
  const std::int64_t start = window_start_.load();
  if (start == kNoWindow) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(start));
}

bool RendererWatch::exit_under_way() const {
  return deps_.session != nullptr && (deps_.session->clean_exit_started() || deps_.session->exit_intended());
}

void RendererWatch::attach_renderer_handlers(WebKitWebView* view) {
  g_object_ref(view);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated_signal), this);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_notify), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed_signal), this);
  // Attached right after the window was made: the view's address is the main page's.
  if (const gchar* uri = webkit_web_view_get_uri(view); uri != nullptr && main_url_.empty()) main_url_ = uri;
  g_object_unref(view);
}

void RendererWatch::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      // The application ended the process itself: nothing to recover.
      record_renderer_termination(RendererTermination::kTerminatedByApi);
      return;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      record_renderer_termination(RendererTermination::kExceededMemoryLimit);
      break;
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      record_renderer_termination(RendererTermination::kCrashed);
      break;
  }
  schedule_renderer_reload(view);
}

void RendererWatch::on_web_process_responsive(bool responsive) {
  if (responsive) {
    if (deps_.renderer_unresponsive != nullptr) deps_.renderer_unresponsive->store(false);
    deps_.breadcrumb("renderer responsive again");
    return;
  }
  if (deps_.renderer_unresponsive != nullptr) deps_.renderer_unresponsive->store(true);
  record_renderer_termination(RendererTermination::kUnresponsive);
  if (deps_.start_renderer_sampler) deps_.start_renderer_sampler();
}

void RendererWatch::record_renderer_termination(RendererTermination kind, std::optional<std::string> detail) {
  const std::string text(renderer_termination_reason(kind));
  if (exit_under_way()) {
    deps_.breadcrumb("renderer terminated during teardown (not reported): " + text);
    return;
  }
  deps_.breadcrumb("RENDERER TERMINATED: " + text);

  if (kind == RendererTermination::kCrashed) {
    if (deps_.note_gpu_render_failure) deps_.note_gpu_render_failure("crashed");
    if (deps_.spawn_live_crash_lookup) {
      if (auto error = deps_.spawn_live_crash_lookup(deps_.clock())) {
        deps_.breadcrumb("crash record: FAILED to spawn (" + *error + ")");
      }
    }
  }

  if (deps_.sampler_records != nullptr) {
    const auto trend = deps_.sampler_records->memory_trend();
    if (!trend.empty()) deps_.breadcrumb(memory_trend_line(trend));
    if (const auto large = deps_.sampler_records->large_reading()) {
      deps_.breadcrumb("renderer threads at the last large reading: " + *large);
    }
  }

  if (deps_.session != nullptr) {
    const std::uint64_t now = deps_.clock();
    deps_.session->update_live_marker([&](SessionMarker& m) {
      // A hang report must not hide a death already recorded.
      if (is_weak(kind) && m.renderer_termination && !is_weak(*m.renderer_termination)) return;
      m.renderer_termination = kind;
      m.renderer_termination_at = now;
      if (detail) m.renderer_detail = std::move(detail);
      if (!is_weak(kind)) {
        m.renderer_died_at = now;
        m.renderer_reload_issued = false;
        m.renderer_recovered = false;
        m.crash_record_done = false;
      }
    });
  }

  if (deps_.log_terminated) deps_.log_terminated(text);
}

std::optional<std::uint32_t> RendererWatch::take_reload_attempt() {
  if (exit_under_way()) return std::nullopt;
  const std::int64_t now = deps_.monotonic_now().time_since_epoch().count();
  const std::int64_t start = window_start_.load();
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(kRecoveryWindowSecs));
  if (start == kNoWindow || now - start > window.count()) {
    window_start_.store(now);
    reloads_.store(0);
  }
  const std::uint32_t previous = reloads_.fetch_add(1);
  if (previous >= kRecoveryReloadsPerWindow) {
    deps_.breadcrumb("renderer recovery: reload budget spent, leaving the window alone.");
    return std::nullopt;
  }
  return previous + 1;
}

void RendererWatch::schedule_renderer_reload(WebKitWebView* view) {
  const auto attempt = take_reload_attempt();
  if (!attempt) return;
  // The timer keeps the view alive until it has fired.
  std::shared_ptr<WebKitWebView> held;
  if (view != nullptr) {
    held.reset(WEBKIT_WEB_VIEW(g_object_ref(view)), [](WebKitWebView* v) { g_object_unref(v); });
  }
  deps_.arm_one_shot(kRecoveryReloadDelay,
                     [this, held, n = *attempt] { reload_after_crash(held.get(), n); });
}

void RendererWatch::restore_page(WebKitWebView* view) {
  const std::uint64_t starts_before = load_starts_.load();
  // Without a committed page a reload only relaunches the process and shows nothing.
  if (webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view)) != nullptr) {
    webkit_web_view_reload(view);
  } else {
    load_main_page(view);
  }
  deps_.arm_one_shot(kRecoveryLoadStartGuard,
                     [this, alive = std::weak_ptr<void>(alive_), held = hold_view(view), starts_before] {
                       if (alive.expired()) return;
                       check_load_started(held.get(), starts_before, kRecoveryLoadRetries);
                     });
}

void RendererWatch::load_main_page(WebKitWebView* view) {
  if (!main_url_.empty()) {
    webkit_web_view_load_uri(view, main_url_.c_str());
    return;
  }
  webkit_web_view_reload(view);
}

void RendererWatch::check_load_started(WebKitWebView* view, std::uint64_t starts_before, int retries_left) {
  if (exit_under_way() || load_starts_.load() != starts_before) return;
  if (retries_left <= 0) {
    deps_.breadcrumb("renderer recovery: the main page did not start loading");
    return;
  }
  // The engine dropped the request while it replaced the process; the view has
  // its new process by now.
  deps_.breadcrumb("renderer recovery: the reload did not start, loading the main page again");
  load_main_page(view);
  deps_.arm_one_shot(kRecoveryLoadStartGuard,
                     [this, alive = std::weak_ptr<void>(alive_), held = hold_view(view), starts_before, retries_left] {
                       if (alive.expired()) return;
                       check_load_started(held.get(), starts_before, retries_left - 1);
                     });
}

void RendererWatch::reload_after_crash(WebKitWebView* view, std::uint32_t attempt) {
  if (exit_under_way()) return;
  if (view != nullptr) restore_page(view);
  deps_.breadcrumb("renderer recovery: reload issued (attempt " + std::to_string(attempt) + ")");
  // Lets the frontend-ready stamp tell that the page came back after the death.
  if (deps_.session != nullptr) {
    deps_.session->update_live_marker([](SessionMarker& m) { m.renderer_reload_issued = true; });
  }
}

RendererWatch& renderer_watch() {
  static RendererWatch watch(default_renderer_watch_deps());
  return watch;
}

void RendererWatch::start(const shell::App& app) {
  const auto window = app.window(kMainWindowLabel);
  if (!window) {
    deps_.breadcrumb("renderer watch: no main window");
    return;
  }
  app.run_on_main_thread([this, window = *window] {
    const auto webview = window.webview();
    WebKitWebView* view = webview ? webview->native() : nullptr;
    if (view == nullptr) {
      deps_.breadcrumb("renderer watch: FAILED the main window has no web view");
      return;
    }
    attach_renderer_handlers(view);
    deps_.breadcrumb("renderer watch: attached (webkit2gtk)");
  });
}

void start_renderer_watch(const shell::App& app) { renderer_watch().start(app); }

} // namespace vorn
