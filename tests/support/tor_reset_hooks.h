#pragma once

// Shell hooks for page suites that watch the page-load reset of the Tor
// layer: every service a no-op but `reset`, which the hooks run whenever the
// main page starts loading, as the host's own hooks do.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/shell_hooks.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"

namespace vorn::testing {

// Every service a no-op, for suites that set the one or two they watch.
[[nodiscard]] inline HookServices quiet_hook_services() {
  HookServices s;
  auto none = [] {};
  auto none_app = [](const shell::App&) {};
  auto none_label = [](const shell::App&, std::string_view) {};
  s.teardown_stale_youtube_players = none_label;
  s.emit_service_changed = none_app;
  s.reset_tor_for_page_load = none;
  s.reset_account_links = none;
  s.close_all_call_media = none;
  s.reset_update_policy = none;
  s.attenuation_end = none;
  s.mini_browser_page_load_hook = none_app;
  s.close_twitch_windows = none_app;
  s.shell_webview_inventory = none_label;
  s.stop_media_publish_on_reload = [](shell::App) -> boost::asio::awaitable<void> { co_return; };
  s.guard_main_window_bounds = none_app;
  s.mini_browser_window_hook = none_label;
  s.refresh_child_windows = none_label;
  s.layout_follower_windows = none_label;
  s.note_main_window_close = [](bool, std::string_view) {};
  s.tray_available = [](const shell::App&) { return true; };
  s.quit_from_user = none_app;
  s.follow_main_window_twitch = none_app;
  s.mini_browser_window_state_hook = none_label;
  s.show_main_window = none_app;
  s.save_window_state = none;
  return s;
}

[[nodiscard]] inline HookServices tor_reset_only_services(std::function<void()> reset) {
  HookServices s = quiet_hook_services();
  s.reset_tor_for_page_load = std::move(reset);
  return s;
}

// Installs shell hooks over `services` on the builder and binds them to the
// application once it is built; they live for the process, as the host's do.
inline void install_page_hooks(shell::AppBuilder& builder, core::Runtime& runtime, HookServices services) {
  auto* hooks = new std::shared_ptr<ShellHooks>(std::make_shared<ShellHooks>(std::move(services), runtime));
  install_shell_hooks(builder, *hooks);
  builder.on_setup([hooks](shell::App& app) -> shell::Result<void> {
    (*hooks)->bind(app);
    return {};
  });
}

} // namespace vorn::testing
