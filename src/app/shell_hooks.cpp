#include "app/shell_hooks.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_context/app_config.h"
#include "general/webview_management.h"
#include "records/breadcrumbs.h"
#include "crash_report/session.h"
#include "desktop/bounds_guard.h"
#include "desktop/user_quit.h"
#include "media_publish/seams.h"
#include "media_windows/seams.h"
#include "media_windows/studio.h"
#include "mini_browser/seams.h"
#include "peerweave/calls/seams.h"
#include "peerweave/direct/seams.h"
#include "peerweave/tor/seams.h"
#include "peerweave/update_guard/seams.h"
#include "voice/seams.h"
#include "records/desktop_log.h"
#include "desktop/show_main_window.h"
#include "desktop/tray.h"
#include "app/setup_app.h"
#include "app/startup_prefs.h"
#include "app/webview_policy.h"
#include "desktop/window_state.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr int kHttpNotFound = 404;
constexpr std::string_view kNoTrayCloseReason = "no tray to hide the window in";
using Kind = shell::WindowEvent::Kind;

[[nodiscard]] bool is_main(std::string_view label) { return label == kMainWindowLabel; }

// Waits for the burst to settle; only the wait of the last change runs the guard.
boost::asio::awaitable<void> settle_then_guard(core::ClockPtr clock,
                                               std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                               std::uint64_t mine, shell::App app,
                                               std::function<void(const shell::App&)> guard) {
  co_await clock->sleep_for(kBoundsGuardSettle);
  if (generation->load() != mine) co_return;
  app.run_on_main_thread([app, guard = std::move(guard)] { guard(app); });
}

} // namespace

HookServices default_hook_services() {
  HookServices s;
  s.teardown_stale_youtube_players = [](const shell::App& app, std::string_view label) {
    teardown_stale_youtube_players(app, label);
  };
  s.emit_service_changed = [](const shell::App& app) { emit_service_changed(app); };
  s.reset_tor_for_page_load = [] { reset_tor_for_page_load(); };
  s.reset_account_links = [] { reset_account_links(std::nullopt); };
  s.close_all_call_media = [] { close_all_call_media(); };
  s.reset_update_policy = [] { reset_update_policy(); };
  s.attenuation_end = [] { attenuation_end(); };
  s.mini_browser_page_load_hook = [](const shell::App& app) { mini_browser_page_load_hook(app); };
  s.close_twitch_windows = [](const shell::App& app) { close_twitch_windows(app); };
  s.shell_webview_inventory = [](const shell::App& app, std::string_view context) {
    shell_webview_inventory(app, context);
  };
  s.stop_media_publish_on_reload = [](shell::App app) { return stop_media_publish_on_reload(std::move(app)); };
  // A settled burst of resizes repairs the restored size; the full guard runs on show.
  s.guard_main_window_bounds = [](const shell::App& app) { repair_main_window(app); };
  s.mini_browser_window_hook = [](const shell::App& app, std::string_view label) {
    mini_browser_window_hook(app, label);
  };
  s.refresh_child_windows = [](const shell::App& app, std::string_view label) { refresh_child_windows(app, label); };
  s.layout_follower_windows = [](const shell::App& app, std::string_view label) {
    layout_follower_windows(app, label);
  };
  s.note_main_window_close = [](bool quitting, std::string_view why) {
    session_state().note_main_window_close(quitting, why);
  };
  // A close before the deferred tray came makes it now, so the window can hide to it.
  s.tray_available = [](const shell::App& app) {
    set_up_tray_once(app);
    return tray_available(app);
  };
  s.quit_from_user = [](const shell::App& app) { quit_from_user(app); };
  s.follow_main_window_twitch = [](const shell::App& app) { follow_main_window_twitch(app); };
  s.mini_browser_window_state_hook = [](const shell::App& app, std::string_view label) {
    mini_browser_window_state_hook(app, label);
  };
  s.show_main_window = [](const shell::App& app) { show_main_window(app); };
  return s;
}

