#include "app/main_window.h"

#include <glib.h>

#include <string>

#include "records/breadcrumbs.h"
#include "records/desktop_log.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

struct FallbackTimer {
  shell::App app;
  SplashFlags flags;
};

gboolean on_splash_fallback(gpointer data) {
  auto* timer = static_cast<FallbackTimer*>(data);
  show_main_window_after_splash(timer->app, *timer->flags.stay_hidden, *timer->flags.already_shown,
                                kSplashFallbackSource);
  return G_SOURCE_REMOVE;
}

void free_fallback_timer(gpointer data) { delete static_cast<FallbackTimer*>(data); }

} // namespace

shell::WindowConfig window_config_from_record(const WindowRecord& record) {
  shell::WindowConfig config;
  config.label = record.label;
  config.url = record.url;
  config.title = record.title;
  config.width = record.width;
  config.height = record.height;
  config.min_width = record.min_width;
  config.min_height = record.min_height;
  config.max_width = record.max_width;
  config.max_height = record.max_height;
  config.x = record.x;
  config.y = record.y;
  config.center = record.center;
  config.resizable = record.resizable;
  config.maximizable = record.maximizable;
  config.minimizable = record.minimizable;
  config.closable = record.closable;
  config.decorations = record.decorations;
  config.visible = record.visible;
  config.focus = record.focus;
  config.focusable = record.focusable;
  config.transparent = record.transparent;
  config.fullscreen = record.fullscreen;
  config.maximized = record.maximized;
  config.always_on_top = record.always_on_top;
  config.skip_taskbar = record.skip_taskbar;
  config.shadow = record.shadow;
  config.drag_drop_enabled = record.drag_drop_enabled;
  if (record.background_color) {
    const auto& c = *record.background_color;
    config.background_color = shell::Rgba{c.red, c.green, c.blue, c.alpha};
  }
  config.user_agent = record.user_agent;
  config.devtools = record.devtools.value_or(false);
  return config;
}

shell::Result<shell::WindowConfig> main_window_config(const AppConfig& config, WindowFrame launch_frame) {
  for (const auto& record : config.app.windows) {
    if (record.label != kMainWindowLabel) continue;
    auto window = window_config_from_record(record);
    window.drag_drop_enabled = true;
    window.decorations = launch_frame == WindowFrame::system;
    return window;
  }
  return shell::make_error(std::string(kMissingMainWindowConfig));
}

shell::Result<shell::WebviewWindow> create_main_window(shell::App& app, const AppConfig& config,
                                                       WindowFrame launch_frame) {
  auto window = main_window_config(config, launch_frame);
  if (!window) return shell::make_error(window.error());
  return app.create_window(*window);
}

std::optional<shell::WebviewWindow> main_webview_window(const shell::App& app) {
  return app.window(kMainWindowLabel);
}

void show_main_window_after_splash(const shell::App& app, const std::atomic<bool>& stay_hidden,
                                   std::atomic<bool>& already_shown, std::string_view source) {
  if (stay_hidden.load()) {
    append_breadcrumb("main window show skipped (" + std::string(source) + "): staying out of sight");
    return;
  }
  if (already_shown.exchange(true)) return;
  auto window = main_webview_window(app);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
  append_breadcrumb("main window shown (" + std::string(source) + ")");
  VORN_INFO(kDesktopLogTarget, "Main window shown after boot splash paint", {"reason", source});
}

shell::ListenerId listen_splash_painted(const shell::App& app, const SplashFlags& flags) {
  return app.listen(std::string(kSplashPaintedEvent), [app, flags](const shell::Event& event) {
    // Only the main window's own page paints the splash; the same event from a
    // pop-out must not show the main window before its page is ready.
    if (!event.source_webview.empty() && event.source_webview != kMainWindowLabel) return;
    show_main_window_after_splash(app, *flags.stay_hidden, *flags.already_shown, kSplashPaintedEvent);
  });
}

void arm_splash_fallback(const shell::App& app, const SplashFlags& flags, std::chrono::milliseconds delay) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), on_splash_fallback,
                     new FallbackTimer{app, flags}, free_fallback_timer);
}

} // namespace vorn
