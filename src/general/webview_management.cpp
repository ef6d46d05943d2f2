#include "general/webview_management.h"

#include <glib.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <vorn/core/log.h>
#include <vorn/core/utf8.h>

#include "app_context/app_config.h"
#include "general/system_stats.h"

namespace vorn {

namespace {

constexpr const char* kLogTarget = "vorn_desktop";
constexpr std::string_view kTheaterViewerLabel = "theater-popout-viewer";
constexpr std::string_view kPipViewerLabel = "stream-pip-viewer";
constexpr std::string_view kModeRequiredError = "mode must be automatic, normal, or low";

std::mutex& seams_mutex() {
  static std::mutex mutex;
  return mutex;
}

WebviewManagementSeams& seams_slot() {
  static WebviewManagementSeams seams;
  return seams;
}

bool tray_hidden(const shell::App& app) {
  std::function<bool(const shell::App&)> query;
  {
    std::lock_guard lock(seams_mutex());
    query = seams_slot().main_window_tray_hidden;
  }
  return query ? query(app) : false;
}

// Runs `query` on the main thread and gives back its answer; `fallback` when
// the main thread does not answer in time.
template <class T, class F>
T on_main_thread(const shell::App& app, F query, T fallback) {
  if (app.on_main_thread()) return query();
  auto answer = app.run_on_main_thread_wait(std::move(query));
  if (!answer.ok()) return fallback;
  return std::move(answer.value());
}

// Queues `job` on the main loop, also when called there, so it runs after the
// caller's current work.
void queue_on_main_loop(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Main thread only.
std::vector<std::string> labels_on_main(const shell::App& app) {
  std::vector<std::string> labels;
  for (const auto& window : app.windows()) {
    if (window.alive() && window.webview().has_value()) labels.push_back(window.label());
  }
  return labels;
}

bool webview_window_exists(const shell::App& app, std::string_view label) {
  auto window = app.window(label);
  return window.has_value() && window->alive() && window->webview().has_value();
}

// Main thread only.
bool has_user_popouts_on_main(const shell::App& app) {
  for (const auto& label : labels_on_main(app)) {
    if (is_user_popout_label(label)) return true;
  }
  return false;
}

// Main thread only; the tray seam is asked first, then the windows.
bool background_activity_on_main(const shell::App& app) {
  if (tray_hidden(app)) return true;
  if (webview_window_exists(app, kTheaterViewerLabel)) return true;
  if (webview_window_exists(app, kPipViewerLabel)) return true;
  return has_user_popouts_on_main(app);
}

std::string labels_text(const std::vector<std::string>& labels) { return nlohmann::json(labels).dump(); }

// The main thread's part of the reload, after the page had its time.
void reload_now(const shell::App& app) {
  VORN_INFO(kLogTarget, "Reloading main webview natively");
  auto window = app.window(kMainWindowLabel);
  std::optional<shell::Webview> webview = window ? window->webview() : std::nullopt;
  if (!webview.has_value()) {
    VORN_WARN(kLogTarget, "reload_main_webview: native reload failed", {"error", "the main window is gone"});
    return;
  }
  WebKitWebView* view = webview->native();
  if (view == nullptr) {
    VORN_WARN(kLogTarget, "reload_main_webview: native reload failed", {"error", "the main webview is gone"});
    return;
  }
  webkit_web_view_reload(view);
}

// Main thread only.
void reload_main_webview_on_main(const shell::App& app, std::chrono::milliseconds prepare_delay) {
  if (!app.window(kMainWindowLabel).has_value()) {
    VORN_WARN(kLogTarget, "reload_main_webview: main window not found");
    return;
  }
  (void)app.emit_to(kMainWindowLabel, kPrepareReloadEvent, nullptr);
  // A one-shot timer on the main loop instead of a sleep: the loop keeps
  // painting and answering while the page prepares for the reload.
  auto* held = new shell::App(app);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(prepare_delay.count()),
      [](gpointer data) -> gboolean {
        reload_now(*static_cast<shell::App*>(data));
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<shell::App*>(data); });
}

boost::asio::awaitable<void> idle_check_task(shell::App app, std::uint64_t generation) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(kIdleCheckDelay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  (void)run_idle_check(app, generation);
}

bool has_app_extension(const std::filesystem::path& component) {
  const std::string name = component.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 'a' && lower(extension[1]) == 'p' && lower(extension[2]) == 'p';
}

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

} // namespace

void set_webview_management_seams(WebviewManagementSeams seams) {
  std::lock_guard lock(seams_mutex());
  seams_slot() = std::move(seams);
}

std::atomic<std::uint64_t>& idle_check_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void advance_idle_check_generation() { idle_check_generation().fetch_add(1); }

std::vector<std::string> webview_window_labels(const shell::App& app) {
  return on_main_thread(app, [app] { return labels_on_main(app); }, std::vector<std::string>{});
}

void shell_webview_inventory(const shell::App& app, std::string_view context) {
  const auto labels = webview_window_labels(app);
  const std::uint64_t working_set_mb = host_process_rss_mb();
  VORN_INFO(kLogTarget, "shell webview inventory", {"context", context}, {"count", labels.size()},
            {"labels", labels_text(labels)}, {"working_set_mb", working_set_mb}, {"private_commit_mb", 0});
}

void reload_main_webview(const shell::App& app) { reload_main_webview(app, kReloadPrepareDelay); }

void reload_main_webview(const shell::App& app, std::chrono::milliseconds prepare_delay) {
  if (app.on_main_thread()) {
    reload_main_webview_on_main(app, prepare_delay);
    return;
  }
  app.run_on_main_thread([app, prepare_delay] { reload_main_webview_on_main(app, prepare_delay); });
}

bool is_user_popout_label(std::string_view label) {
  if (label.starts_with("portal-popout-vorn-")) return false;
  return label.starts_with("dm-popout-") || label.starts_with("chat-popout-") ||
         label.starts_with("portal-popout-");
}

bool has_user_popout_windows(const shell::App& app) {
  return on_main_thread(app, [app] { return has_user_popouts_on_main(app); }, false);
}

bool background_activity_present(const shell::App& app) {
  return on_main_thread(app, [app] { return background_activity_on_main(app); }, false);
}

IdleCheckOutcome run_idle_check(const shell::App& app, std::uint64_t generation) {
  if (idle_check_generation().load() != generation) return IdleCheckOutcome::superseded;
  return on_main_thread(
      app,
      [app] {
        if (background_activity_on_main(app)) return IdleCheckOutcome::background_activity;
        auto window = app.window(kMainWindowLabel);
        if (!window.has_value()) return IdleCheckOutcome::no_main_window;
        auto visible = window->is_visible();
        if (visible.ok() && !visible.value()) return IdleCheckOutcome::hidden;
        // The focus answer is asked for, but the Linux build has nothing to do with it.
        (void)window->is_focused();
        return IdleCheckOutcome::checked;
      },
      IdleCheckOutcome::no_main_window);
}

bool schedule_idle_check(const shell::App& app, core::Runtime& runtime) {
  const bool start = on_main_thread(
      app,
      [app] {
        if (background_activity_on_main(app)) return false;
        auto window = app.window(kMainWindowLabel);
        if (!window.has_value()) return false;
        auto visible = window->is_visible();
        const bool is_visible = !visible.ok() || visible.value();
        auto focused = window->is_focused();
        if (!focused.ok()) return false;
        return is_visible && !focused.value();
      },
      false);
  if (!start) return false;
  const std::uint64_t generation = idle_check_generation().fetch_add(1) + 1;
  // The handle is dropped at once: the check runs detached.
  auto task = runtime.spawn(idle_check_task(app, generation));
  return true;
}

core::Expected<MemoryTargetOverride, std::string> memory_target_override(std::string_view mode, bool main_focused,
                                                                          bool tray_hidden_now) {
  bool effective_low = false;
  if (mode == "normal") {
    effective_low = false;
  } else if (mode == "low") {
    effective_low = true;
  } else if (mode == "automatic") {
    effective_low = !main_focused && !tray_hidden_now;
  } else {
    return core::unexpected(std::string(kModeRequiredError));
  }
  return MemoryTargetOverride{std::string(mode), effective_low};
}

std::optional<std::string> app_bundle_path(std::string_view path) {
  std::filesystem::path current{std::string(path)};
  while (!current.empty()) {
    if (has_app_extension(current)) return forward_slashes(current.string());
    auto parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  return std::nullopt;
}

ShellDiagnostics close_orphan_shell_webviews(const shell::App& app,
                                             const std::function<ShellDiagnostics()>& report) {
  for (const auto& label : webview_window_labels(app)) {
    if (label == kMainWindowLabel) continue;
    queue_on_main_loop([app, label] {
      auto window = app.window(label);
      if (window.has_value()) (void)window->close();
    });
  }
  return report();
}

void reload_main_webview_cmd(const shell::App& app) { reload_main_webview(app); }

core::Expected<MemoryTargetOverride, std::string> webview_memory_target_override(const shell::App& app,
                                                                                  std::string_view mode) {
  if (mode != "automatic" && mode != "normal" && mode != "low") {
    return core::unexpected(std::string(kModeRequiredError));
  }
  const bool focused = on_main_thread(
      app,
      [app] {
        auto window = app.window(kMainWindowLabel);
        if (!window.has_value()) return true;
        auto answer = window->is_focused();
        return !answer.ok() || answer.value();
      },
      true);
  return memory_target_override(mode, focused, tray_hidden(app));
}

core::Expected<InstallationLocation, std::string> desktop_installation_location() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return core::unexpected(error.message());
  InstallationLocation location;
  location.executable_path = forward_slashes(core::utf8_lossy(executable.string()));
  if (auto bundle = app_bundle_path(executable.string())) location.app_bundle_path = core::utf8_lossy(*bundle);
  return location;
}

} // namespace vorn
