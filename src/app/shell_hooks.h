#pragma once

// The hooks process entry installs on the window shell besides the setup
// hook: page loads, window events, navigation and new windows of the main
// webview, and the studio scheme.
//
// Page loads: when a window's page starts loading, the YouTube players it
// owned are torn down; when the main page starts loading (first load or
// reload), every piece of per-page native state of the old page is reset at
// once. The notification HUD gets its window type on every page start so its
// toasts never take the keyboard focus.
//
// Window events: a close of `main` hides it to the tray (or quits, with the
// close-quits preference, and also when there is no tray: a window hidden
// without one could come back only through a second start); a desktop focus of the tray-hidden main window
// brings it back unless it is kept hidden since a launch at login; resizes
// and moves keep follower windows and the window-state file in step; a burst
// of main-window resizes runs the bounds guard once, 200 ms after the last.
//
// The shell hands its hooks no application handle, so ShellHooks is given
// one by the setup hook (bind) before any window exists.
//
// Thread-safety: ShellHooks lives for the whole run; its hooks and bind() are
// called on the main thread. The bounds-guard wait runs on the async runtime
// and hops back to the main thread; the layout generation is atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn/core/clock.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "vorn/shell/assets.h"

#include "bridge/shell_bridge.h"

namespace vorn {

inline constexpr std::string_view kStudioScheme = "vornstudio";
inline constexpr std::string_view kWindowHiddenEvent = "vorn-window-hidden";
inline constexpr std::string_view kNotificationHudLabel = "portal-popout-vorn-notif-hud";
// Closed in this order.
inline constexpr std::string_view kHudWindowLabels[] = {
    kNotificationHudLabel, "portal-popout-vorn-voice-hud", "portal-popout-vorn-dm-call-hud"};
inline constexpr std::string_view kYoutubePlayerPrefix = "youtube-player-";
inline constexpr std::string_view kMainPageInventoryContext = "main page load after HUD teardown";
// The main window's bounds are checked once a burst of resizes has settled.
inline constexpr std::chrono::milliseconds kBoundsGuardSettle{200};

// The neighbouring services the hooks call. default_hook_services() fills every
// member with the service of this build; tests replace the ones they watch.
struct HookServices {
  std::function<void(const shell::App&, std::string_view label)> teardown_stale_youtube_players;
  // The main page's per-page resets, in the order they run.
  std::function<void(const shell::App&)> emit_service_changed;
  std::function<void()> reset_tor_for_page_load;
  std::function<void()> reset_account_links;
  std::function<void()> close_all_call_media;
  std::function<void()> reset_update_policy;
  std::function<void()> attenuation_end;
  std::function<void(const shell::App&)> mini_browser_page_load_hook;
  std::function<void(const shell::App&)> close_twitch_windows;
  std::function<void(const shell::App&, std::string_view context)> shell_webview_inventory;
  // Spawned on the async runtime; the hook does not wait for it.
  std::function<boost::asio::awaitable<void>(shell::App)> stop_media_publish_on_reload;

  std::function<void(const shell::App&)> guard_main_window_bounds;
  // The follower step, in this order.
  std::function<void(const shell::App&, std::string_view label)> mini_browser_window_hook;
  std::function<void(const shell::App&, std::string_view label)> refresh_child_windows;
  std::function<void(const shell::App&, std::string_view label)> layout_follower_windows;

  // `why` is empty unless the close quits for want of a tray.
  std::function<void(bool quitting, std::string_view why)> note_main_window_close;
  // Whether a tray exists to bring a hidden main window back; empty counts as yes.
  std::function<bool(const shell::App&)> tray_available;
  std::function<void(const shell::App&)> quit_from_user;
  std::function<void(const shell::App&)> follow_main_window_twitch;
  std::function<void(const shell::App&, std::string_view label)> mini_browser_window_state_hook;
  std::function<void(const shell::App&)> show_main_window;
  // The debounced window-state save; empty while saving is not set up.
  std::function<void()> save_window_state;
};

[[nodiscard]] HookServices default_hook_services();

class ShellHooks {
 public:
  // `close_quits` and `hidden_at_login` are the process-wide flags in a run.
  ShellHooks(HookServices services, core::Runtime& runtime, core::ClockPtr clock,
             const std::atomic<bool>& close_quits, const std::atomic<bool>& hidden_at_login);
  // With the steady clock and the process-wide flags.
  ShellHooks(HookServices services, core::Runtime& runtime);

  ShellHooks(const ShellHooks&) = delete;
  ShellHooks& operator=(const ShellHooks&) = delete;

  // Main thread, from the setup hook, before the first window is made. Until
  // then the hooks leave every event to the shell's defaults.
  void bind(const shell::App& app);
  [[nodiscard]] const std::optional<shell::App>& app() const { return app_; }

  void on_page_load(const shell::Webview& webview, const shell::PageLoadEvent& event);
  void on_window_event(const shell::WebviewWindow& window, shell::WindowEvent& event);

  // Advanced on every resize or scale change of `main`.
  [[nodiscard]] std::uint64_t layout_generation() const { return layout_generation_.load(); }

 private:
  void reset_main_page_state(const shell::App& app);
  void mark_notification_hud(const shell::Webview& webview);
  void follower_step(const shell::App& app, std::string_view label);
  void main_layout_changed(const shell::App& app);
  void close_main_window(const shell::App& app, const shell::WebviewWindow& window, shell::WindowEvent& event);
  void main_window_focused(const shell::App& app, const shell::WebviewWindow& window);

  HookServices services_;
  core::Runtime& runtime_;
  core::ClockPtr clock_;
  const std::atomic<bool>& close_quits_;
  const std::atomic<bool>& hidden_at_login_;
  std::optional<shell::App> app_;
  // Shared with pending bounds-guard waits, which may outlive a hook call.
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t>& layout_generation_ = *generation_;
};

// Asks the three HUD pop-outs that exist to close, in table order (an ordinary
// close request, which the window-event hook lets through). Main thread.
void close_hud_windows(const shell::App& app);

// Installs the page-load, window-event, navigation and new-window hooks on
// the builder. The navigation and new-window rules of webview_policy.h apply
// to the webview labelled `main`; every other webview keeps the shell's
// default of allowing both. Before bind() new windows are denied.
void install_shell_hooks(shell::AppBuilder& builder, const std::shared_ptr<ShellHooks>& hooks);

// Serves the Studio's files from the embedded web interface (404 until the
// context is built).
[[nodiscard]] shell::AssetHandler studio_scheme_handler(std::shared_ptr<const BuiltContext> built);

} // namespace vorn