ShellHooks::ShellHooks(HookServices services, core::Runtime& runtime, core::ClockPtr clock,
                       const std::atomic<bool>& close_quits, const std::atomic<bool>& hidden_at_login)
    : services_(std::move(services)),
      runtime_(runtime),
      clock_(std::move(clock)),
      close_quits_(close_quits),
      hidden_at_login_(hidden_at_login) {}

ShellHooks::ShellHooks(HookServices services, core::Runtime& runtime)
    : ShellHooks(std::move(services), runtime, std::make_shared<core::SteadyClock>(), close_quits_flag(),
                 hidden_at_login_flag()) {}

void ShellHooks::bind(const shell::App& app) { app_ = app; }

void ShellHooks::on_page_load(const shell::Webview& webview, const shell::PageLoadEvent& event) {
  const std::string& label = webview.label();
  const bool started = event.kind == shell::PageLoadEvent::Kind::started;
  if (started && app_) {
    if (!label.starts_with(kYoutubePlayerPrefix)) services_.teardown_stale_youtube_players(*app_, label);
    if (label == kNotificationHudLabel) mark_notification_hud(webview);
    if (is_main(label)) reset_main_page_state(*app_);
  }
  VORN_DEBUG(kDesktopLogTarget, "Webview page-load event", {"window", label}, {"url", event.url},
             {"event", started ? "started" : "finished"});
}

void ShellHooks::mark_notification_hud(const shell::Webview& webview) {
  auto window = webview.window();
  GtkWindow* native = window ? window->gtk_window() : nullptr;
  if (native == nullptr) {
    VORN_WARN(kDesktopLogTarget, "Could not reach the notification HUD's GTK window; toasts may steal focus",
              {"error", window ? "the window has no GTK window" : "the webview has no window"});
    return;
  }
  gtk_window_set_type_hint(native, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
}

void ShellHooks::reset_main_page_state(const shell::App& app) {
  services_.emit_service_changed(app);
  services_.reset_tor_for_page_load();
  services_.reset_account_links();
  services_.close_all_call_media();
  services_.reset_update_policy();
  services_.attenuation_end();
  services_.mini_browser_page_load_hook(app);
  services_.close_twitch_windows(app);
  close_hud_windows(app);
  services_.shell_webview_inventory(app, kMainPageInventoryContext);
  if (services_.stop_media_publish_on_reload) (void)runtime_.spawn(services_.stop_media_publish_on_reload(app));
}

void ShellHooks::on_window_event(const shell::WebviewWindow& window, shell::WindowEvent& event) {
  if (!app_) return;
  const shell::App& app = *app_;
  const std::string& label = window.label();
  const bool layout = event.kind == Kind::resized || event.kind == Kind::moved ||
                      event.kind == Kind::scale_factor_changed;
  if ((layout || event.kind == Kind::close_requested) && is_tracked_window_label(label) &&
      services_.save_window_state) {
    services_.save_window_state();
  }
  switch (event.kind) {
    case Kind::resized:
    case Kind::scale_factor_changed:
      if (is_main(label)) main_layout_changed(app);
      follower_step(app, label);
      break;
    case Kind::moved:
      follower_step(app, label);
      break;
    case Kind::close_requested:
      if (is_main(label)) {
        // A pending idle check of the main window ends without acting.
        advance_idle_check_generation();
        close_main_window(app, window, event);
      }
      break;
    case Kind::destroyed:
      append_breadcrumb("window destroyed: " + label);
      break;
    case Kind::focused:
      if (is_main(label)) advance_idle_check_generation();
      if (is_main(label) && event.focused) main_window_focused(app, window);
      break;
    case Kind::file_drag_entered:
      VORN_INFO(kDesktopLogTarget, "native file drag entered", {"window", label}, {"paths", event.paths.size()});
      break;
    case Kind::file_drag_dropped:
      VORN_INFO(kDesktopLogTarget, "native file drag dropped", {"window", label}, {"paths", event.paths.size()});
      break;
    case Kind::file_drag_over:
    case Kind::file_drag_left:
    case Kind::theme_changed:
      break;
  }
}

void ShellHooks::follower_step(const shell::App& app, std::string_view label) {
  services_.mini_browser_window_hook(app, label);
  services_.refresh_child_windows(app, label);
  services_.layout_follower_windows(app, label);
}

void ShellHooks::main_layout_changed(const shell::App& app) {
  const std::uint64_t mine = layout_generation_.fetch_add(1) + 1;
  (void)runtime_.spawn(settle_then_guard(clock_, generation_, mine, app, services_.guard_main_window_bounds));
}

void ShellHooks::close_main_window(const shell::App& app, const shell::WebviewWindow& window,
                                   shell::WindowEvent& event) {
  const bool no_tray = !close_quits_.load() && services_.tray_available && !services_.tray_available(app);
  const bool quitting = close_quits_.load() || no_tray;
  if (no_tray) {
    VORN_INFO(kDesktopLogTarget, "Closing the main window quits: there is no tray to bring a hidden window back");
  }
  services_.note_main_window_close(quitting, no_tray ? kNoTrayCloseReason : std::string_view());
  event.prevent_close();
  if (quitting) services_.quit_from_user(app);
  (void)window.hide();
  if (!quitting) (void)app.emit(kWindowHiddenEvent);
  services_.follow_main_window_twitch(app);
  services_.mini_browser_window_state_hook(app, kMainWindowLabel);
}

void ShellHooks::main_window_focused(const shell::App& app, const shell::WebviewWindow& window) {
  auto visible = window.is_visible();
  if (!visible || *visible) return;
  if (hidden_at_login_.load()) {
    VORN_INFO(kDesktopLogTarget, "Ignored focus on the main window hidden at login");
    return;
  }
  VORN_INFO(kDesktopLogTarget, "Restoring main window after focus while tray-hidden");
  services_.show_main_window(app);
}

void close_hud_windows(const shell::App& app) {
  for (std::string_view label : kHudWindowLabels) {
    if (auto window = app.window(label)) (void)window->close();
  }
}

void install_shell_hooks(shell::AppBuilder& builder, const std::shared_ptr<ShellHooks>& hooks) {
  builder.on_page_load(
      [hooks](const shell::Webview& webview, const shell::PageLoadEvent& event) { hooks->on_page_load(webview, event); });
  builder.on_window_event(
      [hooks](const shell::WebviewWindow& window, shell::WindowEvent& event) { hooks->on_window_event(window, event); });
  builder.on_navigation([hooks](const shell::Webview& webview, const shell::NavigationRequest& request) {
    if (webview.label() != kMainWindowLabel || !hooks->app()) return true;
    return on_navigation(*hooks->app(), request.url, request.followed_link);
  });
  builder.on_new_window([hooks](const shell::NewWindowRequest& request) {
    if (request.opener.label() != kMainWindowLabel) {
      return shell::NewWindowResponse{shell::NewWindowResponse::Kind::allow, std::nullopt};
    }
    if (!hooks->app()) return shell::NewWindowResponse{shell::NewWindowResponse::Kind::deny, std::nullopt};
    return on_new_window(*hooks->app(), request);
  });
}

shell::AssetHandler studio_scheme_handler(std::shared_ptr<const BuiltContext> built) {
  return [built = std::move(built)](const shell::AssetRequest& request) {
    if (!built->context || !built->context->assets) {
      const std::string text = "The application is still starting";
      return shell::AssetResponse{kHttpNotFound,
                                  {{"Content-Type", "text/plain"}},
                                  std::vector<std::uint8_t>(text.begin(), text.end())};
    }
    return serve_studio_asset(*built->context->assets, request.path);
  };
}

} // namespace vorn
